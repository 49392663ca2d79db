/*
 * Maps a SimdTarget to a constant kernel table, returned by reference; without
 * VELMAR_WIDE_KERNELS, every target gets the baseline one.
 */
#include "core/exhaustive/simd_kernels.h"

namespace velmar::detail {

namespace baseline {
extern const SimdKernels kKernels;
}
#ifdef VELMAR_WIDE_KERNELS
namespace avx2 {
extern const SimdKernels kKernels;
}
namespace avx512 {
extern const SimdKernels kKernels;
}
#endif

const SimdKernels& simd_kernels_for(SimdTarget target) {
#ifdef VELMAR_WIDE_KERNELS
    switch (target) {
        case SimdTarget::kAvx512: return avx512::kKernels;
        case SimdTarget::kAvx2: return avx2::kKernels;
        // Leaves the switch for the return below the #endif, which builds without the wide kernels
        // share.
        case SimdTarget::kBaseline: break;
    }
#endif
    (void)target;
    return baseline::kKernels;
}

const SimdKernels& simd_kernels() { return simd_kernels_for(simd_target()); }

}  // namespace velmar::detail
