/*
 * Computes unnormalised Fourier transforms over Z_p^k, in place, on separate arrays of real and
 * imaginary parts. ZpTransform picks a butterfly for p = 2 or 3 and a direct sum with tabulated
 * roots of unity otherwise; it handles one coordinate per pass, so the length must be a power of
 * p. For larger p it writes to scratch buffers in the object, so two threads must not share one.
 * The quarter-phase transform stands apart and expands 2^k inputs into 4^k outputs.
 */
#include "core/zp_transform.h"

#include <cmath>

#include "core/state_vector.h"

namespace velmar::detail {
namespace {

// In-place Walsh-Hadamard transform: y_l = sum_t (-1)^(l.t) x_t.
void walsh_hadamard(double* re, double* im, std::int64_t length) {
    // The real input 1, 2, 3, 4 becomes 3, -1, 7, -1 after the pass with half = 1 and 10, -2, -4,
    // 0 after the one with half = 2.
    for (std::int64_t half = 1; half < length; half *= 2) {
        for (std::int64_t base = 0; base < length; base += 2 * half) {
            double* ar = re + base;
            double* ai = im + base;
            double* br = ar + half;
            double* bi = ai + half;
            for (std::int64_t i = 0; i < half; ++i) {
                const double xr = ar[i];
                const double xi = ai[i];
                const double yr = br[i];
                const double yi = bi[i];
                ar[i] = xr + yr;
                ai[i] = xi + yi;
                br[i] = xr - yr;
                bi[i] = xi - yi;
            }
        }
    }
}

// In-place DFT over Z_3^k: y_l = sum_t w^(-l.t) x_t with w = e^(2 pi i / 3).
void radix3_dft(double* re, double* im, std::int64_t length) {
    constexpr double h = 0.86602540378443864676;  // sin(2 pi / 3)
    for (std::int64_t span = 1; span < length; span *= 3) {
        for (std::int64_t base = 0; base < length; base += 3 * span) {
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
                // Outputs 1 and 2 share x_0 - (x_1 + x_2) / 2 and differ only in the sign of i h
                // (x_1 - x_2). This must be taken before r0 and i0 are overwritten with the plain
                // sum.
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
        }
    }
}

}  // namespace

ZpTransform::ZpTransform(int p, std::int64_t length) : p_(p), length_(length) {
    if (p_ > 3 && length_ > 1) {
        twiddle_re_.resize(static_cast<std::size_t>(p_));
        twiddle_im_.resize(static_cast<std::size_t>(p_));
        for (int j = 0; j < p_; ++j) {
            const double theta = (j * kTwoPi) / p_;
            // Entry j holds e^(-2 pi i j / p); the minus sign of the transform is already in the
            // table.
            twiddle_re_[j] = std::cos(theta);
            twiddle_im_[j] = -std::sin(theta);
        }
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
    for (std::int64_t span = 1; span < length; span *= p_) {
        for (std::int64_t base = 0; base < length; base += p_ * span) {
            for (std::int64_t r = 0; r < span; ++r) {
                const std::int64_t first = base + r;
                // The p entries that differ only in the current coordinate are copied out first,
                // because the outputs overwrite them while later outputs still need them. With p =
                // 5, span = 5 and first = 2 they are 2, 7, 12, 17 and 22.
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
                        // Both j and u are below p, so one subtraction is enough to reduce the
                        // sum. For p = 5 and u = 3, j runs through 0, 3, 1, 4, 2.
                        j += u;
                        if (j >= p_) {
                            j -= p_;
                        }
                    }
                    re[first + u * span] = acc_re;
                    im[first + u * span] = acc_im;
                }
            }
        }
    }
}

namespace {

// One stage's butterflies on `count` consecutive coordinates: the inputs a, b
// (t_j = 0, 1) become a + b, a - b (w_j = 0) and a - ib, a + ib (w_j = 1).
// The four blocks never overlap, which lets the compiler vectorise the loop.
void quarter_butterflies(double* __restrict ar, double* __restrict ai, double* __restrict br,
                         double* __restrict bi, double* __restrict cr, double* __restrict ci,
                         double* __restrict dr, double* __restrict di, std::int64_t count) {
    for (std::int64_t r = 0; r < count; ++r) {
        const double xr = ar[r];
        const double xi = ai[r];
        const double yr = br[r];
        const double yi = bi[r];
        ar[r] = xr + yr;
        ai[r] = xi + yi;
        br[r] = xr - yr;
        bi[r] = xi - yi;
        cr[r] = xr + yi;
        ci[r] = xi - yr;
        dr[r] = xr - yi;
        di[r] = xi + yr;
    }
}

}  // namespace

// Expects the input in the first 2^k entries and room for 4^k in each array. Entry l + 2^k w ends
// as sum_t (-1)^(l.t) (-i)^(w.t) x_t; for k = 1 and input 1, 1 that is 2, 0, 1 - i, 1 + i. The
// entries past the input need no initial value, since they are written before a later stage reads
// them.
void quarter_phase_transform(double* re, double* im, int k) {
    const std::int64_t points = std::int64_t{1} << k;
    for (int j = 0; j < k; ++j) {
        // Coordinate j: the outputs of w_j = 1 lie 2^(k+j) entries further.
        const std::int64_t half = std::int64_t{1} << j;
        // Stage j finds 2^j blocks of 2^k entries filled and leaves twice as many.
        for (std::int64_t w = 0; w < half; ++w) {
            for (std::int64_t base = w * points; base < (w + 1) * points; base += 2 * half) {
                // With k = 2, j = 1 and base = 4, far is 12: the pairs at 4..5 and 6..7 are
                // updated in place and also feed 12..13 and 14..15.
                const std::int64_t far = base + half * points;
                quarter_butterflies(re + base, im + base, re + base + half, im + base + half,
                                    re + far, im + far, re + far + half, im + far + half, half);
            }
        }
    }
}

}  // namespace velmar::detail
