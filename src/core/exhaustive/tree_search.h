#pragma once

// Runs the branch and bound of phase_tree.h over a range of one dimension's
// jobs on a worker pool: the closest-state and top-states searches' engine.
// The tree's figures decide what is cut and which states are kept for a
// second look; each state kept is evaluated again by the run evaluator, so
// that every fidelity a search reports is the double the full enumeration
// computes, and a tie is decided as it decides it.

#include <atomic>
#include <cstdint>
#include <stop_token>

#include "core/ground/stabilizer_count.h"
#include "core/ground/state_vector.h"
#include "core/runtime/worker_pool.h"

namespace velmar::detail {

// What a tree search shares between its threads, and where its states go.
class TreeSink {
public:
    virtual ~TreeSink() = default;
    // The F a state must reach to matter to the thread `slot`; it only grows.
    virtual double bar(int slot) = 0;
    // A state's F as the tree computes it (within rounding of its own),
    // offered as soon as it is seen so that the bars rise early.
    virtual void seen(int slot, double fidelity) = 0;
    // A state's F as the run evaluator computes it, with its job and phase
    // index, for the states whose tree figure reached the bar less the
    // margin.
    virtual void keep(int slot, std::int64_t job, StateCount phase, double fidelity) = 0;
    // Whether a coset on which the target vanishes (every state's F exactly
    // 0) may be cut whatever the bar: true where such states can change
    // nothing, false where they may still be kept (a list of the best states
    // is filled with them).
    virtual bool skips_vanishing_cosets() const { return false; }
};

struct TreeWork {
    StateCount states_evaluated = 0;
    std::int64_t jobs_pruned = 0;  // jobs whose whole coset the root bound cut
};

// The early bar of a dimension of many cosets near the largest: the cosets
// of the largest root bounds searched before the others (kFirst), alone
// (kOnly, to raise a bar shared with a larger dimension searched next), or
// skipped as searched already by a kOnly call of the same range (kDone).
// Elsewhere every coset is searched, whatever the choice.
enum class EarlyBar { kFirst, kOnly, kDone };

// Searches the jobs [begin, end) of dimension d (kEachStateOnce) on the
// pool, over the real states only when `real` (p = 2). `counter`, when given, grows by the states covered, for progress
// lines. Once `stop` is requested the search returns as soon as it can.
TreeWork tree_search(const StateVector& target, const SearchLayout& layout,
                     const DimensionLayout& d, std::int64_t begin, std::int64_t end, bool real,
                     EarlyBar early_bar, WorkerPool& pool, TreeSink& sink,
                     SharedStateCount* counter, std::stop_token stop);

}  // namespace velmar::detail
