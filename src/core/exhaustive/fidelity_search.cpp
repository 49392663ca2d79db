/*
 * Checks a search's arguments, runs the search over the jobs of a layout and turns the merged
 * partial into a whole result. The checks return a sentence or nullptr, and one place turns the
 * first sentence into an exception. Both searches pass through it before they dereference the
 * layout and hand their jobs to run_search with the same visit and bar. The whole search covers
 * [0, layout.jobs) with console lines and totals; the range runs its slice silently and returns
 * the partial for merging.
 */
#include "core/exhaustive/fidelity_search.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/ground/checked_power.h"
#include "core/ground/power_of_two_scale.h"
#include "core/exhaustive/extent_bound.h"
#include "core/exhaustive/job_range.h"

namespace velmar {
namespace {

// Trial division up to the square root. Comparing q with p / q avoids q * q, which could overflow
// an int for large p. For p = 9, q = 3 is still tried, as 9 / 3 = 3; for p = 7 the loop ends at q
// = 3, as 7 / 3 = 2.
bool is_prime(int p) {
    if (p < 2) {
        return false;
    }
    for (int q = 2; q <= p / q; ++q) {
        if (p % q == 0) {
            return false;
        }
    }
    return true;
}

template <class... Parts>
void print_line(std::ostream* console, const Parts&... parts) {
    // The line is formatted apart and inserted whole, so the console's own precision and flags do
    // not affect the numbers.
    if (console != nullptr) {
        std::ostringstream line;
        (line << ... << parts);
        *console << line.str();
    }
}

}  // namespace

const char* fidelity_search_argument_error(std::size_t target_size, int n, int p,
                                           Enumeration enumeration) {
    if (n < 0) {
        return "n must be non-negative.";
    }
    if (p < 2) {
        return "d must be at least 2.";
    }
    // For n = 0 the power is 1, so the target needs one entry. The cast to unsigned is reached
    // only with a power that exists and is positive.
    const auto length = checked_power<std::int64_t>(p, n);
    if (!length || static_cast<std::uint64_t>(*length) != target_size) {
        return "target must have d**n entries.";
    }
    // The superset's jobs are whole (subspace, offset) pairs, numbered by
    // phase index in 64 bits; the other enumeration cuts them into blocks, and
    // its counts take 128 bits.
    const auto layout = search_layout(n, p, enumeration);
    // A missing layout ends here for the superset, so the next check concerns only the other
    // enumeration.
    if (enumeration == Enumeration::kSuperset &&
        (!layout || layout->states > std::numeric_limits<std::int64_t>::max())) {
        return "n and d give more stabilizer states than a signed 64-bit count can hold.";
    }
    if (!layout) {
        return "n and d give more jobs than a signed 64-bit job number can hold.";
    }
    if (!is_prime(p)) {
        return "d must be a prime.";
    }
    return nullptr;
}

const char* fidelity_search_target_error(const StateVector& target) {
    double norm = 0.0;
    for (const Complex& a : target) {
        // Tested before the sum, so that an infinite norm below can only mean overflow: an
        // amplitude of 1e200 is finite, its square is not.
        if (!std::isfinite(a.real()) || !std::isfinite(a.imag())) {
            return "target must contain only finite values.";
        }
        norm += std::norm(a);
    }
    // Every fidelity is at most |target|^2, and the overlaps' sums reach it:
    // beyond the double range they would be infinite, the bounds 1/F zero.
    if (!std::isfinite(norm)) {
        return "target is too large: its squared norm exceeds the double range; scale it down.";
    }
    // F is of the second degree in the target: below 2^-400 its fidelities
    // and their sums fall into the subnormals, where they lose digits
    // silently, down to F = 0 and a wrong witness.
    if (scale_exponent(target) < 0) {
        return "target is too small: every real and imaginary part is below 2**-400 in magnitude; scale it up.";
    }
    return nullptr;
}

const char* job_range_error(const SearchLayout& layout, std::int64_t first, std::int64_t last) {
    // An empty range passes, even at the end: with 10 jobs, [10, 10) is accepted and [0, 11) is
    // not.
    if (first < 0 || first > last || last > layout.jobs) {
        return "first and last must satisfy 0 <= first <= last <= the number of jobs.";
    }
    return nullptr;
}

namespace detail {

void check_search_arguments(const StateVector& target, int n, int p, Enumeration enumeration) {
    const char* error = fidelity_search_argument_error(target.size(), n, p, enumeration);
    // The amplitudes are scanned only once the size, n and d have passed.
    if (error == nullptr) {
        error = fidelity_search_target_error(target);
    }
    if (error != nullptr) {
        throw std::invalid_argument(error);
    }
}

const char* real_states_error(const StateVector& target, int p) {
    if (p != 2) {
        return "real_states needs d = 2.";
    }
    // The comparison is exact: an imaginary part of 1e-300 rejects the target, while -0.0 passes.
    if (std::any_of(target.begin(), target.end(), [](const Complex& a) { return a.imag() != 0.0; })) {
        return "real_states needs a real target.";
    }
    return nullptr;
}

}  // namespace detail

FidelitySearchResult fidelity_result_of(const SearchPartial& partial) {
    // Only the maxima are filled here; the count and the time start from zero.
    FidelitySearchResult result{maxima_of(partial)};
    for (StateCount count : partial.states_per_k) {
        result.total_states = added_counts(result.total_states, count);
    }
    return result;
}

FidelitySearchResult max_stabilizer_fidelity(const StateVector& target, int n, int p,
                                             const SearchOptions& options) {
    detail::check_search_arguments(target, n, p, Enumeration::kSuperset);
    const SearchLayout layout = *search_layout(n, p, Enumeration::kSuperset);
    // Resolved here so that the printed number is the one used; run_search resolves it again to
    // the same value.
    const int threads = detail::search_threads(options.threads, layout, 0, layout.jobs);
    std::ostream* console = options.verbose ? &std::cerr : nullptr;

    print_line(console, "Exhaustive stabilizer fidelity search (n=", n, ", d=", p,
               ", threads=", threads, ")\n");
    print_line(console, "  Total states to check: ", to_decimal(layout.states), "\n");
    const detail::SearchRun run = detail::run_search(
        target, layout, 0, layout.jobs, threads, detail::Visit::kEveryState,
        detail::Bar::kEachDimension, {}, console, true,
        [&](int k, const SearchPartial& found) {
            // Runs after each finished dimension, but not after one during which a stop was
            // requested.
            print_line(console, "  k=", k, " done (", to_decimal(found.states_per_k[k]), " states, best F=",
                       found.f_max_per_k[k], ")\n");
        },
        options.stop);

    FidelitySearchResult result = fidelity_result_of(run.found);
    result.elapsed_seconds = run.elapsed_seconds;
    // After a stop the totals cover only the states evaluated, so no closing line claims a
    // finished search.
    if (!run.abandoned) {
        print_line(console, "Done. Checked ", to_decimal(result.total_states), " states in ",
                   static_cast<int>(result.elapsed_seconds), "s.", " F_max=", result.f_max,
                   bounds_summary(result.f_max), "\n");
    }
    return result;
}

SearchPartial max_stabilizer_fidelity_range(const StateVector& target, int n, int p,
                                            std::int64_t first, std::int64_t last,
                                            const SearchOptions& options) {
    detail::check_search_arguments(target, n, p, Enumeration::kSuperset);
    const SearchLayout layout = *search_layout(n, p, Enumeration::kSuperset);
    // Needs the layout's job count, hence after the argument check.
    if (const char* error = job_range_error(layout, first, last)) {
        throw std::invalid_argument(error);
    }
    return detail::run_search(target, layout, first, last, options.threads,
                              detail::Visit::kEveryState, detail::Bar::kEachDimension, {},
                              nullptr, false, {}, options.stop)
        .found;
}

}  // namespace velmar
