/*
 * Rejects bad annealing arguments by throwing std::invalid_argument with a sentence that names the
 * argument. Each function tests in a fixed order and stops at the first failure, so the order
 * decides which sentence a caller with several mistakes sees. The functions share no state, but
 * later ones lean on earlier ones: the basis checks take k_subset_size and fixed_dimension as
 * already in range.
 */
#include "core/annealing/annealing_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/ground/checked_power.h"
#include "core/ground/stabilizer_count.h"

namespace velmar {
namespace {

// The condition is evaluated before the call, so it must be well defined for bad input too.
void require(bool condition, const char* message) {
    if (!condition) {
        throw std::invalid_argument(message);
    }
}

// NaN compares false with everything, so every range test below also
// rejects it.
bool in_unit_interval(double x) { return x >= 0.0 && x <= 1.0; }
// isfinite is what turns away +infinity, which x >= 0.0 alone would accept.
bool finite_non_negative(double x) { return std::isfinite(x) && x >= 0.0; }

}  // namespace

// The plain range tests come first, so the state count below is asked for only with n_orig >= 1
// and p_prime >= 2. A composite p_prime such as 4 passes here and is refused by
// check_prime_and_finite.
void check_problem_size(int n_orig, int p_prime, int k_subset_size, int fixed_dimension) {
    require(n_orig >= 1, "n_orig must be positive.");
    require(p_prime >= 2, "p_prime must be at least 2.");
    require(k_subset_size >= 1, "k_subset_size must be positive.");
    require(fixed_dimension >= -1 && fixed_dimension <= n_orig,
            "fixed_dimension must be -1 or between 0 and n_orig.");
    // More states than there are stabilizer states repeat some of them: such
    // a k says nothing more, and its basis could fill the memory before the
    // first step. (Counts past 2^31 bound no 32-bit k.)
    const std::optional<StateCount> distinct = count_distinct_stabilizer_states(n_orig, p_prime);
    // An empty count skips the limit. For one qubit there are 6 stabilizer states, so
    // k_subset_size = 6 passes and 7 throws.
    if (distinct && k_subset_size > *distinct) {
        throw std::invalid_argument("k_subset_size must be at most " + to_decimal(*distinct) +
                                    ", the number of stabilizer states of n_orig qudits of "
                                    "dimension p_prime.");
    }
}

void check_schedule_and_moves(const SAConfig& c) {
    require(std::isfinite(c.initial_temperature) && c.initial_temperature > 0.0,
            "initial_temperature must be positive.");
    require(finite_non_negative(c.min_temperature), "min_temperature must be non-negative.");
    // The schedule runs while the temperature exceeds min_temperature: from
    // a start at or below it, no step would run.
    require(c.initial_temperature > c.min_temperature,
            "initial_temperature must exceed min_temperature.");
    require(std::isfinite(c.cooling_rate) && c.cooling_rate > 0.0 && c.cooling_rate < 1.0,
            "cooling_rate must be in the open interval (0, 1).");
    require(c.num_iterations_at_temp >= 1, "num_iterations_at_temp must be positive.");
    require(finite_non_negative(c.rtol) && finite_non_negative(c.atol),
            "rtol and atol must be non-negative finite values.");
    // Two probabilities can each be valid and still fail together: 0.6 and 0.5 sum to 1.1.
    require(in_unit_interval(c.two_func_perturb_prob) && in_unit_interval(c.random_replace_prob) &&
                c.random_replace_prob + c.two_func_perturb_prob <= 1.0,
            "move probabilities must be in [0, 1] and sum to at most 1.");
    require(in_unit_interval(c.clifford_ratio), "clifford_ratio must be in [0, 1].");
    require(finite_non_negative(c.early_exit_threshold),
            "early_exit_threshold must be non-negative.");
}

void check_num_chains(int num_chains) { require(num_chains >= 1, "num_chains must be positive."); }

void check_initial_basis_count(std::size_t count, int k_subset_size) {
    // Needs k_subset_size >= 1 from check_problem_size: a negative value would wrap to a huge
    // size_t in the cast.
    require(count == 0 || count == static_cast<std::size_t>(k_subset_size),
            "initial_basis must be empty or have k_subset_size entries.");
}

void check_initial_basis_entry_length(std::size_t length, std::size_t target_length) {
    require(length == target_length,
            "every initial_basis entry must have the same length as target.");
}

void check_prime_and_finite(int p_prime, const StateVector& target,
                            const std::vector<StateVector>& initial_basis) {
    // The range check let composites through. Testing the prime first also spares the scan over
    // all amplitudes when it fails.
    require(is_prime(p_prime), "p_prime must be a prime.");
    require(all_finite(target), "target must contain only finite values.");
    for (const StateVector& state : initial_basis) {
        require(all_finite(state), "every initial_basis entry must contain only finite values.");
    }
}

void check_initial_basis_support(int p_prime, int fixed_dimension,
                                 const std::vector<StateVector>& initial_basis) {
    // -1 leaves the dimension free, so any support size is accepted.
    if (fixed_dimension < 0) {
        return;
    }
    // Entries have p_prime^n_orig amplitudes and fixed_dimension <= n_orig,
    // so the power fits.
    const auto support = checked_power(p_prime, fixed_dimension);
    for (const StateVector& state : initial_basis) {
        // The comparison is exact, with no tolerance: an amplitude of 1e-20 left by rounding
        // counts as nonzero and can make an entry fail.
        const auto nonzero = std::count_if(state.begin(), state.end(),
                                           [](const Complex& a) { return a != Complex(0.0, 0.0); });
        // Testing support first keeps an empty optional from being dereferenced. With p_prime = 3
        // and fixed_dimension = 2, each entry needs exactly 9 nonzero amplitudes.
        require(support && static_cast<std::uint64_t>(nonzero) == *support,
                "every initial_basis entry must have p_prime ** fixed_dimension nonzero amplitudes.");
    }
}

// The match is exact and case-sensitive, so "QR" or an empty name throws.
FitMethod fit_method_from_name(std::string_view name) {
    if (name == "qr") {
        return FitMethod::kQr;
    }
    require(name == "update", "fit must be 'qr' or 'update'.");
    return FitMethod::kUpdate;
}

}  // namespace velmar
