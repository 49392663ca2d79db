#pragma once

// The stabilizer states of largest fidelity with a vector, by exact
// exhaustive search: the pricing step of a column generation over stabilizer
// states, which needs many good columns per pass and the exact maximum.

#include <cstdint>
#include <vector>

#include "core/ground/api.h"
#include "core/exhaustive/fidelity_search.h"
#include "core/exhaustive/search_partial.h"
#include "core/ground/state_vector.h"

namespace velmar {

struct TopStatesOptions : SearchOptions {
    std::int64_t count = 1;  // how many states to keep, at least 1
    // For ranges: a fidelity that `count` states of the whole enumeration
    // are known to attain (those of other ranges merged so far, say), or 0.
    // Used only for pruning: the states kept do not depend on it.
    double known = 0.0;
    // Only states of F at least this are kept: the count best of those. A
    // column generation's pricing needs only the columns its dual violates,
    // and the bar it sets cuts far more than the count-th best does.
    double above = 0.0;
    // For p = 2 and a real target: the real stabilizer states only, by
    // their tree. No complex state comes near the real best (see the
    // guide's page on real targets), and a real target's extent needs the
    // real ones alone.
    bool real_states = false;
};

// What a range of jobs found: its `count` states of largest fidelity, ordered
// by `precedes` (largest fidelity first, ties to the lowest job, then phase
// index), each with its description and amplitudes (<state|target> real and
// positive), and the work done.
struct TopStatesPartial {
    std::vector<Witness> states;
    std::int64_t jobs = 0;              // jobs covered
    StateCount states_covered = 0;      // evaluated or pruned
    StateCount states_evaluated = 0;
    std::int64_t jobs_pruned = 0;
};

// Why the options cannot be used, or nullptr.
VELMAR_API const char* top_states_options_error(const TopStatesOptions& options);

// The jobs [first, last) of the closest-state enumeration (each stabilizer
// state once up to global phase), keeping the options.count states of
// largest |<phi|target>|^2; the target need not be normalised. Each coset is
// searched by the phase tree (tree_search.h): what falls short of the
// count-th fidelity found so far (by every thread, or options.known) cannot
// hold any of them and is cut, and what is kept has the run evaluator's F,
// as the full enumeration computes it. Merged
// with merge_top_states, the ranges of any cut of the jobs give the states of
// the whole search; only the counts of work depend on the cut. Throws
// std::invalid_argument with the searches' sentences; a stopped range
// returns early, with its counts so far and no states. options.verbose is
// ignored.
VELMAR_API TopStatesPartial top_stabilizer_states(const StateVector& target, int n, int p,
                                                  std::int64_t first, std::int64_t last,
                                                  const TopStatesOptions& options);

// Fills in the descriptions and amplitudes (<state|target> real and positive)
// of states known by their job and phase index in the enumeration of
// top_stabilizer_states, as that search does for the states it keeps: a
// list of them rebuilds bit for bit. Throws std::invalid_argument for
// arguments the search refuses and for a job or phase index not of the
// enumeration.
VELMAR_API void describe_top_states(std::vector<Witness>& states, const StateVector& target, int n,
                                    int p);

// Adds `from` into `into`: the `count` best states of both, counts by sum.
VELMAR_API void merge_top_states(TopStatesPartial& into, const TopStatesPartial& from,
                                 std::int64_t count);

}  // namespace velmar
