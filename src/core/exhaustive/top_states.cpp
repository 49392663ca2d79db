#include "core/exhaustive/top_states.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/exhaustive/fidelity_job.h"
#include "core/exhaustive/fidelity_worker.h"
#include "core/exhaustive/job_cursor.h"
#include "core/exhaustive/job_range.h"
#include "core/exhaustive/run_evaluator.h"
#include "core/ground/stabilizer_description.h"
#include "core/runtime/worker_pool.h"

namespace velmar {
namespace {

// The `count` best states offered so far, by `precedes`, as a heap whose
// front is the worst one kept.
class Leaders {
public:
    explicit Leaders(std::int64_t count) : count_(static_cast<std::size_t>(count)) {}

    bool full() const { return heap_.size() >= count_; }
    // Below this no state can enter; -1 while there is room.
    double floor() const { return full() ? heap_.front().fidelity : -1.0; }

    void offer(double fidelity, std::int64_t job, std::int64_t phase) {
        Witness candidate{fidelity, job, phase, {}, {}};
        if (!full()) {
            heap_.push_back(std::move(candidate));
            std::push_heap(heap_.begin(), heap_.end(), precedes);
        } else if (precedes(candidate, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), precedes);
            heap_.back() = std::move(candidate);
            std::push_heap(heap_.begin(), heap_.end(), precedes);
        }
    }

    std::vector<Witness>& states() { return heap_; }

private:
    std::size_t count_;
    std::vector<Witness> heap_;
};

// One thread's view of the range.
struct ThreadContext {
    ThreadContext(const SearchLayout& layout, std::int64_t count) : cursor(layout), leaders(count) {}

    detail::JobCursor cursor;
    std::unique_ptr<detail::FidelityJob> job;  // the evaluator keeps its address
    std::unique_ptr<detail::RunEvaluator> evaluator;
    int k = -1;
    double bound = 0.0;
    Leaders leaders;
    TopStatesPartial work;
};

void keep_best(std::vector<Witness>& states, std::int64_t count) {
    std::sort(states.begin(), states.end(), precedes);
    if (states.size() > static_cast<std::size_t>(count)) {
        states.resize(static_cast<std::size_t>(count));
    }
}

// Offers the job's phase indices [start, end) to the thread's leaders. Only
// F at or above the shared floor can be among the best: `count` states
// already reach it.
void evaluate_job(ThreadContext& ctx, std::int64_t job, std::int64_t start, std::int64_t end,
                  std::atomic<double>& shared_floor, const std::stop_token& stop) {
    const std::int64_t run_length = ctx.job->run_length;
    for (std::int64_t run = start / run_length; run * run_length < end; ++run) {
        if (stop.stop_requested()) {
            break;
        }
        const std::int64_t base = run * run_length;
        const std::int64_t lo = std::max(start, base) - base;
        const std::int64_t hi = std::min(end, base + run_length) - base;
        // A whole long run's F are stored only when its largest reaches the
        // bar.
        auto [f, top] = ctx.evaluator->largest_in(run, lo, hi);
        double bar = std::max(shared_floor.load(std::memory_order_relaxed), ctx.leaders.floor());
        ctx.work.states_evaluated += hi - lo;
        if (!(top >= bar)) {
            continue;
        }
        if (f == nullptr) {
            f = ctx.evaluator->evaluate(run);
        }
        for (std::int64_t i = lo; i < hi; ++i) {
            if (f[i] >= bar) {
                ctx.leaders.offer(f[i], job, base + i);
                if (ctx.leaders.full()) {
                    detail::raise_atomic_max(shared_floor, ctx.leaders.floor());
                    bar = std::max(bar, ctx.leaders.floor());
                }
            }
        }
    }
}

}  // namespace

const char* top_states_options_error(const TopStatesOptions& options) {
    if (options.count < 1) {
        return "count must be at least 1.";
    }
    if (!std::isfinite(options.known) || options.known < 0.0) {
        return "known must be a finite fidelity of at least 0.";
    }
    return nullptr;
}

