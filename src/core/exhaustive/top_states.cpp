#include "core/exhaustive/top_states.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/exhaustive/fidelity_worker.h"
#include "core/exhaustive/job_cursor.h"
#include "core/exhaustive/job_range.h"
#include "core/exhaustive/tree_search.h"
#include "core/ground/stabilizer_description.h"
#include "core/runtime/worker_pool.h"

namespace velmar {
namespace {

// The `count` best states offered so far, by `precedes`, as a heap whose
// front is the worst one kept.
class Leaders {
public:
    // The count must be at least 1: with 0 the heap would pass for full while empty, and floor
    // would read a front that does not exist.
    explicit Leaders(std::int64_t count) : count_(static_cast<std::size_t>(count)) {}

    bool full() const { return heap_.size() >= count_; }
    // Below this no state can enter; -1 while there is room.
    double floor() const { return full() ? heap_.front().fidelity : -1.0; }

    void offer(double fidelity, std::int64_t job, StateCount phase) {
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

// Leaves the states sorted, best first; a list shorter than count is only sorted.
void keep_best(std::vector<Witness>& states, std::int64_t count) {
    std::sort(states.begin(), states.end(), precedes);
    if (states.size() > static_cast<std::size_t>(count)) {
        states.resize(static_cast<std::size_t>(count));
    }
}

// The top-states search's use of the tree: a thread's bar is the count-th
// best F that it, or any thread (the shared floor), has seen; the states
// kept enter its leaders with the evaluator's F.
class TopSink {
public:
    TopSink(std::int64_t count, int threads, double known, double above)
        : floor_(std::max(known, above)),
          above_(above),
          seen_(static_cast<std::size_t>(threads), Figures(count)),
          leaders_(static_cast<std::size_t>(threads), Leaders(count)) {}

    double bar(int slot) {
        const auto s = static_cast<std::size_t>(slot);
        return std::max({floor_.load(std::memory_order_relaxed), seen_[s].floor(),
                         leaders_[s].floor()});
    }
    void seen(int slot, double fidelity) {
        Figures& figures = seen_[static_cast<std::size_t>(slot)];
        figures.offer(fidelity);
        if (figures.full()) {
            detail::raise_atomic_max(floor_, figures.floor());
        }
    }
    void keep(int slot, std::int64_t job, StateCount phase, double fidelity) {
        Leaders& leaders = leaders_[static_cast<std::size_t>(slot)];
        // The tree keeps states a margin below the bar: the evaluator's F
        // decides, so that every cut of the jobs keeps the same states.
        if (fidelity >= above_ && fidelity >= leaders.floor()) {
            leaders.offer(fidelity, job, phase);
            if (leaders.full()) {
                detail::raise_atomic_max(floor_, leaders.floor());
            }
        }
    }
    // The best states may be states of F 0, unless only those above a
    // positive F are kept.
    bool skips_vanishing_cosets() const { return above_ > 0.0; }
    std::vector<Leaders>& leaders() { return leaders_; }

private:
    // The count largest figures seen, as a min-heap.
    class Figures {
    public:
        explicit Figures(std::int64_t count) : count_(static_cast<std::size_t>(count)) {}
        bool full() const { return heap_.size() >= count_; }
        double floor() const { return full() ? heap_.front() : -1.0; }
        void offer(double f) {
            if (!full()) {
                heap_.push_back(f);
                std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
            } else if (f > heap_.front()) {
                std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
                heap_.back() = f;
                std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
            }
        }

    private:
        std::size_t count_;
        std::vector<double> heap_;
    };

    std::atomic<double> floor_;
    double above_;
    std::vector<Figures> seen_;
    std::vector<Leaders> leaders_;
};

}  // namespace

const char* top_states_options_error(const TopStatesOptions& options) {
    if (options.count < 1) {
        return "count must be at least 1.";
    }
    if (!std::isfinite(options.known) || options.known < 0.0) {
        return "known must be a finite fidelity of at least 0.";
    }
    if (!std::isfinite(options.above) || options.above < 0.0) {
        return "above must be a finite fidelity of at least 0.";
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
    if (error == nullptr && options.real_states) {
        error = detail::real_states_error(target, p);
    }
    if (error != nullptr) {
        throw std::invalid_argument(error);
    }

    detail::WorkerPool pool(detail::search_threads(options.threads, layout, first, last));
    TopSink sink(options.count, pool.size(), options.known, options.above);
    TopStatesPartial found;
    // The largest dimensions first: they hold most of the best states, and
    // the floor they raise then cuts the many small cosets below.
    for (auto it = layout.dimensions.rbegin(); it != layout.dimensions.rend(); ++it) {
        const DimensionLayout& d = *it;
        const std::int64_t begin = std::max(first, d.first_job);
        const std::int64_t end = std::min(last, d.first_job + d.jobs);
        if (begin >= end || options.stop.stop_requested()) {
            continue;
        }
        const detail::TreeWork work = detail::tree_search(target, layout, d, begin, end, options.real_states,
                                                          detail::EarlyBar::kFirst, pool, sink, nullptr,
                                                          options.stop);
        found.jobs += end - begin;
        found.states_covered += StateCount{end - begin} * d.states_per_job;
        found.states_evaluated += work.states_evaluated;
        found.jobs_pruned += work.jobs_pruned;
    }
    // A stopped range is abandoned by its caller: describing thousands of
    // states would only hold the stop up.
    if (options.stop.stop_requested()) {
        return found;
    }
    for (Leaders& leaders : sink.leaders()) {
        std::vector<Witness>& kept = leaders.states();
        found.states.insert(found.states.end(), kept.begin(), kept.end());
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
        const StateCount first_phase = cursor.first_phase();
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
    into.states_covered = added_counts(into.states_covered, from.states_covered);
    into.states_evaluated = added_counts(into.states_evaluated, from.states_evaluated);
    into.jobs_pruned += from.jobs_pruned;
}

}  // namespace velmar
