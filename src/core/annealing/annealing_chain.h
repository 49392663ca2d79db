#pragma once

#include <cstdint>
#include <vector>

#include "core/annealing/annealing.h"
#include "core/ground/mt19937_64.h"

namespace velmar {

// One annealing chain on the calling thread. The driver has validated every
// argument; the chain checks nothing itself. Only a verbose chain writes
// console lines. A stop request ends the run after the current step. The
// chain draws from its own copy of the generator, which may keep state.
SAResult run_sa_chain(const SAConfig& config, const SAProblem& problem,
                      std::vector<StateVector> initial_basis, std::uint64_t seed,
                      RandomStateGenerator random_state_generator, bool verbose,
                      std::stop_token stop);

// A randomly perturbed copy of `state` in `out` (which must not be `state`):
// a Pauli-string projection, written into out's own storage, or a random
// Clifford gate, or, with a fixed dimension, a gate that keeps the support size.
void perturb_basis_state(const SAConfig& config, int n, int p, Mt19937_64& rng,
                         const StateVector& state, StateVector& out);

// round(log_p m) for the m amplitudes of modulus above 1e-5; 0 when m = 0.
int support_dimension(const StateVector& state, int p);

}  // namespace velmar
