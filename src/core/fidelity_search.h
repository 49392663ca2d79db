#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/api.h"
#include "core/state_vector.h"

namespace velmar {

struct FidelitySearchResult {
    double f_max = 0.0;
    int extent_lb = 0;  // ceil(1 / f_max) capped at INT32_MAX, 0 when f_max <= 1e-15
    std::vector<double> f_max_per_k;
    std::vector<std::int64_t> states_per_k;
    std::int64_t total_states = 0;
    double elapsed_seconds = 0.0;
};

// Number of states the exhaustive search visits for n qudits of dimension p:
// the sum over k of C(n,k) p^(k(n-k)) p^(n-k) Z_k, with Z_k phase
// polynomials per (subspace, offset). Empty when n < 0, p < 2 or the sum does
// not fit in a signed 64-bit integer.
VELMAR_API std::optional<std::int64_t> count_stabilizer_states(int n, int p);

// Why the search cannot run on a target of `target_size` amplitudes for n
// qudits of dimension p, as a sentence ending in a period, or nullptr when
// it can. The workers read the target at every enumerated point, so anything
// rejected here must never reach them.
VELMAR_API const char* fidelity_search_argument_error(std::size_t target_size, int n, int p);

// Largest |<phi|psi>|^2 over every stabilizer state phi of n qudits of
// dimension p, by exhaustive enumeration on all hardware threads. Throws
// std::invalid_argument with the sentence above for arguments it cannot search.
//
// `should_stop`, when given, is asked on the calling thread after every
// (subspace, offset) job and about ten times a second during a long one; once
// it returns true the search is abandoned: every thread is joined and a
// result holding only what was found so far is returned, without the final
// console line.
VELMAR_API FidelitySearchResult max_stabilizer_fidelity(
    const StateVector& target, int n, int p, const std::function<bool()>& should_stop = {});

}  // namespace velmar
