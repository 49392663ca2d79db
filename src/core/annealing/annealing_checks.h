#pragma once

#include <cstddef>
#include <vector>
#include <string_view>

#include "core/annealing/annealing.h"

namespace velmar {

// The annealing search's argument checks. Each throws std::invalid_argument
// with a fixed sentence. The Python entry point and the core driver run them
// in different orders, so they are kept as separate pieces.

// n_orig, p_prime, k_subset_size, fixed_dimension, in that order.
void check_problem_size(int n_orig, int p_prime, int k_subset_size, int fixed_dimension);

// Temperatures, schedule, tolerances, move probabilities, clifford_ratio and
// early_exit_threshold, in that order.
void check_schedule_and_moves(const SAConfig& config);

void check_num_chains(int num_chains);

// The fit method a caller names: "qr" or "update".
FitMethod fit_method_from_name(std::string_view name);
void check_initial_basis_count(std::size_t count, int k_subset_size);
void check_initial_basis_entry_length(std::size_t length, std::size_t target_length);

// Run after all the others: a prime p_prime, then finite amplitudes in the
// target and in every initial_basis entry.
void check_prime_and_finite(int p_prime, const StateVector& target,
                            const std::vector<StateVector>& initial_basis);

// Run last: with a fixed dimension d, every initial_basis entry has p_prime^d
// nonzero amplitudes, since the moves keep each state's support size and a
// start of another size would never reach d.
void check_initial_basis_support(int p_prime, int fixed_dimension,
                                 const std::vector<StateVector>& initial_basis);

}  // namespace velmar
