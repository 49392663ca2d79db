// The kernels compiled for avx512; see CMakeLists.txt for the flags.
#define VELMAR_KERNEL_NAMESPACE avx512
#define VELMAR_KERNEL_WIDTH 8
#include "core/exhaustive/simd_kernel_bodies.h"
