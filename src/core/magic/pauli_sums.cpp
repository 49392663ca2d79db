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
    Workspace(int n, int d, std::int64_t points)
        : re(static_cast<std::size_t>(points)), im(static_cast<std::size_t>(points)),
          shifted(n, d), transform(d, points) {}
    std::vector<double> re;
    std::vector<double> im;
    DigitMap shifted;
    ZpTransform transform;
};

// v(j) = conj(psi(j)) psi(j + x), then its transform.
void transform_shift(const StateVector& psi, std::int64_t x, Workspace& w) {
    w.shifted.set(x, 1);
    const std::int64_t low = w.shifted.low_size();
    std::int64_t j = 0;
    for (std::int64_t h = 0; h < w.shifted.high_size(); ++h) {
        for (std::int64_t l = 0; l < low; ++l, ++j) {
            const Complex a = psi[static_cast<std::size_t>(j)];
            const Complex b = psi[static_cast<std::size_t>(w.shifted(h, l))];
            w.re[static_cast<std::size_t>(j)] = a.real() * b.real() + a.imag() * b.imag();
            w.im[static_cast<std::size_t>(j)] = a.real() * b.imag() - a.imag() * b.real();
        }
    }
    w.transform(w.re.data(), w.im.data());
}

void sum_shift(std::int64_t x, std::int64_t row_index, const Workspace& w, std::int64_t points,
               const PauliSumsOptions& options, PauliBlockSums& sums) {
    const double unit = 1.0 - options.unit_tolerance;
    const double bins = options.histogram_bins;
    double* row = options.spectrum == nullptr ? nullptr : options.spectrum + row_index * points;
    const double scale = 1.0 / static_cast<double>(points);
    for (std::int64_t z = 0; z < points; ++z) {
        const double r = w.re[static_cast<std::size_t>(z)];
        const double i = w.im[static_cast<std::size_t>(z)];
        const double e = r * r + i * i;
        if (options.alpha > 0) {
            sums.power += integer_power(e, options.alpha);
        }
        if (options.shannon && e > 0.0) {
            sums.shannon += e * std::log(e);
        }
        if ((x != 0 || z != 0) && e > sums.largest) {
            sums.largest = e;
        }
        if (e >= unit) {
            ++sums.unit;
            sums.smallest_unit = std::min(sums.smallest_unit, e);
        } else {
            sums.largest_below = std::max(sums.largest_below, e);
        }
        if (options.histogram_bins > 0) {
            const auto bin = static_cast<std::int64_t>(e * bins);
            ++sums.histogram[static_cast<std::size_t>(
                std::min<std::int64_t>(options.histogram_bins - 1, std::max<std::int64_t>(0, bin)))];
        }
        if (row != nullptr) {
            row[z] = e * scale;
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
    if (options.alpha < 0 || options.histogram_bins < 0 || !(options.unit_tolerance >= 0.0) ||
        !(options.unit_tolerance < 1.0)) {
        throw std::invalid_argument("alpha, the histogram's bins and the tolerance are out of range.");
    }
    const StateVector psi = detail::normalised_target(state);
    PauliSums out;
    out.blocks.resize(static_cast<std::size_t>(last - first));
    for (PauliBlockSums& b : out.blocks) {
        b.histogram.assign(static_cast<std::size_t>(options.histogram_bins), 0);
    }
    std::vector<std::unique_ptr<detail::Workspace>> workspaces(
        static_cast<std::size_t>(detail::block_threads(options.threads, last - first)));
    detail::for_each_block(blocks, first, last, options.threads, options.stop,
                           [&](std::int64_t block, int slot) {
        auto& w = workspaces[static_cast<std::size_t>(slot)];
        if (!w) {
            w = std::make_unique<detail::Workspace>(n, d, blocks.points);
        }
        PauliBlockSums& sums = out.blocks[static_cast<std::size_t>(block - first)];
        const std::int64_t start = block * blocks.shifts_per_block;
        for (std::int64_t x = start; x < start + blocks.shifts_per_block; ++x) {
            if (options.stop.stop_requested()) {
                return;
            }
            detail::transform_shift(psi, x, *w);
            detail::sum_shift(x, x - first * blocks.shifts_per_block, *w, blocks.points, options, sums);
        }
    });
    out.stopped = options.stop.stop_requested();
    return out;
}

}  // namespace velmar
