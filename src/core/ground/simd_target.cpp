/*
 * Keeps one process-wide choice of instruction set, made from the processor's features and the
 * environment on first access, in an atomic that later calls read or replace.
 */
#include "core/ground/simd_target.h"

#include <atomic>
#include <cstdlib>

namespace velmar::detail {
namespace {

// The sets are ordered by width, and each runs where a wider one does.
SimdTarget chosen_at_start() {
    const SimdTarget widest = widest_simd_target();
    const char* named = std::getenv("VELMAR_SIMD");
    const std::optional<SimdTarget> asked =
        named == nullptr ? std::nullopt : parse_simd_target(named);
    // An unset or unknown name, or one not narrower than the widest set, gives the widest: avx512
    // on a processor limited to AVX2 yields kAvx2.
    return asked && *asked < widest ? *asked : widest;
}

std::atomic<SimdTarget>& current_target() {
    // Initialised once, even when threads race to the first call; a use_simd_target that comes
    // first still runs this, then overwrites the result.
    static std::atomic<SimdTarget> target{chosen_at_start()};
    return target;
}

}  // namespace

SimdTarget widest_simd_target() {
#ifdef VELMAR_WIDE_KERNELS
    // The wide translation units are compiled with exactly these sets.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw")) {
        return SimdTarget::kAvx512;
    }
    // Tested second, since processors that pass the test above also report avx2.
    if (__builtin_cpu_supports("avx2")) {
        return SimdTarget::kAvx2;
    }
#endif
    return SimdTarget::kBaseline;
}

SimdTarget simd_target() { return current_target().load(std::memory_order_relaxed); }

const char* simd_target_name(SimdTarget target) {
    switch (target) {
        case SimdTarget::kAvx512: return "avx512";
        case SimdTarget::kAvx2: return "avx2";
        case SimdTarget::kBaseline: break;
    }
    return "baseline";
}

std::optional<SimdTarget> parse_simd_target(std::string_view name) {
    // Matching is exact and case-sensitive; a set missing from this list cannot be chosen by name.
    for (SimdTarget t : {SimdTarget::kBaseline, SimdTarget::kAvx2, SimdTarget::kAvx512}) {
        if (name == simd_target_name(t)) {
            return t;
        }
    }
    return std::nullopt;
}

void use_simd_target(SimdTarget target) { current_target().store(target); }

}  // namespace velmar::detail
