#pragma once

// The instruction set the hot loops run on: the exhaustive searches' kernels
// (exhaustive/simd_kernels.h) and the updated fit's thin products
// (fit/thin_products.h), each compiled once per set. The baseline is what
// every x86-64 processor runs; the widest set the processor has is chosen at
// the first use, unless VELMAR_SIMD in the environment names a narrower one
// (baseline, avx2). Every set performs the same operations per element in
// the same order (no fused multiply-add), so every set gives the same doubles.

#include <optional>
#include <string_view>

#include "core/ground/api.h"

namespace velmar::detail {

// Ordered by width.
enum class SimdTarget { kBaseline, kAvx2, kAvx512 };

// The widest set this processor runs.
SimdTarget widest_simd_target();

// The set in use: the one VELMAR_SIMD names when the processor runs it,
// otherwise the widest. Read once, at the first call.
VELMAR_API SimdTarget simd_target();

// "baseline", "avx2" or "avx512".
VELMAR_API const char* simd_target_name(SimdTarget target);

// The set of that name, if there is one.
std::optional<SimdTarget> parse_simd_target(std::string_view name);

// Switches the set in use, for benchmarks and tests that compare the sets in
// one process; not while a search runs. The set must run on this processor.
void use_simd_target(SimdTarget target);

}  // namespace velmar::detail
