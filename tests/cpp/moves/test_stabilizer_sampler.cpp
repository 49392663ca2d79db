/*
 * Tests the random stabilizer state sampler in two ways: by the shape of its output and by
 * replaying its random draws. The replay seeds a twin generator equally, rebuilds the state from
 * generate_random_coeffs, evaluate_coeffs_on_subspace, apply_X and apply_clifford_CX, and then
 * requires both the state and the generator position to match. Since the position is compared too,
 * an extra, missing or reordered draw in the sampler breaks these tests even if the states stay
 * valid. The last test checks that the generator object agrees with the direct call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/moves/clifford.h"
#include "core/ground/mt19937_64.h"
#include "core/ground/phase_poly.h"
#include "core/moves/qudit_ops.h"
#include "core/ground/random_draws.h"
#include "core/moves/stabilizer_sampler.h"
#include "state_helpers.h"

namespace velmar {
namespace {

using namespace velmar::testing;

// Digits come out most significant first, matching the qudit order, so they are filled from the
// back: index 7 with n = 2, p = 3 gives (2, 1). The index must lie below p^n, or its higher digits
// are lost.
std::vector<int> digits_of(std::int64_t index, int n, int p) {
    std::vector<int> digits(n);
    for (int k = n - 1; k >= 0; --k) {
        digits[k] = static_cast<int>(index % p);
        index /= p;
    }
    return digits;
}

// A value of f from 0 to n fixes the dimension of the support; -1 asks for no fixed dimension, and
// the support is then the whole space.
struct Case {
    int n, p, f;
};

std::string describe(const Case& c, std::uint64_t seed) {
    return "n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) + " f=" + std::to_string(c.f) +
           " seed=" + std::to_string(seed);
}

// Dimension 0 (a single basis state) up to the whole space, with and
// without a fixed dimension.
const Case kCases[] = {{1, 2, 0}, {1, 3, 1}, {2, 2, 1}, {3, 2, 2}, {3, 2, 3}, {4, 2, 2},
                       {2, 3, 0}, {2, 3, 1}, {3, 3, 1}, {3, 3, 2}, {2, 5, 1}, {2, 3, -1},
                       {4, 2, -1}, {2, 5, -1}};

TEST(SamplerStates, NormalisedWithAnAffineSupportOfTheRequestedDimension) {
    for (const Case& c : kCases) {
        const int d = c.f >= 0 ? c.f : c.n;
        const std::int64_t length = ipow(c.p, c.n);
        // The p^d nonzero amplitudes share one modulus, and their squares add up to 1, so each is
        // p^(-d/2). For p = 3, d = 2 that is 1/3 on nine points.
        const double modulus = std::pow(static_cast<double>(c.p), -0.5 * d);
        // Gathered over all seeds, since a single scramble may well map the support onto itself.
        bool support_moved = false;
        for (std::uint64_t seed = 0; seed < 8; ++seed) {
            SCOPED_TRACE(describe(c, seed));
            Mt19937_64 rng(seed);
            const StateVector state = sample_random_stabilizer_state(c.n, c.p, c.f, rng);
            ASSERT_EQ(static_cast<std::int64_t>(state.size()), length);
            EXPECT_NEAR(state_norm(state), 1.0, 1e-12);

            std::vector<std::vector<int>> support;
            for (std::int64_t j = 0; j < length; ++j) {
                // An exact test for zero works because the scrambling steps only move amplitudes
                // about, so points off the support never pick up rounding residue.
                if (state[j] == Complex(0.0, 0.0)) continue;
                EXPECT_NEAR(std::abs(state[j]), modulus, 1e-12) << "j=" << j;
                support.push_back(digits_of(j, c.n, c.p));
                // Before scrambling the support is the points whose digits
                // d ... n-1 are zero.
                for (int k = d; k < c.n; ++k) support_moved |= support.back()[k] != 0;
            }
            ASSERT_EQ(static_cast<std::int64_t>(support.size()), ipow(c.p, d));

            // A translate of a subspace: x + y - z stays in the support.
            const std::set<std::vector<int>> members(support.begin(), support.end());
            for (const auto& x : support) {
                for (const auto& y : support) {
                    for (const auto& z : support) {
                        std::vector<int> w(c.n);
                        // The remainder in C++ keeps the sign of the dividend, hence the second
                        // reduction: with p = 3, 0 + 0 - 2 gives -2, then 1.
                        for (int k = 0; k < c.n; ++k) w[k] = ((x[k] + y[k] - z[k]) % c.p + c.p) % c.p;
                        ASSERT_TRUE(members.count(w)) << "support is not an affine subspace";
                    }
                }
            }
        }
        // With one qudit the two X steps always shift by 2, which is no move
        // for p = 2; with two or more qudits the steps are random.
        if (c.f >= 0 && d < c.n && c.n >= 2) {
            EXPECT_TRUE(support_moved) << "scrambling never moved the support, n=" << c.n
                                       << " p=" << c.p << " f=" << c.f;
        }
    }
}

TEST(SamplerStates, WithoutFixedDimensionOnlyTheCoefficientsAreDrawn) {
    for (const Case& c : {Case{1, 2, -1}, Case{3, 2, -1}, Case{2, 3, -1}, Case{2, 5, -1}}) {
        for (std::uint64_t seed = 0; seed < 5; ++seed) {
            Mt19937_64 rng(seed), twin(seed);
            const StateVector state = sample_random_stabilizer_state(c.n, c.p, c.f, rng);
            const PolyCoeffs coeffs = generate_random_coeffs(c.n, c.p, twin);
            // Drawing the coefficients alone brings the twin to the same position, which shows
            // that no scrambling step was drawn.
            EXPECT_TRUE(rng == twin) << describe(c, seed);

            // The unscrambled state is the polynomial on the whole space.
            std::vector<std::vector<std::int64_t>> basis(c.n, std::vector<std::int64_t>(c.n, 0));
            for (int i = 0; i < c.n; ++i) basis[i][i] = 1;
            const std::vector<std::int64_t> offset(c.n, 0);
            const StateVector raw = evaluate_coeffs_on_subspace(coeffs, c.n, c.p, offset, basis);
            // Multiplying by sqrt(p^n) undoes the normalisation, so the state can be compared with
            // the raw polynomial values; the extra rounding is why a tolerance is used.
            const double scale = std::sqrt(static_cast<double>(ipow(c.p, c.n)));
            for (std::size_t j = 0; j < state.size(); ++j) {
                EXPECT_LT(std::abs(state[j] * scale - raw[j]), 1e-13) << describe(c, seed) << " j=" << j;
            }
        }
    }
}

// With one qudit the scrambling is two X steps, each drawing the kind (always
// 0) and the qudit (always 0): every amplitude moves from k to k + 2 mod p.
TEST(SamplerStates, OneQuditScrambleShiftsByTwo) {
    for (int p : {2, 3, 5}) {
        for (int f : {0, 1}) {
            for (std::uint64_t seed = 0; seed < 5; ++seed) {
                Mt19937_64 rng(seed), twin(seed);
                const StateVector state = sample_random_stabilizer_state(1, p, f, rng);

                const PolyCoeffs coeffs = generate_random_coeffs(f, p, twin);
                // For f = 0 the basis is empty and only the offset point 0 is filled, so the shift
                // takes it to 2 mod p: index 0 for p = 2, index 2 for p = 3.
                std::vector<std::vector<std::int64_t>> basis(f, std::vector<std::int64_t>{1});
                const StateVector raw = evaluate_coeffs_on_subspace(coeffs, 1, p, std::vector<std::int64_t>{0}, basis);
                StateVector expected(p);
                for (int k = 0; k < p; ++k) expected[(k + 2) % p] = raw[k];
                // Normalising comes after the move, as the comparison is bit for bit and the
                // rounding of the norm can depend on the order in which the amplitudes are summed.
                divide_by_norm(expected, state_norm(expected));
                // Two steps with two draws each: a range holding a single value still uses up one
                // output.
                for (int draw = 0; draw < 4; ++draw) twin();

                EXPECT_EQ(state, expected) << "p=" << p << " f=" << f << " seed=" << seed;
                EXPECT_TRUE(rng == twin) << "p=" << p << " f=" << f << " seed=" << seed;
            }
        }
    }
}

// The stream is consumed as: the coefficients, then 2 n^2 scrambling steps
// of kind, then one qudit for X or control and target for CX.
TEST(SamplerStates, ScramblingFollowsTheDraws) {
    for (const Case& c : {Case{3, 3, 1}, Case{3, 2, 2}, Case{2, 5, 1}}) {
        for (std::uint64_t seed = 0; seed < 4; ++seed) {
            Mt19937_64 rng(seed), twin(seed);
            const StateVector state = sample_random_stabilizer_state(c.n, c.p, c.f, rng);

            const PolyCoeffs coeffs = generate_random_coeffs(c.f, c.p, twin);
            std::vector<std::vector<std::int64_t>> basis(c.f, std::vector<std::int64_t>(c.n, 0));
            // The first f unit vectors span the starting support, so the digits f ... n-1 are zero
            // until the scrambling mixes them.
            for (int i = 0; i < c.f; ++i) basis[i][i] = 1;
            StateVector expected =
                evaluate_coeffs_on_subspace(coeffs, c.n, c.p, std::vector<std::int64_t>(c.n, 0), basis);
            for (int step = 0; step < 2 * c.n * c.n; ++step) {
                if (uniform_int(twin, 0, 1) == 0) {
                    expected = apply_X(expected, static_cast<int>(uniform_int(twin, 0, c.n - 1)), c.n, c.p);
                } else {
                    // Control and target are drawn in separate statements to fix their order in
                    // the stream. A target equal to the control is drawn again and each retry uses
                    // the stream, so n must be at least 2 or the loop would not end.
                    const auto control = static_cast<int>(uniform_int(twin, 0, c.n - 1));
                    auto target = static_cast<int>(uniform_int(twin, 0, c.n - 1));
                    while (target == control) target = static_cast<int>(uniform_int(twin, 0, c.n - 1));
                    expected = apply_clifford_CX(expected, control, target, c.n, c.p);
                }
            }
            divide_by_norm(expected, state_norm(expected));
            EXPECT_EQ(state, expected) << describe(c, seed);
            EXPECT_TRUE(rng == twin) << describe(c, seed);
        }
    }
}

TEST(SamplerGenerator, EqualSeedsGiveEqualStatesAndPositions) {
    for (const Case& c : kCases) {
        const RandomStateGenerator generator = make_random_state_generator(c.n, c.p, c.f);
        // Copied before any call: original and copy must agree when fed equal streams, so neither
        // may depend on calls made to the other.
        const RandomStateGenerator copy = generator;
        Mt19937_64 first(1234), second(1234), direct(1234);
        for (int call = 0; call < 3; ++call) {
            const StateVector a = generator(first);
            const StateVector b = copy(second);
            EXPECT_EQ(a, b) << "n=" << c.n << " p=" << c.p << " f=" << c.f << " call=" << call;
            EXPECT_EQ(a, sample_random_stabilizer_state(c.n, c.p, c.f, direct));
            EXPECT_TRUE(first == second);
            EXPECT_TRUE(first == direct);
        }
        // Successive calls go on drawing from the stream instead of
        // repeating one state (a single basis state of f = 0 may repeat).
        if (c.f != 0) {
            Mt19937_64 rng(99);
            const StateVector head = generator(rng);
            bool differs = false;
            // The compound assignment does not short-circuit, so all five calls draw. One state
            // unlike the first is enough, as chance repeats are allowed.
            for (int call = 0; call < 5; ++call) differs |= generator(rng) != head;
            EXPECT_TRUE(differs) << "n=" << c.n << " p=" << c.p << " f=" << c.f;
        }
    }
}

}  // namespace
}  // namespace velmar
