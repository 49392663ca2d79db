#pragma once

// Runs a contiguous range of an exhaustive search's jobs on a worker pool:
// the engine under both searches, whole or cut into ranges.

#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/exhaustive/fidelity_worker.h"
#include "core/exhaustive/search_partial.h"
#include "core/ground/stabilizer_count.h"
#include "core/ground/state_vector.h"
#include "core/runtime/worker_pool.h"

namespace velmar::detail {


// At most this many threads run one search, whatever is requested.
inline constexpr int kMaxSearchThreads = 256;

// The number of threads a search of the jobs [first, last) runs on:
// `requested` when positive, otherwise one per CPU the process may run on
// (usable_cpus), but no more than kMaxSearchThreads and than the
// tasks there are (the jobs, or for kSuperset the states, of the range), so
// that a large request cannot cost more in thread starts than the search.
// Throws std::invalid_argument for a negative request.
int search_threads(int requested, const SearchLayout& layout, std::int64_t first,
                   std::int64_t last);

// How a range goes through its states: each one (either enumeration), or by
// the phase tree (kEachStateOnce only), over every state or, for p = 2, over
// the real stabilizer states only (no quarter digits, the linear ones
// giving signs).
enum class Visit { kEveryState, kTree, kRealTree };

// What the tree prunes against: the best of each dimension, so that every
// dimension's maximum is found, or the best of all of them, which finds the
// overall maximum and its witness only but cuts far more where a small
// dimension's best lies far below the overall one. kOverall searches the
// dimensions from the largest down, since they reach the highest
// fidelities soonest.
enum class Bar { kEachDimension, kOverall };

// Evaluates the jobs [first, last) of the layout, one dimension k after the
// other, and returns what they found. With kSuperset, in a dimension of fewer
// jobs than pool.size() threads, each job's phase indices are split into
// pool.size() contiguous chunks, one task each; otherwise a job is one task.
//
// kTree searches each dimension with the phase tree
// (tree_search.h) against the shared best of the dimension: what it cuts can
// neither hold a maximum nor the witness, and what it keeps is evaluated
// again as the enumeration evaluates it, so the maxima and the witness are
// those of the unpruned run and only the counts of states evaluated (the
// tree's leaves) and jobs pruned (those of cosets cut whole) change.
// kRealTree does the same over the real states, whose maxima are those of
// the real states only. With Bar::kOverall only the overall maximum and the
// witness are those of the unpruned run; f_max_per_k holds what was found in
// each dimension, at most its maximum.
//
// `dimension_done`, when given, is called after every dimension with what the
// range has found so far. Once state.stop is requested the range is
// abandoned and what was found so far is returned.
SearchPartial run_job_range(const StateVector& target, const SearchLayout& layout,
                            std::int64_t first, std::int64_t last, Visit visit, Bar bar,
                            SearchState& state, WorkerPool& pool,
                            const std::function<void(int, const SearchPartial&)>& dimension_done);

}  // namespace velmar::detail

namespace velmar::detail {

struct SearchRun {
    SearchPartial found;
    double elapsed_seconds = 0.0;
    bool abandoned = false;  // stopped before the end
    // With the tree: the largest F kept other than the witness's, -1 for
    // none. The real tree keeps every state within tree_margin(|target|^2,
    // F) of the best F of its bar.
    double runner_up = -1.0;
};

// run_job_range on a pool of search_threads(threads) threads started for
// this call, with its own search state: `best_per_k` (empty, or n + 1
// fidelities already attained elsewhere) seeds the shared bests that pruning
// compares with. With a console, a progress line is printed there every 5
// seconds when the range holds more than 1,000,000 states, and new-best
// lines when `announce_new_best`. The elapsed time runs from before the
// first job to after the reporter has stopped. A requested `stop` abandons
// the search.
SearchRun run_search(const StateVector& target, const SearchLayout& layout, std::int64_t first,
                     std::int64_t last, int threads, Visit visit, Bar bar,
                     const std::vector<double>& best_per_k, std::ostream* console,
                     bool announce_new_best,
                     const std::function<void(int, const SearchPartial&)>& dimension_done,
                     std::stop_token stop);

}  // namespace velmar::detail
