#include "core/moves/stabilizer_sampler.h"

#include <cstdint>
#include <vector>

#include "core/moves/clifford.h"
#include "core/ground/phase_poly.h"
#include "core/moves/qudit_ops.h"
#include "core/ground/random_draws.h"

namespace velmar {
namespace {

// Norms at or below this are treated as a zero vector and left alone; the
// annealing chain normalises again and discards such a state.
constexpr double kZeroNorm = 1e-12;

}  // namespace

StateVector sample_random_stabilizer_state(int n_orig, int p_prime, int fixed_dimension,
                                           Mt19937_64& rng) {
    const int n = n_orig;
    const int p = p_prime;
    const int d = fixed_dimension >= 0 ? fixed_dimension : n;

    // The coefficient draws come first in the generator's stream.
    const PolyCoeffs coeffs = generate_random_coeffs(d, p, rng);

    // The first d unit vectors through the origin: the support is every index
    // whose digits d ... n-1 are zero.
    const std::vector<std::int64_t> offset(static_cast<std::size_t>(n), 0);
    std::vector<std::vector<std::int64_t>> basis(static_cast<std::size_t>(d),
                                                 std::vector<std::int64_t>(n, 0));
    for (int i = 0; i < d; ++i) {
        basis[i][i] = 1;
    }
    StateVector state = evaluate_coeffs_on_subspace(coeffs, n, p, offset, basis);

    if (fixed_dimension >= 0 && n >= 1) {
        // X and CX permute the basis states affinely, so the p^d unit-modulus
        // amplitudes move onto another affine subspace of the same dimension.
        // Without this, every state of a fixed dimension would share one
        // support.
        const int steps = 2 * n * n;
        for (int step = 0; step < steps; ++step) {
            // For n = 1 there is no pair for CX, but the kind is still drawn
            // (one output) so that the stream does not depend on n.
            const auto kind = uniform_int(rng, 0, n == 1 ? 0 : 1);
            if (kind == 0 || n == 1) {
                const auto q = static_cast<int>(uniform_int(rng, 0, n - 1));
                state = apply_X(state, q, n, p);
            } else {
                const auto [c, t] = distinct_pair(rng, n);
                state = apply_clifford_CX(state, c, t, n, p);
            }
        }
    }

    const double norm = state_norm(state);
    if (norm > kZeroNorm) {
        divide_by_norm(state, norm);
    }
    return state;
}

RandomStateGenerator make_random_state_generator(int n_orig, int p_prime, int fixed_dimension) {
    // Holds the three settings by value and nothing else, so that copies can
    // be called from several chains at once, each with its own generator.
    return [n_orig, p_prime, fixed_dimension](Mt19937_64& rng) {
        return sample_random_stabilizer_state(n_orig, p_prime, fixed_dimension, rng);
    };
}

}  // namespace velmar
