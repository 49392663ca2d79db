#include "core/exhaustive/zp_transform.h"

#include <cmath>

#include "core/ground/digit_runs.h"
#include "core/ground/state_vector.h"
#include "core/ground/unit_roots.h"

namespace velmar::detail {
namespace {

// x, y <- x + y, x - y.
inline void sum_and_difference(double& x, double& y) {
    const double sum = x + y;
    y = x - y;
    x = sum;
}

// In-place Walsh-Hadamard transform: y_l = sum_t (-1)^(l.t) x_t.
void walsh_hadamard(double* re, double* im, std::int64_t length) {
    for_each_block_of_each_digit(length, 2, [&](std::int64_t base, std::int64_t half) {
        double* ar = re + base;
        double* ai = im + base;
        double* br = ar + half;
        double* bi = ai + half;
        for (std::int64_t i = 0; i < half; ++i) {
            sum_and_difference(ar[i], br[i]);
            sum_and_difference(ai[i], bi[i]);
        }
    });
}

// In-place DFT over Z_3^k: y_l = sum_t w^(-l.t) x_t with w = e^(2 pi i / 3).
void radix3_dft(double* re, double* im, std::int64_t length) {
    constexpr double h = kSinTwoPiOverThree;
    for_each_block_of_each_digit(length, 3, [&](std::int64_t base, std::int64_t span) {
        double* r0 = re + base;
        double* i0 = im + base;
        double* r1 = r0 + span;
        double* i1 = i0 + span;
        double* r2 = r1 + span;
        double* i2 = i1 + span;
        for (std::int64_t r = 0; r < span; ++r) {
            const double sr = r1[r] + r2[r];
            const double si = i1[r] + i2[r];
            const double wr = h * (r1[r] - r2[r]);
            const double wi = h * (i1[r] - i2[r]);
            const double mr = r0[r] - 0.5 * sr;
            const double mi = i0[r] - 0.5 * si;
            r0[r] += sr;
            i0[r] += si;
            // w^-1 = -1/2 - i h and w^-2 = -1/2 + i h.
            r1[r] = mr + wi;
            i1[r] = mi - wr;
            r2[r] = mr - wi;
            i2[r] = mi + wr;
        }
    });
}

}  // namespace

ZpTransform::ZpTransform(int p, std::int64_t length) : p_(p), length_(length) {
    if (p_ > 3 && length_ > 1) {
        conjugate_roots(p_, p_, twiddle_re_, twiddle_im_);
        tmp_re_.resize(static_cast<std::size_t>(p_));
        tmp_im_.resize(static_cast<std::size_t>(p_));
    }
}

void ZpTransform::operator()(double* re, double* im) {
    const std::int64_t length = length_;
    if (p_ == 2) {
        walsh_hadamard(re, im, length);
        return;
    }
    if (p_ == 3) {
        radix3_dft(re, im, length);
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

namespace {

// One stage's butterflies on `count` consecutive coordinates: the inputs a, b
// (t_j = 0, 1) become a + b, a - b (w_j = 0) and a - ib, a + ib (w_j = 1).
// The four blocks never overlap, which lets the compiler vectorise the loop.
void quarter_butterflies(double* __restrict ar, double* __restrict ai, double* __restrict br,
                         double* __restrict bi, double* __restrict cr, double* __restrict ci,
                         double* __restrict dr, double* __restrict di, std::int64_t count) {
    for (std::int64_t r = 0; r < count; ++r) {
        cr[r] = ar[r] + bi[r];
        ci[r] = ai[r] - br[r];
        dr[r] = ar[r] - bi[r];
        di[r] = ai[r] + br[r];
        sum_and_difference(ar[r], br[r]);
        sum_and_difference(ai[r], bi[r]);
    }
}

}  // namespace

void quarter_phase_transform(double* re, double* im, int k) {
    const std::int64_t points = std::int64_t{1} << k;
    for (int j = 0; j < k; ++j) {
        // Coordinate j: the outputs of w_j = 1 lie 2^(k+j) entries further.
        const std::int64_t half = std::int64_t{1} << j;
        for (std::int64_t w = 0; w < half; ++w) {
            for (std::int64_t base = w * points; base < (w + 1) * points; base += 2 * half) {
                const std::int64_t far = base + half * points;
                quarter_butterflies(re + base, im + base, re + base + half, im + base + half,
                                    re + far, im + far, re + far + half, im + far + half, half);
            }
        }
    }
}

}  // namespace velmar::detail
