#include "core/exhaustive/closest_stabilizer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "core/exhaustive/extent_bound.h"
#include "core/exhaustive/job_cursor.h"
#include "core/exhaustive/job_range.h"
#include "core/exhaustive/phase_tree.h"

namespace velmar {
namespace {

const char* best_per_k_error(const std::vector<double>& best_per_k, int n) {
    // Entry k belongs to dimension k, from 0 to n, so n = 3 needs 4 entries. An empty vector means
    // no earlier fidelities.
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
        error = options.real_states ? detail::real_states_error(target, p) : nullptr;
    }
    if (error != nullptr) {
        throw std::invalid_argument(error);
    }
    return *search_layout(n, p, Enumeration::kEachStateOnce);
}

bool is_real(const StateVector& target) {
    return std::all_of(target.begin(), target.end(), [](const Complex& a) { return a.imag() == 0.0; });
}

// Adds a later pass over some of the same jobs into `run`: its maxima and
// witness, and its work, but not its coverage, which `run` holds already.
void absorb(detail::SearchRun& run, const detail::SearchRun& later) {
    SearchPartial& found = run.found;
    for (std::size_t k = 0; k < found.f_max_per_k.size(); ++k) {
        found.f_max_per_k[k] = std::max(found.f_max_per_k[k], later.found.f_max_per_k[k]);
    }
    if (later.found.witness && (!found.witness || precedes(*later.found.witness, *found.witness))) {
        found.witness = later.found.witness;
    }
    found.states_evaluated += later.found.states_evaluated;
    found.jobs_pruned += later.found.jobs_pruned;
    run.elapsed_seconds += later.elapsed_seconds;
    run.abandoned = run.abandoned || later.abandoned;
}

// Just above 2 - sqrt(2): a complex stabilizer state of dimension k >= 1 is
// (A + iB) / sqrt(2) for real ones A and B of dimension k - 1, whose sum and
// difference over sqrt(2) are real ones of dimension k, and for a real
// target its F is at most 2 - sqrt(2) times the largest of those four.
constexpr double kComplexShare = 0.5858;

// The whole search of a real qubit target, by the real states first (see
// the guide's page on real targets). A complex state's F is the mean of its
// A's and B's: it can reach the best real F only where a second real state
// lies as near it, and then the complex tree finishes the search, its bar
// preset to the real maximum, which it finds again. With per_k, dimension
// k's complex states can reach its real best only where kComplexShare times
// the real best of k - 1 or k does, and there the complex tree searches the
// dimension, its bar preset. Elsewhere the real states hold every maximum
// and the witness. "Near" is tree_margin(|target|^2, F), far above the
// rounding of any F.
detail::SearchRun real_target_search(const StateVector& target, const SearchLayout& layout,
                                     const ClosestSearchOptions& options, std::ostream* console) {
    const detail::Bar bar = options.per_k ? detail::Bar::kEachDimension : detail::Bar::kOverall;
    const auto pass = [&](std::int64_t first, std::int64_t last, detail::Visit visit,
                          const std::vector<double>& bars) {
        return detail::run_search(target, layout, first, last, options.threads, visit, bar, bars,
                                  console, false, {}, options.stop);
    };
    detail::SearchRun run = pass(0, layout.jobs, detail::Visit::kRealTree, {});
    if (run.abandoned) {
        return run;
    }
    double norm = 0.0;
    for (const Complex& a : target) {
        norm += std::norm(a);
    }
    const std::vector<double> real = run.found.f_max_per_k;
    if (!options.per_k) {
        const double best = f_max_of(run.found);
        if (run.runner_up >= best - detail::tree_margin(norm, best)) {
            absorb(run, pass(0, layout.jobs, detail::Visit::kTree, real));
        }
        return run;
    }
    // The complex tree for each run of consecutive dimensions that need it.
    std::int64_t first = -1;
    for (const DimensionLayout& d : layout.dimensions) {
        const int k = d.k;
        const bool rival = k >= 1 && kComplexShare * std::max(real[k - 1], real[k]) >=
                                         real[k] - detail::tree_margin(norm, real[k]);
        if (rival && first < 0) {
            first = d.first_job;
        }
        const bool last_of_run = first >= 0 && (!rival || k == layout.n);
        if (last_of_run) {
            const std::int64_t last = rival ? d.first_job + d.jobs : d.first_job;
            absorb(run, pass(first, last, detail::Visit::kTree, real));
            first = -1;
            if (run.abandoned) {
                break;
            }
        }
    }
    return run;
}

detail::SearchRun run_closest(const StateVector& target, const SearchLayout& layout,
                              std::int64_t first, std::int64_t last,
                              const ClosestSearchOptions& options, std::ostream* console) {
    const bool whole = first == 0 && last == layout.jobs && options.best_per_k.empty();
    detail::SearchRun run =
        whole && options.prune && options.real_first && !options.real_states && layout.p == 2 &&
                is_real(target)
            ? real_target_search(target, layout, options, console)
            : detail::run_search(target, layout, first, last, options.threads,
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

// Without a witness the description and state keep their default values. The elapsed time stays 0
// because a partial result carries none.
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
    // The range can be tested only against a finished layout, which knows the number of jobs.
    if (const char* error = job_range_error(layout, first, last)) {
        throw std::invalid_argument(error);
    }
    // The null console keeps a range silent whatever options.verbose says.
    return run_closest(target, layout, first, last, options, nullptr).found;
}

}  // namespace velmar
