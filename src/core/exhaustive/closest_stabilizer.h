#pragma once

#include <cstdint>
#include <vector>

#include "core/ground/api.h"
#include "core/exhaustive/fidelity_search.h"
#include "core/exhaustive/search_partial.h"
#include "core/ground/stabilizer_description.h"
#include "core/ground/state_vector.h"

namespace velmar {

// states_per_k counts the stabilizer states of each dimension.
struct ClosestStabilizerResult : SearchMaxima {
    StateCount states_evaluated = 0;
    std::int64_t jobs_pruned = 0;
    double elapsed_seconds = 0.0;
    StabilizerDescription description;  // the witness
    StateVector state;                  // its amplitudes, <state|target> real and positive
};

struct ClosestSearchOptions : SearchOptions {
    // Search each coset by the phase tree, cutting what cannot reach the
    // best of its dimension; changes only the counts of states evaluated and
    // jobs pruned.
    bool prune = true;
    // With prune, p = 2 and a real target: search the real stabilizer states
    // only. Their largest fidelity is f_max (a complex stabilizer state is
    // a sum a A + i b B of two real ones with a^2 + b^2 = 1, so its fidelity
    // with a real target is at most the larger of theirs), but f_max_per_k
    // and the witness are those of the real states.
    bool real_states = false;
    // With prune, p = 2, a real target and a whole search: the real states
    // first, by their tree, and the complex tree only where a complex state
    // could reach a maximum or tie with the witness (see the guide's page on
    // real targets): the same results, other counts. False searches every
    // state by the complex tree, as for a complex target.
    bool real_first = true;
    // With prune: find the largest fidelity of every dimension k. When false,
    // the tree cuts against the best of any dimension, from the largest k
    // down: f_max, the witness and the bounds are the same, but f_max_per_k
    // holds the best found in each dimension, at most its maximum, and the
    // counts change. Far faster where the best state of a small dimension
    // lies far below the overall best.
    bool per_k = true;
    // For ranges: empty, or n + 1 fidelities already attained by states of
    // each dimension (in other ranges, say), used only for pruning (without
    // per_k, their largest).
    std::vector<double> best_per_k;
};

// The stabilizer state closest to the target and its fidelity, by visiting
// every stabilizer state of n qudits of prime dimension p once up to global
// phase (Enumeration::kEachStateOnce), with exact pruning. The maxima equal
// max_stabilizer_fidelity's. Throws std::invalid_argument with the sentences
// of fidelity_search_argument_error and fidelity_search_target_error. An
// abandoned search returns what it found so far.
VELMAR_API ClosestStabilizerResult closest_stabilizer_state(
    const StateVector& target, int n, int p, const ClosestSearchOptions& options = {});

// The jobs [first, last) of the closest-state enumeration, silently. The
// witness, if any, comes with its description and state. Merged with
// merge_into, the ranges of any cut of the jobs give the whole search's
// maxima, states_per_k and witness; states_evaluated and jobs_pruned depend on
// the cut and on options.best_per_k. options.verbose is ignored.
VELMAR_API SearchPartial closest_stabilizer_state_range(const StateVector& target, int n, int p,
                                                        std::int64_t first, std::int64_t last,
                                                        const ClosestSearchOptions& options = {});

// The whole result that a merged partial result stands for (elapsed time 0).
VELMAR_API ClosestStabilizerResult closest_result_of(const SearchPartial& partial);

}  // namespace velmar
