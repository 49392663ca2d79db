// The bodies of the kernels of simd_kernels.h, included once by each
// translation unit of an instruction set, which defines
// VELMAR_KERNEL_NAMESPACE (baseline, avx2, avx512) and VELMAR_KERNEL_WIDTH
// (doubles per vector: 2, 4, 8) first. No include guard:
// that is the point.
//
// Nothing here calls an inline function of another header: such a function
// is compiled in every translation unit that uses it, and the linker keeps
// one copy, which could be a wider set's. Plain loops over raw pointers
// only, written for the set's width: with the compiler's vector types where
// whole vectors of neighbours line up, and otherwise so that the compiler
// vectorises them (the passes whose butterflies lie closer together than a
// vector get their distance as a constant). The operations per element and
// their order are those of the scalar loops, so every set gives the same
// doubles.

#include <cstdint>

#include "core/exhaustive/simd_kernels.h"

namespace velmar::detail::VELMAR_KERNEL_NAMESPACE {
namespace {

using Index = std::int64_t;

constexpr int kWidth = VELMAR_KERNEL_WIDTH;
// A vector of kWidth doubles, loaded from and stored to any double's address.
using Vec = double __attribute__((vector_size(8 * kWidth), aligned(8), may_alias));

inline Vec load(const double* p) { return *reinterpret_cast<const Vec*>(p); }
inline void store(double* p, Vec v) { *reinterpret_cast<Vec*>(p) = v; }

// sin(2 pi / 3) correctly rounded: kSinTwoPiOverThree of unit_roots.h, whose
// header is not included here (see above).
constexpr double kSin120 = 0.86602540378443864676;

// x, y <- x + y, x - y.
inline void sum_and_difference(double& x, double& y) {
    const double sum = x + y;
    y = x - y;
    x = sum;
}

// The Walsh-Hadamard pass of stride S (or `stride` when S is 0) on one
// block layout: every pair (i, i + stride) with bit `stride` of i clear.
template <Index S>
void walsh_pass(double* re, double* im, Index length, Index stride) {
    const Index half = S > 0 ? S : stride;
    for (Index base = 0; base < length; base += 2 * half) {
        double* ar = re + base;
        double* ai = im + base;
        for (Index i = 0; i < half; ++i) {
            sum_and_difference(ar[i], ar[i + half]);
            sum_and_difference(ai[i], ai[i + half]);
        }
    }
}

void walsh_hadamard(double* re, double* im, Index length) {
    for (Index stride = 1; stride < length; stride *= 2) {
        switch (stride) {
            case 1: walsh_pass<1>(re, im, length, stride); break;
            case 2: walsh_pass<2>(re, im, length, stride); break;
            case 4: walsh_pass<4>(re, im, length, stride); break;
            default: walsh_pass<0>(re, im, length, stride); break;
        }
    }
}

// The radix-3 butterflies of `count` consecutive entries of the three rows
// t_j = 0, 1, 2 of a block. The rows never overlap.
inline void radix3_butterflies(double* __restrict r0, double* __restrict i0,
                               double* __restrict r1, double* __restrict i1,
                               double* __restrict r2, double* __restrict i2, Index count) {
    constexpr double h = kSin120;
    for (Index r = 0; r < count; ++r) {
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
}

// One radix-3 pass of span S (or `span` when S is 0).
template <Index S>
void radix3_pass(double* re, double* im, Index length, Index span) {
    const Index s = S > 0 ? S : span;
    for (Index base = 0; base < length; base += 3 * s) {
        double* r0 = re + base;
        double* i0 = im + base;
        radix3_butterflies(r0, i0, r0 + s, i0 + s, r0 + 2 * s, i0 + 2 * s, s);
    }
}

void radix3_dft(double* re, double* im, Index length) {
    for (Index span = 1; span < length; span *= 3) {
        switch (span) {
            case 1: radix3_pass<1>(re, im, length, span); break;
            case 3: radix3_pass<3>(re, im, length, span); break;
            default: radix3_pass<0>(re, im, length, span); break;
        }
    }
}

// Coordinate j of the quarter transform, half = 2^j (H when H is not 0), on
// the block of `points` inputs at `in` whose w_j = 1 outputs go to `out`:
// the inputs a, b (t_j = 0, 1) become a + b, a - b in place and a - ib,
// a + ib at `out`. The two blocks never overlap.
template <Index H>
void quarter_pass(double* __restrict in_re, double* __restrict in_im, double* __restrict out_re,
                  double* __restrict out_im, Index points, Index half_runtime) {
    const Index half = H > 0 ? H : half_runtime;
    for (Index base = 0; base < points; base += 2 * half) {
        for (Index r = 0; r < half; ++r) {
            const Index a = base + r;
            const Index b = a + half;
            out_re[a] = in_re[a] + in_im[b];
            out_im[a] = in_im[a] - in_re[b];
            out_re[b] = in_re[a] - in_im[b];
            out_im[b] = in_im[a] + in_re[b];
            sum_and_difference(in_re[a], in_re[b]);
            sum_and_difference(in_im[a], in_im[b]);
        }
    }
}

// quarter_pass for a half that is a multiple of kWidth, a vector at a time.
void quarter_pass_wide(double* in_re, double* in_im, double* out_re, double* out_im, Index points,
                       Index half) {
    for (Index base = 0; base < points; base += 2 * half) {
        for (Index a = base; a < base + half; a += kWidth) {
            const Index b = a + half;
            const Vec ar = load(in_re + a);
            const Vec ai = load(in_im + a);
            const Vec br = load(in_re + b);
            const Vec bi = load(in_im + b);
            store(out_re + a, ar + bi);
            store(out_im + a, ai - br);
            store(out_re + b, ar - bi);
            store(out_im + b, ai + br);
            store(in_re + a, ar + br);
            store(in_re + b, ar - br);
            store(in_im + a, ai + bi);
            store(in_im + b, ai - bi);
        }
    }
}

// The running maxima of the fidelities: one per lane, then the rest one by
// one; a NaN never wins.
struct Maxima {
    Vec lanes = Vec{} - 1.0;
    double rest = -1.0;

    void raise(Vec value) { lanes = value > lanes ? value : lanes; }
    void raise(double value) { rest = value > rest ? value : rest; }
    double largest() const {
        double top = rest;
        for (int lane = 0; lane < kWidth; ++lane) {
            top = lanes[lane] > top ? lanes[lane] : top;
        }
        return top;
    }
};

inline Vec fidelity(Vec re, Vec im, double norm) {
    const Vec a = re * norm;
    const Vec b = im * norm;
    return a * a + b * b;
}

inline double fidelity(double re, double im, double norm) {
    const double a = re * norm;
    const double b = im * norm;
    return a * a + b * b;
}

// f = (re * norm)^2 + (im * norm)^2 for the `count` entries, stored only
// when kStore.
template <bool kStore>
inline void fidelities_into(const double* re, const double* im, double norm, double* f,
                            Index count, Maxima& top) {
    Index i = 0;
    for (; i + kWidth <= count; i += kWidth) {
        const Vec value = fidelity(load(re + i), load(im + i), norm);
        if constexpr (kStore) {
            store(f + i, value);
        }
        top.raise(value);
    }
    for (; i < count; ++i) {
        const double value = fidelity(re[i], im[i], norm);
        if constexpr (kStore) {
            f[i] = value;
        }
        top.raise(value);
    }
}

// The last coordinate (half = points / 2, a multiple of kWidth) on the block
// at `in` and its partner at `out`, straight into the fidelities of both
// blocks: the butterflies' outputs are never stored, the fidelities only
// when kStore.
template <bool kStore>
void last_quarter_pass(const double* in_re, const double* in_im, Index points, double norm,
                       double* f_in, double* f_out, Maxima& top) {
    const Index half = points / 2;
    for (Index a = 0; a < half; a += kWidth) {
        const Index b = a + half;
        const Vec ar = load(in_re + a);
        const Vec ai = load(in_im + a);
        const Vec br = load(in_re + b);
        const Vec bi = load(in_im + b);
        const Vec fa = fidelity(ar + br, ai + bi, norm);
        const Vec fb = fidelity(ar - br, ai - bi, norm);
        const Vec fc = fidelity(ar + bi, ai - br, norm);
        const Vec fd = fidelity(ar - bi, ai + br, norm);
        if constexpr (kStore) {
            store(f_in + a, fa);
            store(f_in + b, fb);
            store(f_out + a, fc);
            store(f_out + b, fd);
        }
        top.raise(fa);
        top.raise(fb);
        top.raise(fc);
        top.raise(fd);
    }
}

// Coordinates j ... k-1 on the block w, whose coordinates below j are done,
// then its fidelities. Depth first: each block goes through its remaining
// coordinates while it is still in the nearest cache, where one coordinate
// at a time over all blocks would stream the whole run from farther for
// each. Every entry meets the same operations in the same order either way.
// The fidelities are stored only when kStore.
template <bool kStore>
void quarter_from(double* re, double* im, int k, int j, Index w, double norm, double* f,
                  Maxima& top) {
    const Index points = Index{1} << k;
    double* in_re = re + w * points;
    double* in_im = im + w * points;
    if (j == k) {
        fidelities_into<kStore>(in_re, in_im, norm, kStore ? f + w * points : nullptr, points,
                                top);
        return;
    }
    const Index half = Index{1} << j;
    if (j == k - 1 && half % kWidth == 0) {
        // No offset on a null f.
        last_quarter_pass<kStore>(in_re, in_im, points, norm, kStore ? f + w * points : nullptr,
                                  kStore ? f + (w + half) * points : nullptr, top);
        return;
    }
    double* out_re = in_re + half * points;
    double* out_im = in_im + half * points;
    if (half % kWidth == 0) {
        quarter_pass_wide(in_re, in_im, out_re, out_im, points, half);
    } else {
        switch (half) {
            case 1: quarter_pass<1>(in_re, in_im, out_re, out_im, points, half); break;
            case 2: quarter_pass<2>(in_re, in_im, out_re, out_im, points, half); break;
            case 4: quarter_pass<4>(in_re, in_im, out_re, out_im, points, half); break;
            default: quarter_pass<0>(in_re, in_im, out_re, out_im, points, half); break;
        }
    }
    quarter_from<kStore>(re, im, k, j + 1, w, norm, f, top);
    quarter_from<kStore>(re, im, k, j + 1, w + half, norm, f, top);
}

double quarter_fidelities(double* re, double* im, int k, double norm, double* f) {
    Maxima top;
    if (f == nullptr) {
        quarter_from<false>(re, im, k, 0, 0, norm, f, top);
    } else {
        quarter_from<true>(re, im, k, 0, 0, norm, f, top);
    }
    return top.largest();
}

// x + y modulo T for x, y in [0, T). Unsigned, so that the sum cannot
// overflow whatever 32-bit T is.
template <bool kQubit>
inline int add_mod(int x, int y, int modulus) {
    if constexpr (kQubit) {
        return (x + y) & 3;
    } else {
        const unsigned s = static_cast<unsigned>(x) + static_cast<unsigned>(y);
        const unsigned m = static_cast<unsigned>(modulus);
        return static_cast<int>(s >= m ? s - m : s);
    }
}

// q(t with t_j = v) = q(t with t_j = v - 1) + step(j, v) + mu_j(t_0 .. t_{j-1}),
// where mu_j is the cross contribution sum_{a<j} c_aj t_a, itself built the
// same way. Costs about two additions per point.
template <bool kQubit>
void build_phases_of(int p, int k, int modulus, const Index* pow_p, const int* step,
                     const int* cross, int* __restrict q, int* __restrict mu) {
    q[0] = 0;
    for (int j = 0; j < k; ++j) {
        const Index span = pow_p[j];
        mu[0] = 0;
        for (int a = 0; a < j; ++a) {
            const Index sub = pow_p[a];
            const int c = cross[static_cast<Index>(a) * k + j];
            for (int v = 1; v < p; ++v) {
                int* dst = mu + v * sub;
                const int* src = dst - sub;
                for (Index r = 0; r < sub; ++r) {
                    dst[r] = add_mod<kQubit>(src[r], c, modulus);
                }
            }
        }
        for (int v = 1; v < p; ++v) {
            const int e = step[static_cast<Index>(j) * p + v];
            int* dst = q + v * span;
            const int* src = dst - span;
            for (Index r = 0; r < span; ++r) {
                dst[r] = add_mod<kQubit>(add_mod<kQubit>(src[r], e, modulus), mu[r], modulus);
            }
        }
    }
}

void build_phases(int p, int k, int modulus, const Index* pow_p, const int* step, const int* cross,
                  int* q, int* mu) {
    if (p == 2) {
        build_phases_of<true>(p, k, modulus, pow_p, step, cross, q, mu);
    } else {
        build_phases_of<false>(p, k, modulus, pow_p, step, cross, q, mu);
    }
}

void twist(const double* __restrict amp_re, const double* __restrict amp_im,
           const int* __restrict q, const double* __restrict table_re,
           const double* __restrict table_im, double* __restrict out_re,
           double* __restrict out_im, Index points) {
    for (Index pos = 0; pos < points; ++pos) {
        const double cr = table_re[q[pos]];
        const double ci = table_im[q[pos]];
        out_re[pos] = cr * amp_re[pos] - ci * amp_im[pos];
        out_im[pos] = cr * amp_im[pos] + ci * amp_re[pos];
    }
}

double fidelities(const double* re, const double* im, double norm, double* f, Index count) {
    Maxima top;
    if (f == nullptr) {
        fidelities_into<false>(re, im, norm, f, count, top);
    } else {
        fidelities_into<true>(re, im, norm, f, count, top);
    }
    return top.largest();
}

double largest(const double* f, Index count) {
    Maxima top;
    Index i = 0;
    for (; i + kWidth <= count; i += kWidth) {
        top.raise(load(f + i));
    }
    for (; i < count; ++i) {
        top.raise(f[i]);
    }
    return top.largest();
}

}  // namespace

extern const SimdKernels kKernels;
const SimdKernels kKernels{walsh_hadamard, radix3_dft, quarter_fidelities, build_phases,
                           twist,          fidelities, largest};

}  // namespace velmar::detail::VELMAR_KERNEL_NAMESPACE
