// The kernels compiled for baseline; see CMakeLists.txt for the flags.
#define VELMAR_KERNEL_NAMESPACE baseline
#define VELMAR_KERNEL_WIDTH 2
#include "core/exhaustive/simd_kernel_bodies.h"