TopStatesPartial top_stabilizer_states(const StateVector& target, int n, int p, std::int64_t first,
                                       std::int64_t last, const TopStatesOptions& options) {
    detail::check_search_arguments(target, n, p, Enumeration::kEachStateOnce);
    const SearchLayout layout = *search_layout(n, p, Enumeration::kEachStateOnce);
    const char* error = job_range_error(layout, first, last);
    if (error == nullptr) {
        error = top_states_options_error(options);
    }
    if (error != nullptr) {
        throw std::invalid_argument(error);
    }

    detail::WorkerPool pool(detail::search_threads(options.threads, layout, first, last));
    std::atomic<double> shared_floor{options.known};
    std::vector<ThreadContext> contexts;
    contexts.reserve(static_cast<std::size_t>(pool.size()));
    for (int slot = 0; slot < pool.size(); ++slot) {
        contexts.emplace_back(layout, options.count);
    }
    const auto task = [&](std::int64_t index, int slot) {
        ThreadContext& ctx = contexts[slot];
        const std::int64_t job = first + index;
        const std::int64_t coset = ctx.cursor.coset();
        ctx.cursor.seek(job);
        const int k = ctx.cursor.k();
        const std::int64_t size = layout.dimensions[k].states_per_job;
        ++ctx.work.jobs;
        ctx.work.states_covered += size;
        if (ctx.k != k) {
            ctx.job = std::make_unique<detail::FidelityJob>(
                detail::empty_fidelity_job(n, p, k, Enumeration::kEachStateOnce));
            ctx.evaluator = std::make_unique<detail::RunEvaluator>(*ctx.job);
            ctx.k = k;
        }
        if (ctx.cursor.coset() != coset) {
            detail::gather_amplitudes(target, ctx.cursor.basis(), ctx.cursor.offset(), *ctx.job);
            ctx.bound = detail::fidelity_bound(*ctx.job);
        }
        if (ctx.bound * (1.0 + detail::kPruneMargin) < shared_floor.load()) {
            ++ctx.work.jobs_pruned;
            return;
        }
        const std::int64_t phase0 = ctx.cursor.first_phase();
        evaluate_job(ctx, job, phase0, phase0 + size, shared_floor, options.stop);
    };
    pool.run(last - first, task, options.stop);

    TopStatesPartial found;
    for (ThreadContext& ctx : contexts) {
        std::vector<Witness>& kept = ctx.leaders.states();
        found.states.insert(found.states.end(), kept.begin(), kept.end());
        found.jobs += ctx.work.jobs;
        found.states_covered += ctx.work.states_covered;
        found.states_evaluated += ctx.work.states_evaluated;
        found.jobs_pruned += ctx.work.jobs_pruned;
    }
    keep_best(found.states, options.count);
    describe_top_states(found.states, target, n, p);
    return found;
}

void describe_top_states(std::vector<Witness>& states, const StateVector& target, int n, int p) {
    detail::check_search_arguments(target, n, p, Enumeration::kEachStateOnce);
    const SearchLayout layout = *search_layout(n, p, Enumeration::kEachStateOnce);
    detail::JobCursor cursor(layout);
    for (Witness& w : states) {
        if (w.job < 0 || w.job >= layout.jobs) {
            throw std::invalid_argument("a state's job is not one of the search's.");
        }
        cursor.seek(w.job);
        const std::int64_t first_phase = cursor.first_phase();
        if (w.phase < first_phase ||
            w.phase >= first_phase + layout.dimensions[cursor.k()].states_per_job) {
            throw std::invalid_argument("a state's phase index is not one of its job's.");
        }
        w.description = describe_stabilizer_state(n, p, cursor.k(), cursor.basis(), cursor.offset(),
                                                  w.phase, Enumeration::kEachStateOnce);
        w.state = stabilizer_state(w.description, n, p);
        align_global_phase(w.state, target);
    }
}

void merge_top_states(TopStatesPartial& into, const TopStatesPartial& from, std::int64_t count) {
    into.states.insert(into.states.end(), from.states.begin(), from.states.end());
    keep_best(into.states, count);
    into.jobs += from.jobs;
    into.states_covered += from.states_covered;
    into.states_evaluated += from.states_evaluated;
    into.jobs_pruned += from.jobs_pruned;
}

}  // namespace velmar
