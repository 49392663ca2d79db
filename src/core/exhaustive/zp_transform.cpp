/*
 * Hands an in-place transform over Z_p^k to the kernel set fetched at construction; the
 * constructor prepares the tables and scratch that only the generic kernel, used for p > 3, reads.
 */
#include "core/exhaustive/zp_transform.h"

#include "core/exhaustive/simd_kernels.h"
#include "core/ground/unit_roots.h"

namespace velmar::detail {

ZpTransform::ZpTransform(int p, std::int64_t length)
    : p_(p), length_(length), kernels_(&simd_kernels()) {
    if (p_ > 3 && length_ > 1) {
        conjugate_roots(p_, p_, twiddle_re_, twiddle_im_);
        tmp_re_.resize(static_cast<std::size_t>(p_ * kernels_->lanes));
        tmp_im_.resize(static_cast<std::size_t>(p_ * kernels_->lanes));
    }
}

void ZpTransform::operator()(double* re, double* im, std::int64_t lanes) {
    const std::int64_t length = length_ * lanes;
    if (p_ == 2) {
        // The kernel is not told the lanes and would mix them, hence one lane here.
        kernels_->walsh_hadamard(re, im, length);
    } else if (p_ == 3) {
        kernels_->radix3_dft(re, im, length, lanes);
    } else if (length_ > 1) {
        kernels_->zp_dft(re, im, length, lanes, p_, twiddle_re_.data(), twiddle_im_.data(),
                         tmp_re_.data(), tmp_im_.data());
    }
}

}  // namespace velmar::detail
