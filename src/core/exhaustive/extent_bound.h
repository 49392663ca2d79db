#pragma once

#include <string>

#include "core/ground/api.h"
#include "core/ground/state_vector.h"

namespace velmar {

// ceil(1/F) as a 32-bit int, the largest 32-bit value when it does not fit.
// An F within a relative 1e-12 of 1/m for a whole m gives m: the searches'
// fidelities carry rounding errors of some 1e-16, so a stabilizer target's
// F = 0.9999999999999996 stands for 1 and an F just below 1/2 for 1/2.
VELMAR_API int ceil_inverse_clamped(double f);

// The results' extent_lb: the extent's bound 1/f_max rounded up to a whole
// number, ceil_inverse_clamped(f_max), or 0 when f_max <= 1e-15. Rounded up,
// it bounds neither the extent nor the rank.
VELMAR_API int extent_lb(double f_max);

// 1 / f_max as a float, 0.0 where extent_lb is 0.
VELMAR_API double extent_lower_bound(double f_max);

// The largest fidelity |<phi|target>|^2 a stabilizer state phi can have:
// |target|^2, and exactly 1 for a target normalised up to rounding (within a
// relative 1e-12), so that the rounding of a fidelity near 1 cannot push the
// bounds 1/F of a normalised target below 1.
VELMAR_API double fidelity_cap(const StateVector& target);

// " => xi>=<extent_lower_bound>": the bound 1/F on the stabilizer extent that
// a fidelity F gives, rounded down to six significant digits so that the
// figure printed is a bound too. The console claims nothing of the rank:
// ceil(1/F) bounds no rank (the strange state's square has 1/F > 2 and rank 2).
VELMAR_API std::string bounds_summary(double f_max);

}  // namespace velmar
