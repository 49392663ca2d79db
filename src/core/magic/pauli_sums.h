#pragma once

// The Pauli spectrum of a pure state, |<psi|Z^z X^x|psi>|^2 for the d^(2n)
// pairs (x, z), summed as the stabilizer Renyi entropies and the nullity
// need: per shift x one vector v(j) = conj(psi(j)) psi(j + x) (digits added
// mod d) and one Z_d^n Fourier transform of it, which gives the expectation
// of Z^-z X^-x at every z at once.

#include <cstdint>
#include <stop_token>
#include <vector>

#include "core/ground/api.h"
#include "core/ground/state_vector.h"
#include "core/magic/shift_blocks.h"

namespace velmar {

struct PauliSumsOptions {
    // The power alpha of e = |<P>|^2 summed, 0 for none.
    int alpha = 2;
    // Whether sum e log e (natural log, 0 log 0 = 0) is taken, a logarithm per entry.
    bool shannon = false;
    // Whether the extremes are kept: the largest e but the identity's, and
    // the count of e >= 1 - unit_tolerance, as |<P>| = 1.
    bool extremes = true;
    double unit_tolerance = 1e-9;
    // With bins > 0, the counts of e in [b / bins, (b + 1) / bins), e = 1 in the last.
    int histogram_bins = 0;
    // When not null, e / d^n for (x, z) goes to spectrum[(x - x0) * d^n + z]
    // for the shifts x of the range, x0 its first: the caller's
    // (last - first) * shifts_per_block * d^n entries.
    double* spectrum = nullptr;
    int threads = 0;  // 0: every hardware thread
    std::stop_token stop;
};

// What one block of shifts sums, over its shifts in increasing order; within
// a transform, the entries z are summed into kSumLanes sums by z mod
// kSumLanes, added in the lanes' order at the end of the shift, so that the
// compiler can keep the lanes in vectors. Fixed, like the blocks, by n and d.
inline constexpr int kSumLanes = 8;

struct PauliBlockSums {
    double power = 0.0;    // sum e^alpha
    double shannon = 0.0;  // sum e log e
    // Largest e but the identity's (x = z = 0), 0 when there is none.
    double largest = 0.0;
    std::int64_t unit = 0;  // entries counted as |<P>| = 1
    // Smallest e counted as 1, and largest e not counted (2 and -1 when
    // there is none): how far the tolerance is from deciding.
    double smallest_unit = 2.0;
    double largest_below = -1.0;
    std::vector<std::int64_t> histogram;
};

struct PauliSums {
    std::vector<PauliBlockSums> blocks;  // those of [first, last), in order
    bool stopped = false;                // stop requested before every block was done
};

// The blocks [first, last) of the shifts of `state`, normalised first (its
// norm must be positive and finite). Throws std::invalid_argument with
// magic_argument_error's or block_range_error's sentence, or for a state
// that is not finite or has norm zero.
VELMAR_API PauliSums pauli_sums(const StateVector& state, int n, int d, std::int64_t first,
                                std::int64_t last, const PauliSumsOptions& options = {});

namespace detail {

// The state divided by its norm; std::invalid_argument for a state with a
// NaN or infinite amplitude or of norm zero.
StateVector normalised_target(const StateVector& state);

}  // namespace detail
}  // namespace velmar
