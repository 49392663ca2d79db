#include "core/exhaustive/job_range.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/exhaustive/extent_bound.h"
#include "core/exhaustive/fidelity_job.h"
#include "core/exhaustive/job_cursor.h"
#include "core/runtime/progress_reporter.h"
#include "core/runtime/usable_cpus.h"
#include "core/exhaustive/run_evaluator.h"
#include "core/exhaustive/tree_search.h"

namespace velmar::detail {
namespace {

constexpr StateCount kReporterThreshold = 1000000;

// One thread's view of the range: where it is in the enumeration, the table
// and evaluator of its current job, and what it has found.
struct ThreadContext {
    explicit ThreadContext(const SearchLayout& layout, int n) : cursor(layout), found(empty_partial(n)) {}

    JobCursor cursor;
    // Declared before the evaluator, so it is destroyed after it; the pointer keeps the address
    // fixed if the context itself is moved.
    std::unique_ptr<FidelityJob> job;  // the evaluator keeps its address
    std::unique_ptr<RunEvaluator> evaluator;
    SearchPartial found;
};

// Adds `w` to `leaders`, which keeps the two first states by `precedes`.
void rank_leader(std::vector<Witness>& leaders, const Witness& w) {
    const auto at = std::find_if(leaders.begin(), leaders.end(),
                                 [&](const Witness& x) { return precedes(w, x); });
    if (at - leaders.begin() < 2) {
        leaders.insert(at, w);
        leaders.resize(std::min<std::size_t>(leaders.size(), 2));
    }
}

// The closest-state search's use of the tree: the bar of dimension k is the
// best F of that dimension so far, and every state kept counts towards the
// maxima and the witness as the enumeration would count it.
class ClosestSink {
public:
    ClosestSink(SearchState& state, int k, bool overall, double cap, int threads, int n)
        : state_(state),
          k_(k),
          overall_(overall),
          cap_(cap),
          found_(static_cast<std::size_t>(threads), empty_partial(n)),
          leaders_(static_cast<std::size_t>(threads)) {}

