#include "core/fit/thin_product_kernels.h"

namespace velmar::detail {

namespace baseline {
extern const ThinKernels kThinKernels;
}
#ifdef VELMAR_WIDE_KERNELS
namespace avx2 {
extern const ThinKernels kThinKernels;
}
#endif

const ThinKernels& thin_kernels_for(SimdTarget target) {
#ifdef VELMAR_WIDE_KERNELS
    // The avx512 set runs the 256-bit kernels: a step's columns hold a few
    // dozen to a few hundred entries, and no 512-bit version has been
    // measured against them.
    if (target >= SimdTarget::kAvx2) {
        return avx2::kThinKernels;
    }
#endif
    (void)target;
    return baseline::kThinKernels;
}

const ThinKernels& thin_kernels() { return thin_kernels_for(simd_target()); }

}  // namespace velmar::detail
