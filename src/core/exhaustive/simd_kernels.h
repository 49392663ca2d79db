#pragma once

// The hot loops of the exhaustive searches, compiled once per instruction set
// (simd_kernel_bodies.h), for the set in use (ground/simd_target.h).

#include <cstdint>

#include "core/ground/simd_target.h"

namespace velmar::detail {

// Kernels marked "L lanes" take lanes = 1, or lanes = `lanes` of the set:
// that many runs side by side, entry pos * lanes + l holding lane l's value
// at point pos.
struct SimdKernels {
    // Doubles per vector: the runs a set evaluates side by side.
    std::int64_t lanes;
    // In place, y_l = sum_t (-1)^(l.t) x_t over 2^k = length points.
    void (*walsh_hadamard)(double* re, double* im, std::int64_t length);
    // In place, the DFT over Z_3^k of length / lanes = 3^k points, L lanes.
    void (*radix3_dft)(double* re, double* im, std::int64_t length, std::int64_t lanes);
    // In place, the DFT over Z_p^k of length / lanes = p^k points, L lanes,
    // for any p: a direct length-p DFT along each coordinate with the
    // twiddles e^(-2 pi i j / p), j < p, and scratch of p * lanes entries.
    void (*zp_dft)(double* re, double* im, std::int64_t length, std::int64_t lanes, int p,
                   const double* twiddle_re, const double* twiddle_im, double* tmp_re,
                   double* tmp_im);
    // From the 2^k values x_t in the first 2^k entries of re, im (t_0 the
    // fastest bit), the 4^k values y_(l + 2^k w) = sum_t x_t i^(-(2l + w).t)
    // for l, w in {0,1}^k, and f = |y * norm|^2 of each into f; re, im are
    // the transform's scratch of 4^k entries (the last coordinates' y are
    // never stored). Returns the largest f as `largest` would. These are the overlaps of
    // one quadratic part with every linear part 2l + w mod 4 at once: a
    // butterfly per coordinate with four outputs, about two complex additions
    // per output in all, where a Walsh-Hadamard transform per quarter digit
    // would take k/2 per output. With f null only the largest is kept: no
    // store of the 4^k fidelities, which outgrow the nearest cache.
    double (*quarter_fidelities)(double* re, double* im, int k, double norm, double* f);
    // The quadratic phase of each of the p^k points, modulo `modulus` (4 for
    // p = 2, p otherwise); see RunEvaluator. L lanes: step (k x p) and cross
    // (k x k) hold `lanes` coefficients an entry, one per lane. mu is scratch
    // of the size of q.
    void (*build_phases)(int p, int k, int modulus, const std::int64_t* pow_p, const int* step,
                         const int* cross, int* q, int* mu, std::int64_t lanes);
    // out = conj(w^q) * amp per point, w^q taken from the tables of
    // table_size entries; L lanes, amp one value a point for every lane.
    void (*twist)(const double* amp_re, const double* amp_im, const int* q,
                  const double* table_re, const double* table_im, std::int64_t table_size,
                  double* out_re, double* out_im, std::int64_t points, std::int64_t lanes);
    // The fidelities of `lanes` runs side by side over `points` points, as
    // fidelities gives each: lane l's go to f[l * points ...] unless f is
    // null, and its largest to tops[l].
    void (*lane_fidelities)(const double* re, const double* im, double norm, double* f,
                            std::int64_t points, double* tops);
    // f = (re * norm)^2 + (im * norm)^2 per entry; returns the largest f as
    // `largest` would. With f null only the largest is kept.
    double (*fidelities)(const double* re, const double* im, double norm, double* f,
                         std::int64_t count);
    // The largest of the values, -1 when there are none or all are NaN.
    double (*largest)(const double* f, std::int64_t count);
    // The phase tree's binned bound: the moduli of `count` entries z (real
    // and imaginary parts interleaved) summed by the bin of the entry's
    // argument once turned by quarter turns into [0, pi / 2), bins[b] for
    // those (u, v) with v > u tangents[e] for the edges e < b and no other
    // of the 7 rising tangents. Summed in four chains (entry j in chain j
    // mod 4, chains added (0 + 1) + (2 + 3)), each bin the difference of the
    // sums above its edges: the same doubles on every set.
    void (*quarter_bins)(const double* z, const double* moduli, std::int64_t count,
                         const double* tangents, double* bins);
    // moduli[j] = sqrt(re^2 + im^2) of the `count` entries z, real and
    // imaginary parts interleaved: the same doubles on every set, a square
    // root being correctly rounded.
    void (*complex_moduli)(const double* z, std::int64_t count, double* moduli);
    // The phase tree's pairs: for the 2 count entries z (interleaved), a =
    // z[t] and g = z[count + t], moduli[u * count + t] = |a + conj(i^u) g| for
    // the four quarter turns u, as complex_moduli gives each.
    void (*qubit_pair_moduli)(const double* z, std::int64_t count, double* moduli);
};

// The kernels of one set; the set must run on this processor.
const SimdKernels& simd_kernels_for(SimdTarget target);

// The kernels of the set in use.
const SimdKernels& simd_kernels();

}  // namespace velmar::detail
