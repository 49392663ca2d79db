/*
 * Checks the single-qudit operators apply_X, apply_Z and apply_Y together with the roots_of_unity
 * table that gives their phases. A state holds p^n amplitudes, and its index is read as n base-p
 * digits with qudit 0 as the most significant. The tests start with the table, go on to small
 * worked examples and the definition applied index by index, and end with identities between the
 * operators. Comparisons are bit for bit where both sides do the same arithmetic, and use a small
 * tolerance where rounding may differ.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ground/mt19937_64.h"
#include "core/moves/qudit_ops.h"
#include "core/ground/random_draws.h"
#include "core/ground/unit_roots.h"
#include "state_helpers.h"

namespace velmar {
namespace {

using namespace velmar::testing;

// The tests compare with these constants exactly, so the tiny imaginary part must stay: in doubles
// exp(i pi) is not quite -1.
const Complex kOmega2(-1.0, 1.2246467991473532e-16);
const Complex kOmega3(-0.4999999999999998, 0.8660254037844387);
const Complex kOmega3Squared(-0.5000000000000003, -0.8660254037844384);

// Qubits, qutrits and larger primes, with the target qudit anywhere from the
// most to the least significant digit.
const Shape kShapes[] = {{1, 2}, {3, 2}, {5, 2}, {1, 3}, {2, 3}, {3, 3}, {2, 5}, {1, 7}, {2, 7}};

TEST(QuditOps, RootsOfUnityTableHasTheRoundedProducts) {
    EXPECT_EQ(roots_of_unity(2), (StateVector{{1.0, 0.0}, kOmega2}));
    EXPECT_EQ(roots_of_unity(3), (StateVector{{1.0, 0.0}, kOmega3, kOmega3Squared}));
    EXPECT_EQ(roots_of_unity(1), (StateVector{{1.0, 0.0}}));
    EXPECT_TRUE(roots_of_unity(0).empty());
    EXPECT_THROW(roots_of_unity(-1), std::length_error);

    for (int p : {5, 7, 11, 31}) {
        const StateVector t = roots_of_unity(p);
        ASSERT_EQ(t.size(), static_cast<std::size_t>(p));
        // The first root has to be the rounded exponential itself, bit for bit; the other entries
        // may carry a little accumulated rounding, which the 1e-14 below allows for.
        EXPECT_EQ(t[1], std::exp(Complex(0.0, 6.283185307179586 / p))) << "p=" << p;
        for (int k = 0; k < p; ++k) {
            const Complex exact = std::polar(1.0, 2.0 * M_PI * k / p);
            EXPECT_LT(std::abs(t[k] - exact), 1e-14) << "p=" << p << " k=" << k;
        }
    }
}

TEST(QuditOps, SingleQubitWorkedExample) {
    // Run-time values: the compiler folds products of constants with
    // different rounding than the machine's complex multiplication.
    const StateVector psi = random_state(2, 1);
    const Complex a0 = psi[0], a1 = psi[1];
    EXPECT_EQ(apply_X(psi, 0, 1, 2), (StateVector{a1, a0}));
    EXPECT_EQ(apply_Z(psi, 0, 1, 2), (StateVector{a0, kOmega2 * a1}));
    // Y applies the phase before the shift: a1 picks up omega and moves to index 0, while a0 has
    // digit 0, hence phase 1, and moves to index 1.
    EXPECT_EQ(apply_Y(psi, 0, 1, 2), (StateVector{kOmega2 * a1, a0}));
    EXPECT_TRUE(apply_X(StateVector{}, 0, 0, 2).empty());
}

TEST(QuditOps, ShiftMovesOneBasisIndex) {
    struct Case {
        int n, p, qudit;
        std::size_t from, to;
    };
    // A step on qudit q adds p^(n-1-q) to the index, or takes away (p-1) p^(n-1-q) when the digit
    // wraps. For p = 5 and qudit 0, index 23 wraps to 23 - 4 * 5 = 3.
    const Case cases[] = {
        {2, 3, 0, 1, 4},   // digits (0, 1) -> (1, 1)
        {2, 3, 1, 1, 2},   // (0, 1) -> (0, 2)
        {2, 3, 1, 5, 3},   // (1, 2) -> (1, 0): the top digit wraps to 0
        {2, 3, 0, 7, 1},   // (2, 1) -> (0, 1)
        {3, 2, 1, 5, 7},   // 101 -> 111
        {3, 2, 0, 5, 1},   // 101 -> 001
        {2, 5, 0, 23, 3},  // (4, 3) -> (0, 3)
    };
    for (const Case& c : cases) {
        const auto length = static_cast<std::size_t>(ipow(c.p, c.n));
        EXPECT_EQ(apply_X(basis_state(length, c.from), c.qudit, c.n, c.p), basis_state(length, c.to))
            << "n=" << c.n << " p=" << c.p << " qudit=" << c.qudit << " from=" << c.from;
    }
}

// Every amplitude is checked against the operator's definition on the
// digits of its index, for every qudit of every shape.
TEST(QuditOps, OperatorsActOnTheDigitOfTheirQudit) {
    for (const Shape& s : kShapes) {
        const std::int64_t length = ipow(s.p, s.n);
        const StateVector psi = random_state(length, 7);
        const StateVector t = roots_of_unity(s.p);
        for (int q = 0; q < s.n; ++q) {
            SCOPED_TRACE("n=" + std::to_string(s.n) + " p=" + std::to_string(s.p) +
                         " qudit=" + std::to_string(q));
            const StateVector x = apply_X(psi, q, s.n, s.p);
            const StateVector z = apply_Z(psi, q, s.n, s.p);
            const StateVector y = apply_Y(psi, q, s.n, s.p);
            ASSERT_EQ(x.size(), psi.size());
            ASSERT_EQ(z.size(), psi.size());
            ASSERT_EQ(y.size(), psi.size());
            for (std::int64_t j = 0; j < length; ++j) {
                const int d = digit_of(j, q, s.n, s.p);
                // The phase is chosen by the digit before the shift. With p = 3 and d = 2 the
                // amplitude lands on digit 0 but carries t[2]. Distinct j give distinct targets,
                // so the loop reaches each entry of x and y once.
                const std::int64_t shifted = with_digit(j, q, s.n, s.p, (d + 1) % s.p);
                ASSERT_EQ(x[shifted], psi[j]) << "X, j=" << j;
                ASSERT_EQ(z[j], psi[j] * t[d]) << "Z, j=" << j;
                ASSERT_EQ(y[shifted], psi[j] * t[d]) << "Y, j=" << j;
            }
        }
    }
}

TEST(QuditOpsIdentities, ClockThenShiftIsY) {
    for (const Shape& s : kShapes) {
        const StateVector psi = random_state(ipow(s.p, s.n), 11);
        for (int q = 0; q < s.n; ++q) {
            // Exact equality is fair here because X only moves amplitudes and adds no rounding to
            // the products made by Z.
            EXPECT_EQ(apply_X(apply_Z(psi, q, s.n, s.p), q, s.n, s.p), apply_Y(psi, q, s.n, s.p))
                << "n=" << s.n << " p=" << s.p << " qudit=" << q;
        }
    }
}

TEST(QuditOpsIdentities, PthPowersAreTheIdentity) {
    for (const Shape& s : kShapes) {
        const StateVector psi = random_state(ipow(s.p, s.n), 13);
        for (int q = 0; q < s.n; ++q) {
            StateVector x = psi, z = psi;
            for (int m = 0; m < s.p; ++m) {
                x = apply_X(x, q, s.n, s.p);
                z = apply_Z(z, q, s.n, s.p);
            }
            EXPECT_EQ(x, psi) << "X^p, n=" << s.n << " p=" << s.p << " qudit=" << q;
            // X^p is a pure permutation and returns the same bits, but Z multiplies by rounded
            // roots. For p = 2 the factor is kOmega2 squared, about 1 - 2.4e-16i, so Z^p needs a
            // tolerance.
            EXPECT_LT(max_abs_diff(z, psi), 1e-14) << "Z^p, n=" << s.n << " p=" << s.p;
        }
    }
}

}  // namespace
}  // namespace velmar
