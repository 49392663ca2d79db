#pragma once

#include <cstdint>
#include <vector>

#include "core/exhaustive/simd_kernels.h"

namespace velmar::detail {

// In-place Fourier transform over Z_p^k of p^k points stored with t_0 the
// fastest digit: y_l = sum_t w^(-l.t) x_t with w = e^(2 pi i / p), l.t summed
// over the k coordinates, for one fixed length p^k. A Walsh-Hadamard transform for p = 2, a radix-3
// butterfly for p = 3 and a direct length-p DFT along each coordinate
// otherwise. Holds the twiddle factors and scratch of the generic radix, so
// that a transform allocates nothing.
class ZpTransform {
public:
    // Tables of p entries are built only when length > 1: a single point
    // (k = 0) needs no transform, and only then can p exceed the target's
    // length.
    ZpTransform(int p, std::int64_t length);

    // `lanes` transforms side by side (entry pos * lanes + l is lane l's at
    // point pos), 1 or the kernels' lanes; lanes > 1 for odd p only.
    void operator()(double* re, double* im, std::int64_t lanes = 1);

private:
    int p_;
    std::int64_t length_;
    const SimdKernels* kernels_;  // the set in use when the transform was made
    std::vector<double> twiddle_re_;  // e^(-2 pi i j / p)
    std::vector<double> twiddle_im_;
    std::vector<double> tmp_re_;  // p entries a lane
    std::vector<double> tmp_im_;
};

}  // namespace velmar::detail
