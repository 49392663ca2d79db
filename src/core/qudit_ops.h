#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/api.h"
#include "core/mt19937_64.h"
#include "core/state_vector.h"

namespace velmar {

// Generalized Pauli operators on one qudit of an n-qudit state of length p^n:
// X|k> = |k+1>, Z|k> = omega^k |k>, Y = X Z.
VELMAR_API StateVector apply_X(const StateVector& state, int qudit, int n, int p);
VELMAR_API StateVector apply_Z(const StateVector& state, int qudit, int n, int p);
VELMAR_API StateVector apply_Y(const StateVector& state, int qudit, int n, int p);

// Draws a string of n letters from "IXYZ" and returns sum_m omega^m P^m state
// (unnormalised) together with the letters.
VELMAR_API std::pair<StateVector, std::vector<char>> apply_random_pauli_string(
    const StateVector& state, int n, int p, Mt19937_64& rng, bool even_y_constraint);

}  // namespace velmar
