#pragma once

// The loops of the thin products (thin_products.h), compiled once per
// instruction set (thin_product_bodies.h), for the set in use
// (ground/simd_target.h). Matrices are column-major complex doubles, each
// entry a (re, im) pair, n rows and k columns, column l starting ld >= n
// entries after column l - 1.

#include <cstdint>

#include "core/ground/simd_target.h"

namespace velmar::detail {

struct ThinKernels {
    // out = Q^H v.
    void (*adjoint_times)(const double* q, std::int64_t n, std::int64_t k, std::int64_t ld,
                          const double* v, double* out);
    // out_j += Q x_j for j < m, m = 1 or 2, in one pass over Q.
    void (*add_times)(const double* q, std::int64_t n, std::int64_t k, std::int64_t ld, int m,
                      const double* const* x, double* const* out);
    // Q += a w^H.
    void (*add_outer)(double* q, std::int64_t n, std::int64_t k, std::int64_t ld, const double* a,
                      const double* w);
};

// The kernels of one set; the set must run on this processor.
const ThinKernels& thin_kernels_for(SimdTarget target);

// The kernels of the set in use.
const ThinKernels& thin_kernels();

}  // namespace velmar::detail
