#include "core/exhaustive/closest_stabilizer.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "core/exhaustive/extent_bound.h"
#include "core/exhaustive/job_cursor.h"
#include "core/exhaustive/job_range.h"

namespace velmar {
namespace {

const char* real_states_error(const StateVector& target, int p, const ClosestSearchOptions& options) {
    if (!options.real_states) {
        return nullptr;
    }
    if (p != 2) {
        return "real_states needs d = 2.";
    }
    for (const Complex& a : target) {
        if (a.imag() != 0.0) {
            return "real_states needs a real target.";
        }
    }
    return nullptr;
}

const char* best_per_k_error(const std::vector<double>& best_per_k, int n) {
    if (!best_per_k.empty() && best_per_k.size() != static_cast<std::size_t>(n) + 1) {
        return "best_per_k must have n + 1 entries.";
    }
    for (double f : best_per_k) {
        if (!std::isfinite(f) || f < 0.0) {
            return "best_per_k must hold finite fidelities of at least 0.";
        }
    }
    return nullptr;
}

// The layout of a search on arguments that passed every check.
SearchLayout checked_layout(const StateVector& target, int n, int p,
                            const ClosestSearchOptions& options) {
    detail::check_search_arguments(target, n, p, Enumeration::kEachStateOnce);
    const char* error = best_per_k_error(options.best_per_k, n);
    if (error == nullptr) {
        error = real_states_error(target, p, options);
    }
    if (error != nullptr) {
        throw std::invalid_argument(error);
    }
    return *search_layout(n, p, Enumeration::kEachStateOnce);
}

detail::SearchRun run_closest(const StateVector& target, const SearchLayout& layout,
                              std::int64_t first, std::int64_t last,
                              const ClosestSearchOptions& options, std::ostream* console) {
    detail::SearchRun run =
        detail::run_search(target, layout, first, last, options.threads,
                           !options.prune          ? detail::Visit::kEveryState
                           : options.real_states ? detail::Visit::kRealTree
                                                 : detail::Visit::kTree,
                           options.per_k ? detail::Bar::kEachDimension : detail::Bar::kOverall,
                           options.best_per_k, console, false, {}, options.stop);
    if (run.found.witness) {
        Witness& w = *run.found.witness;
        detail::JobCursor cursor(layout);
        cursor.seek(w.job);
        w.description = describe_stabilizer_state(layout.n, layout.p, cursor.k(), cursor.basis(),
                                                  cursor.offset(), w.phase,
                                                  Enumeration::kEachStateOnce);
        w.state = stabilizer_state(w.description, layout.n, layout.p);
        align_global_phase(w.state, target);
    }
    return run;
}

}  // namespace

ClosestStabilizerResult closest_result_of(const SearchPartial& partial) {
    ClosestStabilizerResult result{maxima_of(partial)};
    result.states_evaluated = partial.states_evaluated;
    result.jobs_pruned = partial.jobs_pruned;
    if (partial.witness) {
        result.description = partial.witness->description;
        result.state = partial.witness->state;
    }
    return result;
}

ClosestStabilizerResult closest_stabilizer_state(const StateVector& target, int n, int p,
                                                 const ClosestSearchOptions& options) {
    const SearchLayout layout = checked_layout(target, n, p, options);
    std::ostream* console = options.verbose ? &std::cerr : nullptr;
    const int threads = detail::search_threads(options.threads, layout, 0, layout.jobs);
    if (console != nullptr) {
        std::ostringstream lines;
        lines << "Closest stabilizer state search (n=" << n << ", d=" << p
              << ", threads=" << threads << ")\n"
              << "  Stabilizer states: " << to_decimal(layout.states) << " in " << layout.jobs << " jobs\n";
        *console << lines.str();
    }
    const detail::SearchRun run = run_closest(target, layout, 0, layout.jobs, options, console);
    ClosestStabilizerResult result = closest_result_of(run.found);
    result.elapsed_seconds = run.elapsed_seconds;
    if (console != nullptr && !run.abandoned) {
        std::ostringstream line;
        line << "Done. Evaluated " << to_decimal(result.states_evaluated) << " of " << to_decimal(layout.states)
             << " states (" << result.jobs_pruned << " jobs pruned) in "
             << static_cast<int>(result.elapsed_seconds) << "s. F_max=" << result.f_max
             << bounds_summary(result.f_max) << "\n";
        *console << line.str();
    }
    return result;
}

SearchPartial closest_stabilizer_state_range(const StateVector& target, int n, int p,
                                             std::int64_t first, std::int64_t last,
                                             const ClosestSearchOptions& options) {
    const SearchLayout layout = checked_layout(target, n, p, options);
    if (const char* error = job_range_error(layout, first, last)) {
        throw std::invalid_argument(error);
    }
    return run_closest(target, layout, first, last, options, nullptr).found;
}

}  // namespace velmar
