#pragma once

// What a range of an exhaustive search's jobs found, and how the findings of
// several ranges combine. A whole search is the merge of its threads'
// findings; a search cut into ranges (on a cluster, say) merges to exactly
// the same maxima, counts and witness, whatever the cut.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/ground/api.h"
#include "core/ground/stabilizer_description.h"
#include "core/ground/state_count.h"
#include "core/ground/state_vector.h"

namespace velmar {

// The state with the largest fidelity. Among equal fidelities the lowest job
// number wins, then the lowest phase index, so that the witness does not
// depend on how the jobs were cut or scheduled.
struct Witness {
    double fidelity = 0.0;
    std::int64_t job = 0;
    StateCount phase = 0;  // phase index within the job's (subspace, offset)
    // Filled in by the closest-state search once its range is done.
    StabilizerDescription description;
    StateVector state;
};

// True when `a` wins over `b` by the rule above.
VELMAR_API bool precedes(const Witness& a, const Witness& b);

struct SearchPartial {
    std::vector<double> f_max_per_k;         // n + 1 entries, 0.0 where nothing exceeded 0
    std::vector<StateCount> states_per_k;    // states covered, evaluated or pruned
    std::int64_t jobs = 0;                   // jobs covered
    StateCount states_evaluated = 0;
    std::int64_t jobs_pruned = 0;
    std::optional<Witness> witness;          // none until a fidelity above 0 was seen
};

// An empty partial result for n qudits.
VELMAR_API SearchPartial empty_partial(int n);

// Adds `from` into `into`: maxima by maximum, counts by sum, witness by
// `precedes`. Throws std::invalid_argument when the two are not of the same
// number of qudits.
VELMAR_API void merge_into(SearchPartial& into, const SearchPartial& from);

// The largest entry of f_max_per_k (0.0 for none).
VELMAR_API double f_max_of(const SearchPartial& partial);

// What both searches report of their maxima.
struct SearchMaxima {
    double f_max = 0.0;
    int extent_lb = 0;                // ceil(1/f_max) with a tolerance, 0 for no fidelity
    double extent_lower_bound = 0.0;  // 1 / f_max, 0.0 for no fidelity
    std::vector<double> f_max_per_k;
    std::vector<StateCount> states_per_k;
};

// The maxima that a (merged) partial result stands for.
VELMAR_API SearchMaxima maxima_of(const SearchPartial& partial);

}  // namespace velmar
