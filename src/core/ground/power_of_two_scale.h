#pragma once

// Amplitudes far from 1 in magnitude overflow or underflow when squared and
// summed (a norm of entries near 1e155 is infinite). Scaling by a power of two
// is exact, so a problem scaled into the safe range and its results scaled
// back give the unscaled problem's results wherever those are representable.

#include <cmath>
#include <optional>
#include <utility>

#include "core/ground/api.h"
#include "core/ground/state_vector.h"

namespace velmar {

// The exponent e such that amplitudes * 2^-e has its largest magnitude in
// [1/2, 1), or 0 when the largest magnitude already lies within 2^-400 ..
// 2^400 (squares and sums of a few billion of them stay normal), is zero, or
// is not finite.
VELMAR_API int scale_exponent(const StateVector& amplitudes);

// The exponents e, from first to second, for which amplitudes * 2^-e has its
// largest magnitude within 2^-400 .. 2^400; none when that magnitude is zero
// or not finite.
VELMAR_API std::optional<std::pair<int, int>> safe_scale_range(const StateVector& amplitudes);

// Multiplies every real and imaginary part by 2^e.
VELMAR_API void scale_by_power_of_two(StateVector& amplitudes, int e);

}  // namespace velmar
