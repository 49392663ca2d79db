/*
 * Computes the discrete Wigner function one point q at a time and sums its values, their
 * magnitudes and its negative part per block. Both entry points check their input, then hand
 * sum_blocks a function that reads one entry of the normalised density matrix. For each q,
 * sum_blocks fills a vector from that function, transforms it in place and reads the values off
 * the real parts. Threads share no mutable state: each has its own workspace, and each block its
 * own sums.
 */
#include "core/magic/wigner_sums.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/exhaustive/zp_transform.h"
#include "core/magic/pauli_sums.h"

namespace velmar {
namespace {

struct Workspace {
    Workspace(int n, int d, std::int64_t points)
        : re(static_cast<std::size_t>(points)), im(static_cast<std::size_t>(points)), plus(n, d),
          minus(n, d), momentum(n, d), transform(d, points) {
        // The transform gives sum_s w^(-l.s) g(s) at l; W(q, p) is the
        // entry l = -2p, that is p = l (d - 1) / 2 digit by digit.
        momentum.set(0, (d - 1) / 2);
    }
    std::vector<double> re;
    std::vector<double> im;
    detail::DigitMap plus;
    detail::DigitMap minus;
    detail::DigitMap momentum;
    detail::ZpTransform transform;
};

// The order matters: shift_blocks expects n and d that magic_argument_error has accepted.
void check_arguments(std::size_t size, int n, int d, std::int64_t first, std::int64_t last) {
    if (const char* error = magic_argument_error(size, n, d)) {
        throw std::invalid_argument(error);
    }
    if (d == 2) {
        throw std::invalid_argument("d must be an odd prime: the Wigner function is Gross's, of odd dimensions.");
    }
    if (const char* error = block_range_error(shift_blocks(n, d), first, last)) {
        throw std::invalid_argument(error);
    }
}

// Every block of [first, last), with entry(a, b) = <a|rho|b>.
template <typename Entry>
WignerSums sum_blocks(int n, int d, std::int64_t first, std::int64_t last,
                      const WignerOptions& options, const Entry& entry) {
    const ShiftBlocks blocks = shift_blocks(n, d);
    const std::int64_t points = blocks.points;
    const double scale = 1.0 / static_cast<double>(points);
    WignerSums out;
    out.blocks.resize(static_cast<std::size_t>(last - first));
    // Sized by the same block_threads call that for_each_block makes, so every slot has an entry.
    // A workspace is built when its thread takes a first block.
    std::vector<std::unique_ptr<Workspace>> workspaces(
        static_cast<std::size_t>(detail::block_threads(options.threads, last - first)));
    detail::for_each_block(first, last, options.threads, options.stop,
                           [&](std::int64_t block, int slot) {
        auto& w = workspaces[static_cast<std::size_t>(slot)];
        if (!w) {
            w = std::make_unique<Workspace>(n, d, points);
        }
        WignerBlockSums& sums = out.blocks[static_cast<std::size_t>(block - first)];
        const std::int64_t start = block * blocks.shifts_per_block;
        for (std::int64_t q = start; q < start + blocks.shifts_per_block; ++q) {
            if (options.stop.stop_requested()) {
                // Leaves this block's sums partial; the caller learns of it through out.stopped.
                return;
            }
            // plus maps s to q + s and minus maps it to q - s. For d = 3, n = 1, q = 1, s = 0, 1,
            // 2 gives 1, 2, 0 and 1, 0, 2.
            w->plus.set(q, 1);
            w->minus.set(q, d - 1);
            const std::int64_t low = w->plus.low_size();
            std::int64_t s = 0;
            for (std::int64_t h = 0; h < w->plus.high_size(); ++h) {
                for (std::int64_t l = 0; l < low; ++l, ++s) {
                    const Complex g = entry(w->minus(h, l), w->plus(h, l));
                    w->re[static_cast<std::size_t>(s)] = g.real();
                    w->im[static_cast<std::size_t>(s)] = g.imag();
                }
            }
            w->transform(w->re.data(), w->im.data());
            double* row = options.wigner == nullptr ? nullptr : options.wigner + (q - first * blocks.shifts_per_block) * points;
            s = 0;
            for (std::int64_t h = 0; h < w->momentum.high_size(); ++h) {
                for (std::int64_t l = 0; l < low; ++l, ++s) {
                    // For a Hermitian rho, g(-s) is the conjugate of g(s), so the transform is
                    // real and the imaginary parts hold only rounding.
                    const double value = w->re[static_cast<std::size_t>(s)] * scale;
                    sums.total += value;
                    sums.absolute += std::abs(value);
                    if (value < 0.0) {
                        // Subtracting keeps the sum positive: values 0.5 and -0.25 give negative
                        // 0.25, absolute 0.75 and total 0.25.
                        sums.negative -= value;
                    }
                    if (row != nullptr) {
                        // The transform leaves the values in order of l, so each is moved to its p
                        // here.
                        row[w->momentum(h, l)] = value;
                    }
                }
            }
        }
    });
    out.stopped = options.stop.stop_requested();
    return out;
}

}  // namespace

WignerSums wigner_sums(const StateVector& state, int n, int d, std::int64_t first,
                       std::int64_t last, const WignerOptions& options) {
    check_arguments(state.size(), n, d, first, last);
    const StateVector psi = detail::normalised_target(state);
    return sum_blocks(n, d, first, last, options, [&psi](std::int64_t a, std::int64_t b) {
        return multiply(psi[static_cast<std::size_t>(a)], std::conj(psi[static_cast<std::size_t>(b)]));
    });
}

WignerSums wigner_sums_of_density(const std::vector<Complex>& rho, int n, int d,
                                  std::int64_t first, std::int64_t last,
                                  const WignerOptions& options) {
    // A negative n or an overflowing d^n becomes size 0, and check_arguments then throws the
    // fitting sentence, so side holds a value below.
    const std::optional<std::int64_t> side =
        n >= 0 ? checked_power<std::int64_t>(d, n) : std::optional<std::int64_t>(0);
    check_arguments(static_cast<std::size_t>(side.value_or(0)), n, d, first, last);
    const auto points = static_cast<std::size_t>(*side);
    if (rho.size() != points * points) {
        throw std::invalid_argument("rho must have d**n x d**n entries.");
    }
    // Must precede the Hermitian test, where a NaN difference would compare false and pass.
    if (!all_finite(rho)) {
        throw std::invalid_argument("rho must hold finite entries only.");
    }
    double trace = 0.0;
    for (std::size_t a = 0; a < points; ++a) {
        trace += rho[a * points + a].real();
    }
    // Finite entries can still add up to infinity, hence the second test.
    if (!(trace > 0.0) || !std::isfinite(trace)) {
        throw std::invalid_argument("rho must have a positive trace.");
    }
    for (std::size_t a = 0; a < points; ++a) {
        // Including b = a bounds the diagonal's imaginary parts too, since there the difference is
        // twice that part.
        for (std::size_t b = 0; b <= a; ++b) {
            if (std::abs(rho[a * points + b] - std::conj(rho[b * points + a])) > 1e-9 * trace) {
                throw std::invalid_argument("rho must be Hermitian.");
            }
        }
    }
    const double inverse = 1.0 / trace;
    return sum_blocks(n, d, first, last, options, [&](std::int64_t a, std::int64_t b) {
        // Scaled as it is read, which spares a second d^n x d^n matrix.
        return rho[static_cast<std::size_t>(a) * points + static_cast<std::size_t>(b)] * inverse;
    });
}

}  // namespace velmar
