#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "core/ground/api.h"
#include "core/exhaustive/search_partial.h"
#include "core/ground/stabilizer_count.h"
#include "core/ground/state_vector.h"

namespace velmar {

struct FidelitySearchResult : SearchMaxima {
    StateCount total_states = 0;
    double elapsed_seconds = 0.0;
};

// How an exhaustive search runs.
struct SearchOptions {
    int threads = 0;      // 0: one per CPU the process may run on
    bool verbose = true;  // the console lines on standard error
    // Once requested, the search is abandoned: every thread is joined and
    // what was found so far is returned, without the final console line.
    std::stop_token stop;
};

// Why a search cannot run on a target of `target_size` amplitudes for n
// qudits of dimension p, as a sentence ending in a period, or nullptr when it
// can. The workers read the target at every enumerated point, so anything
// rejected here must never reach them.
VELMAR_API const char* fidelity_search_argument_error(
    std::size_t target_size, int n, int p, Enumeration enumeration = Enumeration::kSuperset);

// Why a search cannot run on the target's values (a NaN or an infinity, a
// squared norm beyond the double range, or every amplitude below 2^-400 in
// magnitude but not all zero), or nullptr.
VELMAR_API const char* fidelity_search_target_error(const StateVector& target);

// Why [first, last) is not a range of jobs of the layout, or nullptr.
VELMAR_API const char* job_range_error(const SearchLayout& layout, std::int64_t first,
                                       std::int64_t last);

// Largest |<phi|psi>|^2 over every stabilizer state phi of n qudits of
// dimension p, by exhaustive enumeration of a fixed superset of them
// (Enumeration::kSuperset). Throws std::invalid_argument with one of the
// sentences above for arguments it cannot search.
VELMAR_API FidelitySearchResult max_stabilizer_fidelity(const StateVector& target, int n, int p,
                                                        const SearchOptions& options = {});

// The jobs [first, last) of max_stabilizer_fidelity's enumeration (see
// search_layout), silently: per-dimension maxima and state counts. Merged
// with merge_into, the ranges of any cut of the jobs give the whole search's
// f_max_per_k and states_per_k. options.verbose is ignored.
VELMAR_API SearchPartial max_stabilizer_fidelity_range(const StateVector& target, int n, int p,
                                                       std::int64_t first, std::int64_t last,
                                                       const SearchOptions& options = {});

// The whole result that a merged partial result stands for (elapsed time 0).
VELMAR_API FidelitySearchResult fidelity_result_of(const SearchPartial& partial);

namespace detail {

// Throws std::invalid_argument when the search cannot run (see above).
void check_search_arguments(const StateVector& target, int n, int p, Enumeration enumeration);

// Why the real stabilizer states alone cannot be searched for the target
// (they need p = 2 and a real target), or nullptr.
const char* real_states_error(const StateVector& target, int p);

}  // namespace detail
}  // namespace velmar
