// The kernels compiled for avx2; see CMakeLists.txt for the flags.
#define VELMAR_KERNEL_NAMESPACE avx2
#define VELMAR_KERNEL_WIDTH 4
#include "core/exhaustive/simd_kernel_bodies.h"
