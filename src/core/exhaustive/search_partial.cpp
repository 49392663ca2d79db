/*
 * Folds the findings of separate job ranges into one result and derives the reported maxima from
 * it. Start from empty_partial, whose zeros and absent witness make it a neutral start, call
 * merge_into once per range, then read the total through maxima_of. Merging the same range twice
 * would count its jobs twice.
 */
#include "core/exhaustive/search_partial.h"

#include <algorithm>
#include <stdexcept>

#include "core/exhaustive/extent_bound.h"

namespace velmar {

bool precedes(const Witness& a, const Witness& b) {
    if (a.fidelity != b.fidelity) {
        return a.fidelity > b.fidelity;
    }
    if (a.job != b.job) {
        return a.job < b.job;
    }
    return a.phase < b.phase;
}

SearchPartial empty_partial(int n) {
    SearchPartial partial;
    partial.f_max_per_k.assign(static_cast<std::size_t>(n) + 1, 0.0);
    partial.states_per_k.assign(static_cast<std::size_t>(n) + 1, 0);
    return partial;
}

void merge_into(SearchPartial& into, const SearchPartial& from) {
    // Checked before anything is written, so this throw leaves `into` as it was; the third test
    // lets one index k serve both vectors.
    if (into.f_max_per_k.size() != from.f_max_per_k.size() ||
        into.states_per_k.size() != from.states_per_k.size() ||
        into.f_max_per_k.size() != into.states_per_k.size()) {
        throw std::invalid_argument("partial results must be of the same n and d.");
    }
    for (std::size_t k = 0; k < into.f_max_per_k.size(); ++k) {
        into.f_max_per_k[k] = std::max(into.f_max_per_k[k], from.f_max_per_k[k]);
        into.states_per_k[k] = added_counts(into.states_per_k[k], from.states_per_k[k]);
    }
    into.jobs += from.jobs;
    into.states_evaluated = added_counts(into.states_evaluated, from.states_evaluated);
    into.jobs_pruned += from.jobs_pruned;
    // Fidelity 0.5 at job 7 yields to 0.5 at job 3, whichever was merged first; a full tie keeps
    // the witness already held.
    if (from.witness && (!into.witness || precedes(*from.witness, *into.witness))) {
        into.witness = from.witness;
    }
}

double f_max_of(const SearchPartial& partial) {
    double best = 0.0;
    for (double f : partial.f_max_per_k) {
        best = std::max(best, f);
    }
    return best;
}

SearchMaxima maxima_of(const SearchPartial& partial) {
    SearchMaxima maxima;
    maxima.f_max = f_max_of(partial);
    maxima.extent_lb = extent_lb(maxima.f_max);
    maxima.extent_lower_bound = extent_lower_bound(maxima.f_max);
    maxima.f_max_per_k = partial.f_max_per_k;
    maxima.states_per_k = partial.states_per_k;
    return maxima;
}

}  // namespace velmar