    double bar(int) {
        return (overall_ ? state_.best : state_.best_per_k[k_]).load(std::memory_order_relaxed);
    }
    // States of F 0 can raise no maximum, and the witness of a target of
    // norm 0 is a k = 0 state, searched first.
    bool skips_vanishing_cosets() const { return k_ > 0; }
    void seen(int, double fidelity) {
        const double f = std::min(fidelity, cap_);
        raise_atomic_max(state_.best_per_k[k_], f);
        if (overall_) {
            raise_atomic_max(state_.best, f);
        }
    }
    void keep(int slot, std::int64_t job, StateCount phase, double fidelity) {
        const double f = std::min(fidelity, cap_);
        SearchPartial& found = found_[static_cast<std::size_t>(slot)];
        found.f_max_per_k[k_] = std::max(found.f_max_per_k[k_], f);
        raise_atomic_max(state_.best_per_k[k_], f);
        raise_atomic_max(state_.best, f);
        const Witness candidate{f, job, phase, {}, {}};
        if (!found.witness || precedes(candidate, *found.witness)) {
            found.witness = candidate;
        }
        rank_leader(leaders_[static_cast<std::size_t>(slot)], candidate);
    }
    void merge_into_partial(SearchPartial& total) const {
        for (const SearchPartial& found : found_) {
            merge_into(total, found);
        }
        for (const std::vector<Witness>& leaders : leaders_) {
            for (const Witness& w : leaders) {
                rank_leader(state_.leaders, w);
            }
        }
    }

private:
    SearchState& state_;
    int k_;
    bool overall_;
    double cap_;
    std::vector<SearchPartial> found_;
    std::vector<std::vector<Witness>> leaders_;  // each thread's two first
};

}  // namespace

int search_threads(int requested, const SearchLayout& layout, std::int64_t first,
                   std::int64_t last) {
    if (requested < 0) {
        throw std::invalid_argument("threads must be 0 (every hardware thread) or positive.");
    }
    std::int64_t threads = requested > 0 ? requested : usable_cpus();
    std::int64_t tasks = 0;
    for (const DimensionLayout& d : layout.dimensions) {
        const std::int64_t jobs = std::min(last, d.first_job + d.jobs) - std::max(first, d.first_job);
        if (jobs > 0) {
            tasks += layout.enumeration == Enumeration::kSuperset ? jobs * d.states_per_job : jobs;
        }
        if (tasks >= kMaxSearchThreads) {
            break;
        }
    }
    threads = std::min({threads, static_cast<std::int64_t>(kMaxSearchThreads), tasks});
    return static_cast<int>(std::max<std::int64_t>(threads, 1));
}

namespace {

// The jobs [begin, end) of dimension d by the phase tree, into `total`;
// `early` carries the early bar's figures from a kOnly call to the kDone one.
void search_by_tree(const StateVector& target, const SearchLayout& layout, const DimensionLayout& d,
                    std::int64_t begin, std::int64_t end, bool real, Bar bar, EarlyBar early_bar,
                    double cap, SearchState& state, WorkerPool& pool, SearchPartial& total,
                    EarlyCosets& early) {
    ClosestSink sink(state, d.k, bar == Bar::kOverall, cap, pool.size(), layout.n);
    const TreeWork work = tree_search(target, layout, d, begin, end, real, early_bar, pool, sink,
                                      &state.counter, state.stop, &early);
    sink.merge_into_partial(total);
    if (early_bar != EarlyBar::kOnly) {  // the kDone call covers the jobs
        total.jobs += end - begin;
        total.states_per_k[d.k] += StateCount{end - begin} * d.states_per_job;
    }
    total.states_evaluated += work.states_evaluated;
    total.jobs_pruned += work.jobs_pruned;
}

// The jobs [begin, end) of dimension d, every state evaluated, into `total`.
// With kSuperset, when there are fewer jobs than threads, each job's phase
// indices are split into one chunk per thread (the small dimensions' few
// large jobs); otherwise a job is one task, as chunks of a few thousand
// states would cost more to hand out than to evaluate.
void search_every_state(const StateVector& target, const SearchLayout& layout,
                        const DimensionLayout& d, std::int64_t begin, std::int64_t end, double cap,
                        SearchState& state, WorkerPool& pool, SearchPartial& total) {
    const int n = layout.n;
    const int k = d.k;
    const int tasks_per_job =
        layout.enumeration == Enumeration::kSuperset && end - begin < pool.size() ? pool.size() : 1;
    const std::int64_t chunk = (d.states_per_job + tasks_per_job - 1) / tasks_per_job;
    std::vector<ThreadContext> contexts;
    contexts.reserve(static_cast<std::size_t>(pool.size()));
    for (int slot = 0; slot < pool.size(); ++slot) {
        contexts.emplace_back(layout, n);
    }
    const auto task = [&](std::int64_t index, int slot) {
        ThreadContext& ctx = contexts[slot];
        const std::int64_t job = begin + index / tasks_per_job;
        const std::int64_t start = (index % tasks_per_job) * chunk;
        const std::int64_t stop = std::min(start + chunk, d.states_per_job);
        if (start == 0) {
            ++ctx.found.jobs;
        }
        if (start >= stop) {
            return;
        }
        if (!ctx.job) {
            ctx.job =
                std::make_unique<FidelityJob>(empty_fidelity_job(n, layout.p, k, layout.enumeration));
            ctx.evaluator = std::make_unique<RunEvaluator>(*ctx.job);
        }
        const std::int64_t coset = ctx.cursor.coset();
        ctx.cursor.seek(job);
        if (ctx.cursor.coset() != coset) {
            gather_amplitudes(target, ctx.cursor.basis(), ctx.cursor.offset(), *ctx.job);
        }
        const StateCount phase0 = ctx.cursor.first_phase();
        RangeFindings f =
            fidelity_worker(*ctx.job, *ctx.evaluator, phase0 + start, phase0 + stop, state);
        f.fidelity = std::min(f.fidelity, cap);
        ctx.found.states_per_k[k] += f.states;
        ctx.found.states_evaluated += f.states;
        if (f.fidelity > ctx.found.f_max_per_k[k]) {
            ctx.found.f_max_per_k[k] = f.fidelity;
        }
        if (f.fidelity >= 0.0) {
            const Witness candidate{f.fidelity, job, f.phase, {}, {}};
            if (!ctx.found.witness || precedes(candidate, *ctx.found.witness)) {
                ctx.found.witness = candidate;
            }
        }
    };
    pool.run((end - begin) * tasks_per_job, task, state.stop);
    for (const ThreadContext& ctx : contexts) {
        merge_into(total, ctx.found);
    }
}

}  // namespace

SearchPartial run_job_range(const StateVector& target, const SearchLayout& layout,
                            std::int64_t first, std::int64_t last, Visit visit, Bar bar,
                            SearchState& state, WorkerPool& pool,
                            const std::function<void(int, const SearchPartial&)>& dimension_done) {
    const bool by_tree = visit != Visit::kEveryState && layout.enumeration == Enumeration::kEachStateOnce;
    // Applied per job, before the witness rule, so every cut of the jobs
    // sees the same values.
    const double cap = fidelity_cap(target);
    SearchPartial total = empty_partial(layout.n);
    const bool downwards = by_tree && bar == Bar::kOverall;
    const std::size_t count = layout.dimensions.size();
    const auto range_of = [&](const DimensionLayout& d) {
        return std::pair{std::max(first, d.first_job), std::min(last, d.first_job + d.jobs)};
    };
    // Against the overall bar, the early bars of the dimensions below the
    // largest come before it, which then meets a bar near the final one.
    std::vector<EarlyCosets> early(by_tree ? count : 0);
    for (std::size_t i = 1; downwards && i < count && !state.stop.stop_requested(); ++i) {
        const DimensionLayout& d = layout.dimensions[count - 1 - i];
        const auto [begin, end] = range_of(d);
        if (begin < end) {
            search_by_tree(target, layout, d, begin, end, visit == Visit::kRealTree, bar, EarlyBar::kOnly,
                           cap, state, pool, total, early[count - 1 - i]);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = downwards ? count - 1 - i : i;
        const DimensionLayout& d = layout.dimensions[at];
        const std::int64_t begin = std::max(first, d.first_job);
        const std::int64_t end = std::min(last, d.first_job + d.jobs);
        if (begin >= end) {
            continue;
        }
        if (by_tree) {
            search_by_tree(target, layout, d, begin, end, visit == Visit::kRealTree, bar,
                           downwards ? EarlyBar::kDone : EarlyBar::kFirst, cap, state, pool, total, early[at]);
            early[at] = {};  // its sums are done with
        } else {
            search_every_state(target, layout, d, begin, end, cap, state, pool, total);
        }
        if (state.stop.stop_requested()) {
            break;
        }
        if (dimension_done) {
            dimension_done(d.k, total);
        }
    }
    return total;
}

SearchRun run_search(const StateVector& target, const SearchLayout& layout, std::int64_t first,
                     std::int64_t last, int threads, Visit visit, Bar bar,
                     const std::vector<double>& best_per_k, std::ostream* console,
                     bool announce_new_best,
                     const std::function<void(int, const SearchPartial&)>& dimension_done,
                     std::stop_token stop) {
    SearchState state(layout.n);
    state.stop = stop;
    for (std::size_t k = 0; k < best_per_k.size(); ++k) {
        state.best_per_k[k].store(best_per_k[k]);
        raise_atomic_max(state.best, best_per_k[k]);
    }
    state.announced = state.best.load();
    state.new_best_console = announce_new_best ? console : nullptr;
    WorkerPool pool(search_threads(threads, layout, first, last));

    StateCount states = 0;
    for (const DimensionLayout& d : layout.dimensions) {
        const std::int64_t begin = std::max(first, d.first_job);
        const std::int64_t end = std::min(last, d.first_job + d.jobs);
        states += begin < end ? StateCount{end - begin} * d.states_per_job : 0;
    }

    SearchRun run;
    const auto start = std::chrono::steady_clock::now();
    std::optional<ProgressReporter> reporter;
    if (console != nullptr && states > kReporterThreshold) {
        reporter.emplace(*console, state.console_mutex, state.counter, state.best, states, start);
    }
    run.found = run_job_range(target, layout, first, last, visit, bar, state, pool, dimension_done);
    if (reporter) {
        reporter->stop();
    }
    const auto end = std::chrono::steady_clock::now();
    run.elapsed_seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
        1e9;
    run.abandoned = stop.stop_requested();
    run.runner_up = state.leaders.size() > 1 ? state.leaders[1].fidelity : -1.0;
    return run;
}

}  // namespace velmar::detail
