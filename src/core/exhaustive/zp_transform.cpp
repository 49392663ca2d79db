#include "core/exhaustive/zp_transform.h"

#include "core/exhaustive/simd_kernels.h"
#include "core/ground/digit_runs.h"
#include "core/ground/unit_roots.h"

namespace velmar::detail {

ZpTransform::ZpTransform(int p, std::int64_t length)
    : p_(p), length_(length), kernels_(&simd_kernels()) {
    if (p_ > 3 && length_ > 1) {
        conjugate_roots(p_, p_, twiddle_re_, twiddle_im_);
        tmp_re_.resize(static_cast<std::size_t>(p_));
        tmp_im_.resize(static_cast<std::size_t>(p_));
    }
}

void ZpTransform::operator()(double* re, double* im) {
    const std::int64_t length = length_;
    if (p_ == 2) {
        kernels_->walsh_hadamard(re, im, length);
        return;
    }
    if (p_ == 3) {
        kernels_->radix3_dft(re, im, length, 1);
        return;
    }
    // Any other p: a direct length-p DFT along each coordinate.
    for_each_block_of_each_digit(length, p_, [&](std::int64_t base, std::int64_t span) {
        for (std::int64_t r = 0; r < span; ++r) {
            const std::int64_t first = base + r;
            for (int v = 0; v < p_; ++v) {
                tmp_re_[v] = re[first + v * span];
                tmp_im_[v] = im[first + v * span];
            }
            for (int u = 0; u < p_; ++u) {
                double acc_re = 0.0;
                double acc_im = 0.0;
                int j = 0;  // u * v mod p
                for (int v = 0; v < p_; ++v) {
                    acc_re += tmp_re_[v] * twiddle_re_[j] - tmp_im_[v] * twiddle_im_[j];
                    acc_im += tmp_re_[v] * twiddle_im_[j] + tmp_im_[v] * twiddle_re_[j];
                    j += u;
                    if (j >= p_) {
                        j -= p_;
                    }
                }
                re[first + u * span] = acc_re;
                im[first + u * span] = acc_im;
            }
        }
    });
}

}  // namespace velmar::detail
