#pragma once

#include <stop_token>
#include <utility>
#include <vector>

#include "core/ground/api.h"
#include "core/ground/mt19937_64.h"
#include "core/ground/state_vector.h"

namespace velmar {

// The random Pauli-string projector of the annealing's moves: draws a string
// P of n letters from "IXYZ" (one generator output per letter; with
// even_y_constraint and p = 2, a string with an even number of Y letters)
// and returns sum_m omega^m P^m state, m = 0 ... p-1 (unnormalised),
// together with the letters. A stop request is heeded between the p - 1
// sweeps of the state: the sum returned is then incomplete, for the caller
// to discard.
VELMAR_API std::pair<StateVector, std::vector<char>> apply_random_pauli_string(
    const StateVector& state, int n, int p, Mt19937_64& rng, bool even_y_constraint,
    std::stop_token stop = {});

// The same draws and sum as apply_random_pauli_string, written into `out` and
// `letters`, which allocate nothing once they have the size: the form an
// annealing chain calls at every step with buffers of its own. `out` must not
// be `state`.
VELMAR_API void project_random_pauli_string(const StateVector& state, int n, int p,
                                            Mt19937_64& rng, bool even_y_constraint,
                                            StateVector& out, std::vector<char>& letters,
                                            std::stop_token stop = {});

}  // namespace velmar
