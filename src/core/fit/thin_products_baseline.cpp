// The thin products' kernels compiled for baseline; see CMakeLists.txt for the flags.
#define VELMAR_KERNEL_NAMESPACE baseline
#define VELMAR_KERNEL_WIDTH 2
#include "core/fit/thin_product_bodies.h"
