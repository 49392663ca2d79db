#pragma once

#include <cstdint>
#include <vector>

#include "core/annealing.h"
#include "core/mt19937_64.h"

namespace velmar {

// One annealing chain on the calling thread. The driver has validated every
// argument; the chain checks nothing itself. Only a verbose chain writes
// console lines. A set `stop_requested` ends the run after the current step.
SAResult run_sa_chain(const SAConfig& config, const StateVector& target, int n_orig, int p_prime,
                      int k_subset_size, std::vector<StateVector> initial_basis, std::uint64_t seed,
                      RandomStateGenerator random_state_generator, bool verbose,
                      const std::atomic<bool>* stop_requested = nullptr);

// A randomly perturbed copy of `state`: a Pauli-string projection or a random
// Clifford gate, or, with a fixed dimension, a gate that keeps the support size.
StateVector perturb_basis_state(const SAConfig& config, int n, int p, Mt19937_64& rng,
                                const StateVector& state);

// round(log_p m) for the m amplitudes of modulus above 1e-5; 0 when m = 0.
int support_dimension(const StateVector& state, int p);

}  // namespace velmar
