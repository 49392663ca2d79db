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
#include <type_traits>

#if VELMAR_KERNEL_WIDTH >= 4
#include <immintrin.h>
#endif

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

// The radix-3 butterfly of x0, x1, x2 (t_j = 0, 1, 2) in place: doubles, or
// vectors of them lane by lane.
template <class T>
inline void radix3_butterfly(T& r0, T& i0, T& r1, T& i1, T& r2, T& i2) {
    constexpr double h = kSin120;
    const T sr = r1 + r2;
    const T si = i1 + i2;
    const T wr = h * (r1 - r2);
    const T wi = h * (i1 - i2);
    const T mr = r0 - 0.5 * sr;
    const T mi = i0 - 0.5 * si;
    r0 += sr;
    i0 += si;
    // w^-1 = -1/2 - i h and w^-2 = -1/2 + i h.
    r1 = mr + wi;
    i1 = mi - wr;
    r2 = mr - wi;
    i2 = mi + wr;
}

// The radix-3 butterflies of `count` consecutive entries of the three rows
// t_j = 0, 1, 2 of a block. The rows never overlap.
inline void radix3_butterflies(double* __restrict r0, double* __restrict i0,
                               double* __restrict r1, double* __restrict i1,
                               double* __restrict r2, double* __restrict i2, Index count) {
    for (Index r = 0; r < count; ++r) {
        radix3_butterfly(r0[r], i0[r], r1[r], i1[r], r2[r], i2[r]);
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

// radix3_pass for a span that is a multiple of kWidth, a vector at a time.
void radix3_pass_wide(double* re, double* im, Index length, Index span) {
    for (Index base = 0; base < length; base += 3 * span) {
        for (Index a = base; a < base + span; a += kWidth) {
            const Index b = a + span;
            const Index c = b + span;
            Vec r0 = load(re + a);
            Vec i0 = load(im + a);
            Vec r1 = load(re + b);
            Vec i1 = load(im + b);
            Vec r2 = load(re + c);
            Vec i2 = load(im + c);
            radix3_butterfly(r0, i0, r1, i1, r2, i2);
            store(re + a, r0);
            store(im + a, i0);
            store(re + b, r1);
            store(im + b, i1);
            store(re + c, r2);
            store(im + c, i2);
        }
    }
}

void radix3_dft(double* re, double* im, Index length, Index lanes) {
    for (Index span = lanes; span < length; span *= 3) {
        if (span % kWidth == 0) {
            radix3_pass_wide(re, im, length, span);
            continue;
        }
        switch (span) {
            case 1: radix3_pass<1>(re, im, length, span); break;
            case 3: radix3_pass<3>(re, im, length, span); break;
            default: radix3_pass<0>(re, im, length, span); break;
        }
    }
}

// The DFT over Z_p^k, any p, a direct length-p DFT along each coordinate:
// L lanes, each a double or a vector of them. The p inputs of a butterfly
// go to tmp (p * L entries) first, since its outputs overwrite them.
template <Index L>
struct LaneOf {
    using Type = Vec;
};
template <>
struct LaneOf<1> {
    using Type = double;
};

template <Index L>
void zp_dft_lanes(double* re, double* im, Index length, int p, const double* tw_re,
                  const double* tw_im, double* tmp_re, double* tmp_im) {
    using Lane = typename LaneOf<L>::Type;
    const auto at = [](const double* x) -> Lane {
        if constexpr (L == 1) {
            return *x;
        } else {
            return load(x);
        }
    };
    const auto put = [](double* x, Lane v) {
        if constexpr (L == 1) {
            *x = v;
        } else {
            store(x, v);
        }
    };
    for (Index span = L; span < length; span *= p) {
        for (Index base = 0; base + p * span <= length; base += p * span) {
            for (Index r = 0; r < span; r += L) {
                const Index first = base + r;
                for (int v = 0; v < p; ++v) {
                    put(tmp_re + v * L, at(re + first + v * span));
                    put(tmp_im + v * L, at(im + first + v * span));
                }
                for (int u = 0; u < p; ++u) {
                    Lane acc_re{};
                    Lane acc_im{};
                    int j = 0;  // u * v mod p
                    for (int v = 0; v < p; ++v) {
                        const Lane xr = at(tmp_re + v * L);
                        const Lane xi = at(tmp_im + v * L);
                        acc_re += xr * tw_re[j] - xi * tw_im[j];
                        acc_im += xr * tw_im[j] + xi * tw_re[j];
                        j += u;
                        if (j >= p) {
                            j -= p;
                        }
                    }
                    put(re + first + u * span, acc_re);
                    put(im + first + u * span, acc_im);
                }
            }
        }
    }
}

void zp_dft(double* re, double* im, Index length, Index lanes, int p, const double* tw_re,
            const double* tw_im, double* tmp_re, double* tmp_im) {
    if (lanes == kWidth) {
        zp_dft_lanes<kWidth>(re, im, length, p, tw_re, tw_im, tmp_re, tmp_im);
    } else {
        zp_dft_lanes<1>(re, im, length, p, tw_re, tw_im, tmp_re, tmp_im);
    }
}

// Coordinate j of the quarter transform, half = 2^j, on the block of
// `points` inputs at `in` whose w_j = 1 outputs go to `out`: the inputs a, b
// (t_j = 0, 1) become a + b, a - b in place and a - ib, a + ib at `out`. The
// two blocks never overlap. One entry at a time: for blocks shorter than a
// vector, the others take quarter_pass_wide or quarter_pass_narrow.
void quarter_pass(double* __restrict in_re, double* __restrict in_im, double* __restrict out_re,
                  double* __restrict out_im, Index points, Index half) {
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

// quarter_pass's butterfly of the vectors a, b at entries ia, ib: a + b,
// a - b into the block (re, im), a - ib, a + ib into its partner.
inline void quarter_butterfly(Vec ar, Vec ai, Vec br, Vec bi, double* re, double* im,
                              double* partner_re, double* partner_im, Index ia, Index ib) {
    store(partner_re + ia, ar + bi);
    store(partner_im + ia, ai - br);
    store(partner_re + ib, ar - bi);
    store(partner_im + ib, ai + br);
    store(re + ia, ar + br);
    store(re + ib, ar - br);
    store(im + ia, ai + bi);
    store(im + ib, ai - bi);
}

// quarter_pass for a half that is a multiple of kWidth, a vector at a time.
void quarter_pass_wide(double* in_re, double* in_im, double* out_re, double* out_im, Index points,
                       Index half) {
    for (Index base = 0; base < points; base += 2 * half) {
        for (Index a = base; a < base + half; a += kWidth) {
            const Index b = a + half;
            quarter_butterfly(load(in_re + a), load(in_im + a), load(in_re + b), load(in_im + b),
                              in_re, in_im, out_re, out_im, a, b);
        }
    }
}

// Two coordinates in one sweep, half = 2^j a multiple of kWidth: the block
// at `in` and the blocks at in + half, in + 2 half, in + 3 half (whole
// blocks of `points` entries apart) get what quarter_pass_wide at j and then
// at j + 1 on both of its blocks would leave, without the first one's
// stores and loads.
void two_quarter_passes_wide(double* in_re, double* in_im, Index points, Index half) {
    double* re[4];
    double* im[4];
    for (int b = 0; b < 4; ++b) {
        re[b] = in_re + b * half * points;
        im[b] = in_im + b * half * points;
    }
    for (Index base = 0; base < points; base += 4 * half) {
        for (Index r = base; r < base + half; r += kWidth) {
            Vec xr[4];
            Vec xi[4];
            for (int m = 0; m < 4; ++m) {
                xr[m] = load(in_re + r + m * half);
                xi[m] = load(in_im + r + m * half);
            }
            // Coordinate j: pairs (x0, x1) and (x2, x3); the block keeps y,
            // its partner at j gets z.
            const Vec yr[4] = {xr[0] + xr[1], xr[0] - xr[1], xr[2] + xr[3], xr[2] - xr[3]};
            const Vec yi[4] = {xi[0] + xi[1], xi[0] - xi[1], xi[2] + xi[3], xi[2] - xi[3]};
            const Vec zr[4] = {xr[0] + xi[1], xr[0] - xi[1], xr[2] + xi[3], xr[2] - xi[3]};
            const Vec zi[4] = {xi[0] - xr[1], xi[0] + xr[1], xi[2] - xr[3], xi[2] + xr[3]};
            // Coordinate j + 1 on each: pairs (0, 2) and (1, 3), the sums and
            // differences in place, a - ib and a + ib to the partner.
            const Vec* ur[2] = {yr, zr};
            const Vec* ui[2] = {yi, zi};
            for (int side = 0; side < 2; ++side) {
                for (int m = 0; m < 2; ++m) {
                    const Index a = r + m * half;
                    quarter_butterfly(ur[side][m], ui[side][m], ur[side][m + 2], ui[side][m + 2],
                                      re[side], im[side], re[side + 2], im[side + 2], a,
                                      a + 2 * half);
                }
            }
        }
    }
}

// quarter_pass for a half H below kWidth on a block of whole vectors: each
// pair lies within one vector, lane l paired with lane l ^ H, so a vector is
// swapped with itself and each lane keeps the output of its role (a where
// bit H of l is clear, b where it is set).
template <Index H>
void quarter_pass_narrow(double* in_re, double* in_im, double* out_re, double* out_im,
                         Index points) {
    using Lanes = std::int64_t __attribute__((vector_size(8 * kWidth)));
    Lanes partner{};
    Lanes is_b{};
    for (int l = 0; l < kWidth; ++l) {
        partner[l] = l ^ H;
        is_b[l] = (l & H) != 0 ? -1 : 0;
    }
    for (Index a = 0; a < points; a += kWidth) {
        const Vec vr = load(in_re + a);
        const Vec vi = load(in_im + a);
        const Vec sr = __builtin_shuffle(vr, partner);
        const Vec si = __builtin_shuffle(vi, partner);
        // In a's lanes v is a and s is b; in b's lanes the other way round.
        store(in_re + a, is_b ? sr - vr : vr + sr);
        store(in_im + a, is_b ? si - vi : vi + si);
        store(out_re + a, is_b ? sr - vi : vr + si);
        store(out_im + a, is_b ? si + vr : vi - sr);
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

// A norm of 1, whose products x * 1 are x to the bit: the fidelities above
// without them.
struct Unit {};

inline Vec fidelity(Vec re, Vec im, Unit) { return re * re + im * im; }

inline double fidelity(double re, double im, Unit) { return re * re + im * im; }

// f = (re * norm)^2 + (im * norm)^2 for the `count` entries, stored only
// when kStore.
template <bool kStore, class Norm>
inline void fidelities_into(const double* re, const double* im, Norm norm, double* f,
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

// The last coordinate's butterfly of the vectors a, b of one block (at
// entries ia, ib of the block's fidelities f_in, and of f_out, those of its
// partner block), straight into the four fidelities: the outputs a + b,
// a - b, a - ib, a + ib are never stored, the fidelities only when kStore.
// Each of the four raises its own running maximum, so that no raise waits
// for another.
template <bool kStore, class Norm>
inline void last_butterfly(Vec ar, Vec ai, Vec br, Vec bi, Norm norm, double* f_in,
                           double* f_out, Index ia, Index ib, Vec (&top)[4]) {
    const Vec fa = fidelity(ar + br, ai + bi, norm);
    const Vec fb = fidelity(ar - br, ai - bi, norm);
    const Vec fc = fidelity(ar + bi, ai - br, norm);
    const Vec fd = fidelity(ar - bi, ai + br, norm);
    if constexpr (kStore) {
        store(f_in + ia, fa);
        store(f_in + ib, fb);
        store(f_out + ia, fc);
        store(f_out + ib, fd);
    }
    top[0] = fa > top[0] ? fa : top[0];
    top[1] = fb > top[1] ? fb : top[1];
    top[2] = fc > top[2] ? fc : top[2];
    top[3] = fd > top[3] ? fd : top[3];
}

// The running maxima of last_butterfly, started below every fidelity and
// handed to `into` at the end: local, so that they stay in registers.
struct LastMaxima {
    Vec lanes[4] = {Vec{} - 1.0, Vec{} - 1.0, Vec{} - 1.0, Vec{} - 1.0};
    void hand_to(Maxima& into) const {
        for (const Vec& v : lanes) {
            into.raise(v);
        }
    }
};

// The last coordinate (half = points / 2, a multiple of kWidth) on the block
// at `in`, straight into the fidelities of the block (f_in) and of its
// partner (f_out), stored only when kStore.
template <bool kStore, class Norm>
void last_quarter_pass(const double* in_re, const double* in_im, Index points, Norm norm,
                       double* f_in, double* f_out, Maxima& top) {
    const Index half = points / 2;
    LastMaxima local;
    for (Index a = 0; a < half; a += kWidth) {
        const Index b = a + half;
        last_butterfly<kStore>(load(in_re + a), load(in_im + a), load(in_re + b), load(in_im + b),
                               norm, f_in, f_out, a, b, local.lanes);
    }
    local.hand_to(top);
}

// The last two coordinates on the vectors x0 ... x3 at entries r, r + q,
// r + 2q, r + 3q of a block, q a quarter of it, straight into the
// fidelities of the four blocks they make: f[0] is the block's own, f[1] that
// of its partner at the first of the two coordinates, f[2] and f[3] the
// partners of these at the second. The first coordinate's outputs stay in
// registers: the operations of one coordinate after the other, without
// their stores and loads.
template <bool kStore, class Norm>
inline void last_two_butterflies(Vec x0r, Vec x0i, Vec x1r, Vec x1i, Vec x2r, Vec x2i, Vec x3r,
                                 Vec x3i, Norm norm, double* const (&f)[4], Index r, Index q,
                                 Vec (&top)[4]) {
    // The first coordinate: pairs (x0, x1) and (x2, x3), as quarter_pass.
    last_butterfly<kStore>(x0r + x1r, x0i + x1i, x2r + x3r, x2i + x3i, norm, f[0], f[2], r, r + 2 * q,
                           top);
    last_butterfly<kStore>(x0r - x1r, x0i - x1i, x2r - x3r, x2i - x3i, norm, f[0], f[2], r + q,
                           r + 3 * q, top);
    last_butterfly<kStore>(x0r + x1i, x0i - x1r, x2r + x3i, x2i - x3r, norm, f[1], f[3], r, r + 2 * q,
                           top);
    last_butterfly<kStore>(x0r - x1i, x0i + x1r, x2r - x3i, x2i + x3r, norm, f[1], f[3], r + q,
                           r + 3 * q, top);
}

// The last two coordinates (quarter = points / 4, a multiple of kWidth) on
// the block at `in`, into the fidelities f of last_two_butterflies.
template <bool kStore, class Norm>
void last_two_quarter_passes(const double* in_re, const double* in_im, Index points, Norm norm,
                             double* const (&f)[4], Maxima& top) {
    const Index q = points / 4;
    LastMaxima local;
    for (Index r = 0; r < q; r += kWidth) {
        last_two_butterflies<kStore>(load(in_re + r), load(in_im + r), load(in_re + r + q),
                                     load(in_im + r + q), load(in_re + r + 2 * q),
                                     load(in_im + r + 2 * q), load(in_re + r + 3 * q),
                                     load(in_im + r + 3 * q), norm, f, r, q, local.lanes);
    }
    local.hand_to(top);
}

// The last three coordinates (eighth = points / 8, a multiple of kWidth) on
// the block at `in`: the first of them in registers, as quarter_pass, then
// the last two on each of the two blocks it makes. f[0 ... 3] are the
// fidelities of the four blocks the block's own makes (last_two_butterflies),
// f[4 ... 7] those of its partner's.
template <bool kStore, class Norm>
void last_three_quarter_passes(const double* in_re, const double* in_im, Index points,
                               Norm norm, double* const (&f)[8], Maxima& top) {
    const Index e = points / 8;
    double* const own[4] = {f[0], f[1], f[2], f[3]};
    double* const partner[4] = {f[4], f[5], f[6], f[7]};
    LastMaxima local;
    for (Index r = 0; r < e; r += kWidth) {
        Vec xr[8];
        Vec xi[8];
        for (int m = 0; m < 8; ++m) {
            xr[m] = load(in_re + r + m * e);
            xi[m] = load(in_im + r + m * e);
        }
        // Pairs (x_2m, x_2m+1): the block's own keeps sum and difference at
        // the even and odd entries, its partner gets x - ix and x + ix.
        Vec yr[8];
        Vec yi[8];
        Vec zr[8];
        Vec zi[8];
        for (int m = 0; m < 8; m += 2) {
            yr[m] = xr[m] + xr[m + 1];
            yi[m] = xi[m] + xi[m + 1];
            yr[m + 1] = xr[m] - xr[m + 1];
            yi[m + 1] = xi[m] - xi[m + 1];
            zr[m] = xr[m] + xi[m + 1];
            zi[m] = xi[m] - xr[m + 1];
            zr[m + 1] = xr[m] - xi[m + 1];
            zi[m + 1] = xi[m] + xr[m + 1];
        }
        // Each block's entries r + 2me and r + (2m+1)e are two quads of
        // the last two coordinates, whose quarter is 2e.
        for (int odd = 0; odd < 2; ++odd) {
            last_two_butterflies<kStore>(yr[odd], yi[odd], yr[odd + 2], yi[odd + 2], yr[odd + 4],
                                         yi[odd + 4], yr[odd + 6], yi[odd + 6], norm, own,
                                         r + odd * e, 2 * e, local.lanes);
            last_two_butterflies<kStore>(zr[odd], zi[odd], zr[odd + 2], zi[odd + 2], zr[odd + 4],
                                         zi[odd + 4], zr[odd + 6], zi[odd + 6], norm, partner,
                                         r + odd * e, 2 * e, local.lanes);
        }
    }
    local.hand_to(top);
}

// Coordinates j ... k-1 on the block w, whose coordinates below j are done,
// then its fidelities. Depth first: each block goes through its remaining
// coordinates while it is still in the nearest cache, where one coordinate
// at a time over all blocks would stream the whole run from farther for
// each. Every entry meets the same operations in the same order either way.
// The fidelities are stored only when kStore.
template <bool kStore, class Norm>
void quarter_from(double* re, double* im, int k, int j, Index w, Norm norm, double* f,
                  Maxima& top) {
    const Index points = Index{1} << k;
    double* in_re = re + w * points;
    double* in_im = im + w * points;
    // The fidelities of block v, or null: no offset on a null f.
    const auto block = [&](Index v) -> double* { return kStore ? f + v * points : nullptr; };
    if (j == k) {
        fidelities_into<kStore>(in_re, in_im, norm, block(w), points, top);
        return;
    }
    const Index half = Index{1} << j;
    if (j == k - 3 && half % kWidth == 0) {
        const Index second = 2 * half;
        const Index third = 4 * half;
        double* const blocks[8] = {block(w),
                                   block(w + second),
                                   block(w + third),
                                   block(w + second + third),
                                   block(w + half),
                                   block(w + half + second),
                                   block(w + half + third),
                                   block(w + half + second + third)};
        last_three_quarter_passes<kStore>(in_re, in_im, points, norm, blocks, top);
        return;
    }
    if (j == k - 2 && half % kWidth == 0) {
        const Index second = 2 * half;
        double* const blocks[4] = {block(w), block(w + half), block(w + second),
                                   block(w + half + second)};
        last_two_quarter_passes<kStore>(in_re, in_im, points, norm, blocks, top);
        return;
    }
    if (j == k - 1 && half % kWidth == 0) {
        last_quarter_pass<kStore>(in_re, in_im, points, norm, block(w), block(w + half), top);
        return;
    }
    if (half % kWidth == 0 && j + 2 <= k - 3) {
        two_quarter_passes_wide(in_re, in_im, points, half);
        for (int b = 0; b < 4; ++b) {
            quarter_from<kStore>(re, im, k, j + 2, w + b * half, norm, f, top);
        }
        return;
    }
    double* out_re = in_re + half * points;
    double* out_im = in_im + half * points;
    if (half % kWidth == 0) {
        quarter_pass_wide(in_re, in_im, out_re, out_im, points, half);
    } else if (points % kWidth == 0) {
        switch (half) {
            case 1: quarter_pass_narrow<1>(in_re, in_im, out_re, out_im, points); break;
            case 2: quarter_pass_narrow<2>(in_re, in_im, out_re, out_im, points); break;
            default: quarter_pass_narrow<4>(in_re, in_im, out_re, out_im, points); break;
        }
    } else {
        quarter_pass(in_re, in_im, out_re, out_im, points, half);
    }
    quarter_from<kStore>(re, im, k, j + 1, w, norm, f, top);
    quarter_from<kStore>(re, im, k, j + 1, w + half, norm, f, top);
}

double quarter_fidelities(double* re, double* im, int k, double norm, double* f) {
    Maxima top;
    if (f != nullptr) {
        quarter_from<true>(re, im, k, 0, 0, norm, f, top);
    } else if (norm == 1.0) {
        quarter_from<false>(re, im, k, 0, 0, Unit{}, f, top);
    } else {
        quarter_from<false>(re, im, k, 0, 0, norm, f, top);
    }
    return top.largest();
}

// The phases of one point: an int, or kWidth of them side by side (one per
// lane), loaded from and stored to any int's address.
using IntLanes = int __attribute__((vector_size(4 * kWidth), aligned(4), may_alias));
using UnsignedLanes = unsigned __attribute__((vector_size(4 * kWidth)));

template <class Lane>
inline Lane load_lane(const int* p) {
    return *reinterpret_cast<const Lane*>(p);
}
template <class Lane>
inline void store_lane(int* p, Lane v) {
    *reinterpret_cast<Lane*>(p) = v;
}

// x + y modulo T for x, y in [0, T), lane by lane. Unsigned, so that the sum
// cannot overflow whatever 32-bit T is.
template <bool kQubit, class Lane>
inline Lane add_mod(Lane x, Lane y, int modulus) {
    if constexpr (kQubit) {
        return (x + y) & 3;
    } else if constexpr (std::is_same_v<Lane, int>) {
        const unsigned s = static_cast<unsigned>(x) + static_cast<unsigned>(y);
        const unsigned m = static_cast<unsigned>(modulus);
        return static_cast<int>(s >= m ? s - m : s);
    } else {
        const UnsignedLanes s =
            __builtin_convertvector(x, UnsignedLanes) + __builtin_convertvector(y, UnsignedLanes);
        const UnsignedLanes m = UnsignedLanes{} + static_cast<unsigned>(modulus);
        return __builtin_convertvector(s >= m ? s - m : s, Lane);
    }
}

// q(t with t_j = v) = q(t with t_j = v - 1) + step(j, v) + mu_j(t_0 .. t_{j-1}),
// where mu_j is the cross contribution sum_{a<j} c_aj t_a, itself built the
// same way. Costs about two additions per point. With Lane = IntLanes,
// kWidth runs side by side: each point holds a phase per lane, each lane
// with its own coefficients.
template <bool kQubit, class Lane>
void build_phases_of(int p, int k, int modulus, const Index* pow_p, const int* step,
                     const int* cross, int* __restrict q, int* __restrict mu) {
    constexpr Index L = sizeof(Lane) / sizeof(int);
    store_lane(q, Lane{});
    for (int j = 0; j < k; ++j) {
        const Index span = pow_p[j];
        store_lane(mu, Lane{});
        for (int a = 0; a < j; ++a) {
            const Index sub = pow_p[a];
            const Lane c = load_lane<Lane>(cross + (static_cast<Index>(a) * k + j) * L);
            for (int v = 1; v < p; ++v) {
                int* dst = mu + v * sub * L;
                const int* src = dst - sub * L;
                for (Index r = 0; r < sub * L; r += L) {
                    store_lane(dst + r, add_mod<kQubit>(load_lane<Lane>(src + r), c, modulus));
                }
            }
        }
        for (int v = 1; v < p; ++v) {
            const Lane e = load_lane<Lane>(step + (static_cast<Index>(j) * p + v) * L);
            int* dst = q + v * span * L;
            const int* src = dst - span * L;
            for (Index r = 0; r < span * L; r += L) {
                const Lane shifted = add_mod<kQubit>(load_lane<Lane>(src + r), e, modulus);
                store_lane(dst + r, add_mod<kQubit>(shifted, load_lane<Lane>(mu + r), modulus));
            }
        }
    }
}

void build_phases(int p, int k, int modulus, const Index* pow_p, const int* step, const int* cross,
                  int* q, int* mu, Index lanes) {
    if (lanes == kWidth) {
        if (p == 2) {
            build_phases_of<true, IntLanes>(p, k, modulus, pow_p, step, cross, q, mu);
        } else {
            build_phases_of<false, IntLanes>(p, k, modulus, pow_p, step, cross, q, mu);
        }
    } else if (p == 2) {
        build_phases_of<true, int>(p, k, modulus, pow_p, step, cross, q, mu);
    } else {
        build_phases_of<false, int>(p, k, modulus, pow_p, step, cross, q, mu);
    }
}

// out = conj(w^q) * amp per phase, L phases a point. Side by side (L =
// kWidth) with a table that fits in a vector, each lane's root is picked
// from the vector.
template <Index L>
void twist_lanes(const double* __restrict amp_re, const double* __restrict amp_im,
                 const int* __restrict q, const double* __restrict table_re,
                 const double* __restrict table_im, double* __restrict out_re,
                 double* __restrict out_im, Index points, Index table_size) {
    if constexpr (L == kWidth) {
        if (table_size <= kWidth) {
            using Picks = std::int64_t __attribute__((vector_size(8 * kWidth)));
            Vec roots_re{};
            Vec roots_im{};
            for (Index h = 0; h < table_size; ++h) {
                roots_re[h] = table_re[h];
                roots_im[h] = table_im[h];
            }
            for (Index pos = 0; pos < points; ++pos) {
                const Picks pick = __builtin_convertvector(load_lane<IntLanes>(q + pos * L), Picks);
                const Vec cr = __builtin_shuffle(roots_re, pick);
                const Vec ci = __builtin_shuffle(roots_im, pick);
                const double ar = amp_re[pos];
                const double ai = amp_im[pos];
                store(out_re + pos * L, cr * ar - ci * ai);
                store(out_im + pos * L, cr * ai + ci * ar);
            }
            return;
        }
    }
    for (Index pos = 0; pos < points; ++pos) {
        const double ar = amp_re[pos];
        const double ai = amp_im[pos];
        for (Index l = 0; l < L; ++l) {
            const Index i = pos * L + l;
            const double cr = table_re[q[i]];
            const double ci = table_im[q[i]];
            out_re[i] = cr * ar - ci * ai;
            out_im[i] = cr * ai + ci * ar;
        }
    }
}

void twist(const double* amp_re, const double* amp_im, const int* q, const double* table_re,
           const double* table_im, Index table_size, double* out_re, double* out_im, Index points,
           Index lanes) {
    if (lanes == kWidth) {
        twist_lanes<kWidth>(amp_re, amp_im, q, table_re, table_im, out_re, out_im, points,
                            table_size);
    } else {
        twist_lanes<1>(amp_re, amp_im, q, table_re, table_im, out_re, out_im, points, table_size);
    }
}

// The fidelities of kWidth runs side by side, each lane's into its own row
// of `points` entries of f, when kStore; tops[l] is lane l's largest, as
// `largest` gives it.
template <bool kStore>
void lane_fidelities_into(const double* re, const double* im, double norm, double* f,
                          Index points, double* tops) {
    Vec top = Vec{} - 1.0;
    for (Index pos = 0; pos < points; ++pos) {
        const Vec value = fidelity(load(re + pos * kWidth), load(im + pos * kWidth), norm);
        if constexpr (kStore) {
            for (int l = 0; l < kWidth; ++l) {
                f[l * points + pos] = value[l];
            }
        }
        top = value > top ? value : top;
    }
    for (int l = 0; l < kWidth; ++l) {
        tops[l] = top[l];
    }
}

void lane_fidelities(const double* re, const double* im, double norm, double* f, Index points,
                     double* tops) {
    if (f == nullptr) {
        lane_fidelities_into<false>(re, im, norm, f, points, tops);
    } else {
        lane_fidelities_into<true>(re, im, norm, f, points, tops);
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

// Four doubles whatever the set's width, so that the chains of quarter_bins
// are the same on every set.
using Quad = double __attribute__((vector_size(32), aligned(8), may_alias));

// The chains' sum, (0 + 1) + (2 + 3).
inline double chains_sum(Quad x) { return (x[0] + x[1]) + (x[2] + x[3]); }

// The real and imaginary parts of four interleaved complex entries at z.
inline void deinterleave(const double* z, Quad& re, Quad& im) {
    const Quad lo = *reinterpret_cast<const Quad*>(z);
    const Quad hi = *reinterpret_cast<const Quad*>(z + 4);
    re = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
    im = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
}

void quarter_bins(const double* z, const double* moduli, Index count, const double* tangents,
                  double* bins) {
    constexpr int kEdges = 7;
    Quad total{};
    Quad above[kEdges] = {};
    Index j = 0;
    for (; j + 4 <= count; j += 4) {
        Quad re;
        Quad im;
        deinterleave(z + 2 * j, re, im);
        const Quad m = *reinterpret_cast<const Quad*>(moduli + j);
        // x, -i x, -x or i x, whichever has a positive real part and an
        // imaginary part of at least 0: the parts' absolute values, swapped
        // in the second and fourth quadrants.
        const auto swap = (re <= 0.0 & im > 0.0) | (re >= 0.0 & im < 0.0);
        const Quad ar = re < 0.0 ? -re : re;
        const Quad ai = im < 0.0 ? -im : im;
        const Quad u = swap ? ai : ar;
        const Quad v = swap ? ar : ai;
        total += m;
        for (int e = 0; e < kEdges; ++e) {
            above[e] += v > u * tangents[e] ? m : Quad{};
        }
    }
    for (; j < count; ++j) {  // the same per chain, one entry at a time
        const double re = z[2 * j];
        const double im = z[2 * j + 1];
        const double m = moduli[j];
        const bool swap = (re <= 0.0 && im > 0.0) || (re >= 0.0 && im < 0.0);
        const double ar = re < 0.0 ? -re : re;
        const double ai = im < 0.0 ? -im : im;
        const double u = swap ? ai : ar;
        const double v = swap ? ar : ai;
        const auto chain = static_cast<int>(j & 3);
        total[chain] += m;
        for (int e = 0; e < kEdges; ++e) {
            above[e][chain] += v > u * tangents[e] ? m : 0.0;
        }
    }
    double below = chains_sum(total);
    for (int e = 0; e < kEdges; ++e) {
        const double sum = chains_sum(above[e]);
        bins[e] = below - sum;
        below = sum;
    }
    bins[kEdges] = below;
}

inline void store_quad(double* p, Quad v) { *reinterpret_cast<Quad*>(p) = v; }

// |x + y i| into out, as the square root of x * x + y * y: of doubles, or
// of four entries at once, each square root correctly rounded as the scalar
// one is. The intrinsic is always inlined: no copy of it is left for the
// linker to choose (see above); the compiler would not vectorise a loop of
// __builtin_sqrt, which may set errno. A Quad is never returned: without
// AVX, that would change the calling convention.
inline void store_modulus(double* out, Quad x, Quad y) {
    const Quad squares = x * x + y * y;
#if VELMAR_KERNEL_WIDTH >= 4
    store_quad(out, (Quad)_mm256_sqrt_pd((__m256d)squares));
#else
    for (int l = 0; l < 4; ++l) {
        out[l] = __builtin_sqrt(squares[l]);
    }
#endif
}
inline void store_modulus(double* out, double x, double y) { *out = __builtin_sqrt(x * x + y * y); }

void complex_moduli(const double* z, Index count, double* moduli) {
    Index j = 0;
    for (; j + 4 <= count; j += 4) {
        Quad re;
        Quad im;
        deinterleave(z + 2 * j, re, im);
        store_modulus(moduli + j, re, im);
    }
    for (; j < count; ++j) {
        store_modulus(moduli + j, z[2 * j], z[2 * j + 1]);
    }
}

// The moduli of a + conj(i^u) g, u = 0 ... 3, into out[u * stride]: the
// same sums and differences of parts on doubles and on vectors of them.
template <class T>
inline void store_pair_moduli(double* out, Index stride, T ar, T ai, T gr, T gi) {
    store_modulus(out, ar + gr, ai + gi);
    store_modulus(out + stride, ar + gi, ai - gr);
    store_modulus(out + 2 * stride, ar - gr, ai - gi);
    store_modulus(out + 3 * stride, ar - gi, ai + gr);
}

void qubit_pair_moduli(const double* pairs, Index count, double* moduli) {
    const double* a = pairs;
    const double* g = pairs + 2 * count;
    Index t = 0;
    for (; t + 4 <= count; t += 4) {
        Quad ar;
        Quad ai;
        Quad gr;
        Quad gi;
        deinterleave(a + 2 * t, ar, ai);
        deinterleave(g + 2 * t, gr, gi);
        store_pair_moduli(moduli + t, count, ar, ai, gr, gi);
    }
    for (; t < count; ++t) {
        store_pair_moduli(moduli + t, count, a[2 * t], a[2 * t + 1], g[2 * t], g[2 * t + 1]);
    }
}

}  // namespace

extern const SimdKernels kKernels;
const SimdKernels kKernels{kWidth,       walsh_hadamard, radix3_dft,      zp_dft,     quarter_fidelities,
                           build_phases, twist,          lane_fidelities, fidelities, largest,
                           quarter_bins, complex_moduli, qubit_pair_moduli};

}  // namespace velmar::detail::VELMAR_KERNEL_NAMESPACE
