#pragma once

#include <cstdint>
#include <vector>

#include "core/api.h"
#include "core/state_vector.h"

namespace velmar {

struct FidelitySearchResult {
    double f_max = 0.0;
    int extent_lb = 0;  // ceil(1 / f_max), 0 when f_max <= 1e-15
    std::vector<double> f_max_per_k;
    std::vector<std::int64_t> states_per_k;
    std::int64_t total_states = 0;
    double elapsed_seconds = 0.0;
};

// Largest |<phi|psi>|^2 over every stabilizer state phi of n qudits of
// dimension p, by exhaustive enumeration on all hardware threads.
VELMAR_API FidelitySearchResult max_stabilizer_fidelity(const StateVector& target, int n, int p);

}  // namespace velmar
