// The thin products' kernels compiled for avx2; see CMakeLists.txt for the flags.
#define VELMAR_KERNEL_NAMESPACE avx2
#define VELMAR_KERNEL_WIDTH 4
#include "core/fit/thin_product_bodies.h"
