/*
 * Sums functions of the squared magnitudes e(x, z) that a state's shifted products have after a
 * transform over z. pauli_sums normalises the state once and hands out blocks of shifts x to
 * threads; for each shift transform_shift leaves e in the thread's workspace, and sum_shift then
 * adds it to the record of the block. Threads share only the read-only state and write to separate
 * records, workspaces and spectrum rows. The records are returned per block, not merged.
 */
#include "core/magic/pauli_sums.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/exhaustive/zp_transform.h"

namespace velmar {

namespace detail {

StateVector normalised_target(const StateVector& state) {
    if (!all_finite(state)) {
        throw std::invalid_argument("target must hold finite amplitudes only.");
    }
    // Finite amplitudes can still have an unusable norm: the square of 1e200 overflows to infinity
    // and that of 1e-200 underflows to 0. An empty state has norm 0 and is refused too.
    const double norm = state_norm(state);
    if (!(norm > 0.0) || !std::isfinite(norm)) {
        throw std::invalid_argument("target must have a positive finite norm.");
    }
    StateVector normalised = state;
    divide_by_norm(normalised, norm);
    return normalised;
}

namespace {

// e^alpha by repeated squaring: alpha is small, and std::pow costs far more.
inline double integer_power(double e, int alpha) {
    double result = 1.0;
    // For alpha = 5, binary 101, the result takes in e, skips e^2 and takes in e^4.
    for (int a = alpha; a > 0; a >>= 1) {
        if (a & 1) {
            result *= e;
        }
        e *= e;
    }
    return result;
}

// A thread's vectors and transform, reused for every shift it takes.
struct Workspace {
    // Nothing needs clearing between shifts: transform_shift overwrites both vectors in full and
    // sets the digit map anew when d is not 2.
    Workspace(int n, int d, std::int64_t points)
        : re(static_cast<std::size_t>(points)), im(static_cast<std::size_t>(points)),
          shifted(n, d), transform(d, points) {}
    std::vector<double> re;
    std::vector<double> im;
    DigitMap shifted;
    ZpTransform transform;
};

// The target's real and imaginary parts apart, as the transform holds them.
struct SplitState {
    explicit SplitState(const StateVector& psi) : re(psi.size()), im(psi.size()) {
        for (std::size_t j = 0; j < psi.size(); ++j) {
            re[j] = psi[j].real();
            im[j] = psi[j].imag();
        }
    }
    std::vector<double> re;
    std::vector<double> im;
};

// v(j) = conj(psi(j)) psi(j + x), then its transform; then e = |.|^2 in re.
void transform_shift(const SplitState& psi, int d, std::int64_t x, Workspace& w) {
    const std::int64_t points = static_cast<std::int64_t>(psi.re.size());
    // __restrict promises that the workspace overlaps neither itself nor the state, which lets the
    // loops below be vectorised.
    double* __restrict vr = w.re.data();
    double* __restrict vi = w.im.data();
    const double* ar = psi.re.data();
    const double* ai = psi.im.data();
    if (d == 2) {
        // j + x is j XOR x: no tables.
        for (std::int64_t j = 0; j < points; ++j) {
            // Digits add modulo 2 without a carry: j = 5 (101) and x = 3 (011) give 6 (110).
            const std::int64_t k = j ^ x;
            vr[j] = ar[j] * ar[k] + ai[j] * ai[k];
            vi[j] = ar[j] * ai[k] - ai[j] * ar[k];
        }
    } else {
        // For other d too the digits add without a carry: with d = 3, j = 5 (12) and x = 4 (11)
        // give 6 (20), not 9.
        w.shifted.set(x, 1);
        const std::int64_t low = w.shifted.low_size();
        std::int64_t j = 0;
        for (std::int64_t h = 0; h < w.shifted.high_size(); ++h) {
            for (std::int64_t l = 0; l < low; ++l, ++j) {
                const std::int64_t k = w.shifted(h, l);
                vr[j] = ar[j] * ar[k] + ai[j] * ai[k];
                vi[j] = ar[j] * ai[k] - ai[j] * ar[k];
            }
        }
    }
    w.transform(vr, vi);
    // Only re is turned into e; im keeps transform values that sum_shift does not read.
    for (std::int64_t z = 0; z < points; ++z) {
        vr[z] = vr[z] * vr[z] + vi[z] * vi[z];
    }
}

// sum f(e_z) by lanes z mod kSumLanes, the lanes added in order.
template <typename F>
double lane_sum(const double* e, std::int64_t points, F f) {
    // Fixing the lane of each entry fixes the order of the additions, and with it the rounding.
    // With 4 lanes, for example, lane 0 would add entries 0, 4, 8 and so on.
    double lanes[kSumLanes] = {};
    std::int64_t z = 0;
    for (; z + kSumLanes <= points; z += kSumLanes) {
        for (int l = 0; l < kSumLanes; ++l) {
            lanes[l] += f(e[z + l]);
        }
    }
    // z starts at a multiple of kSumLanes with fewer than kSumLanes entries left, so l stays in
    // range and still equals z mod kSumLanes.
    for (int l = 0; z < points; ++z, ++l) {
        lanes[l] += f(e[z]);
    }
    double sum = 0.0;
    for (double lane : lanes) {
        sum += lane;
    }
    return sum;
}

// Expects e in w.re, so transform_shift must have run for the same x. `row_index` counts from the
// first requested shift, while x itself is needed to recognise the zero shift.
void sum_shift(std::int64_t x, std::int64_t row_index, const Workspace& w, std::int64_t points,
               const PauliSumsOptions& options, PauliBlockSums& sums) {
    const double* e = w.re.data();
    const int alpha = options.alpha;
    // The common square avoids the bit loop for every entry; alpha = 0 asks for no power sum.
    if (alpha == 2) {
        sums.power += lane_sum(e, points, [](double v) { return v * v; });
    } else if (alpha > 0) {
        sums.power += lane_sum(e, points, [alpha](double v) { return integer_power(v, alpha); });
    }
    if (options.shannon) {
        // 0 log 0 counts as 0; computed directly it would be NaN.
        sums.shannon += lane_sum(e, points, [](double v) { return v > 0.0 ? v * std::log(v) : 0.0; });
    }
    if (options.extremes) {
        const double unit = 1.0 - options.unit_tolerance;
        // At x = 0 the product is |psi(j)|^2, whose entry z = 0 is 1 for every normalised state
        // and would always win; it is left out here but still counted among the unit entries
        // below.
        for (std::int64_t z = x == 0 ? 1 : 0; z < points; ++z) {
            sums.largest = std::max(sums.largest, e[z]);
        }
        for (std::int64_t z = 0; z < points; ++z) {
            // smallest_unit and largest_below enclose the threshold, so the gap between them shows
            // how much the count depends on the tolerance.
            if (e[z] >= unit) {
                ++sums.unit;
                sums.smallest_unit = std::min(sums.smallest_unit, e[z]);
            } else {
                sums.largest_below = std::max(sums.largest_below, e[z]);
            }
        }
    }
    if (options.histogram_bins > 0) {
        const double bins = options.histogram_bins;
        for (std::int64_t z = 0; z < points; ++z) {
            // With 10 bins 0.37 falls in bin 3, while 1.0 gives 10 and is clamped to the last bin,
            // 9.
            const auto bin = static_cast<std::int64_t>(e[z] * bins);
            ++sums.histogram[static_cast<std::size_t>(
                std::min<std::int64_t>(options.histogram_bins - 1, std::max<std::int64_t>(0, bin)))];
        }
    }
    if (options.spectrum != nullptr) {
        // The buffer must hold `points` values for every shift of the requested range.
        double* row = options.spectrum + row_index * points;
        const double scale = 1.0 / static_cast<double>(points);
        for (std::int64_t z = 0; z < points; ++z) {
            row[z] = e[z] * scale;
        }
    }
}

}  // namespace
}  // namespace detail

PauliSums pauli_sums(const StateVector& state, int n, int d, std::int64_t first, std::int64_t last,
                     const PauliSumsOptions& options) {
    if (const char* error = magic_argument_error(state.size(), n, d)) {
        throw std::invalid_argument(error);
    }
    const ShiftBlocks blocks = shift_blocks(n, d);
    if (const char* error = block_range_error(blocks, first, last)) {
        throw std::invalid_argument(error);
    }
    // The negated comparisons also refuse NaN. A tolerance of 1 would put the threshold at 0 and
    // count every entry as unit.
    if (options.alpha < 0 || options.histogram_bins < 0 || !(options.unit_tolerance >= 0.0) ||
        !(options.unit_tolerance < 1.0)) {
        throw std::invalid_argument("alpha, the histogram's bins and the tolerance are out of range.");
    }
    const detail::SplitState psi(detail::normalised_target(state));
    PauliSums out;
    out.blocks.resize(static_cast<std::size_t>(last - first));
    for (PauliBlockSums& b : out.blocks) {
        // sum_shift indexes the histogram without growing it, so it gets its size here.
        b.histogram.assign(static_cast<std::size_t>(options.histogram_bins), 0);
    }
    std::vector<std::unique_ptr<detail::Workspace>> workspaces(
        static_cast<std::size_t>(detail::block_threads(options.threads, last - first)));
    detail::for_each_block(first, last, options.threads, options.stop,
                           [&](std::int64_t block, int slot) {
        auto& w = workspaces[static_cast<std::size_t>(slot)];
        // Built on a slot's first block and kept for its later ones; a slot that gets no block
        // allocates nothing.
        if (!w) {
            w = std::make_unique<detail::Workspace>(n, d, blocks.points);
        }
        PauliBlockSums& sums = out.blocks[static_cast<std::size_t>(block - first)];
        const std::int64_t start = block * blocks.shifts_per_block;
        for (std::int64_t x = start; x < start + blocks.shifts_per_block; ++x) {
            // Leaving here keeps the partial sums of this block in its record, so records are
            // complete for certain only when `stopped` is false.
            if (options.stop.stop_requested()) {
                return;
            }
            detail::transform_shift(psi, d, x, *w);
            detail::sum_shift(x, x - first * blocks.shifts_per_block, *w, blocks.points, options, sums);
        }
    });
    // Read after the loop, so a request that arrives once the last block is done also sets it.
    out.stopped = options.stop.stop_requested();
    return out;
}

}  // namespace velmar
