/*
 * Checks the Clifford gates on qudit state vectors in three ways: small examples worked by hand, a
 * comparison of each amplitude with the gate's definition on the digits of its index, and operator
 * identities such as H X = Z H. Gates that only move amplitudes, or multiply them by a fixed
 * phase, are mostly compared exactly; results that involve sums get a tolerance. The last tests
 * run the random gate beside a twin generator with the same seed, which repeats the draws by hand
 * and must end in the same state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "core/moves/clifford.h"
#include "core/ground/mt19937_64.h"
#include "core/moves/qudit_ops.h"
#include "core/ground/random_draws.h"
#include "core/ground/unit_roots.h"
#include "state_helpers.h"

namespace velmar {
namespace {

using namespace velmar::testing;

// The worked examples compare with ==, so these literals carry the exact last bits the gates
// produce. The two cube roots of unity are not exact conjugates of each other (...4387 against
// ...4384), and replacing them by tidier values would break the tests.
constexpr double kC2 = 0.7071067811865475;
constexpr double kC3 = 0.5773502691896258;
const Complex kOmega3(-0.4999999999999998, 0.8660254037844387);
const Complex kOmega3Squared(-0.5000000000000003, -0.8660254037844384);

// std::norm returns the squared modulus, hence the square root at the end.
double norm_of(const StateVector& a) {
    double sum = 0.0;
    for (const Complex& x : a) sum += std::norm(x);
    return std::sqrt(sum);
}

// k is reduced mod p before the angle is formed, so large products of digits do not cost
// precision: root(5, 16) is computed as root(5, 1).
Complex root(int p, std::int64_t k) { return std::polar(1.0, 2.0 * M_PI * static_cast<double>(k % p) / p); }

using velmar::testing::Shape;

// Each entry is {n, p}. Every n is at least 2, which the norm test needs: it takes (q + 1) % n as
// the second qudit, and with n = 1 that would be q itself.
const Shape kShapes[] = {{2, 2}, {4, 2}, {2, 3}, {3, 3}, {2, 5}, {3, 5}, {2, 7}};

TEST(CliffordGates, FourierWorkedExamples) {
    EXPECT_EQ(apply_clifford_H(StateVector{{1, 0}, {0, 0}}, 0, 1, 2), (StateVector{{kC2, 0}, {kC2, 0}}));
    EXPECT_EQ(apply_clifford_H(basis_state(3, 0), 0, 1, 3), (StateVector{{kC3, 0}, {kC3, 0}, {kC3, 0}}));
    // Scaled part by part, with one real multiplication each, so that the rounding agrees with the
    // gate's and the exact comparison holds. Digit 1 is sent to (1, omega, omega^2) / sqrt(3).
    const Complex c3_omega(kOmega3.real() * kC3, kOmega3.imag() * kC3);
    const Complex c3_omega2(kOmega3Squared.real() * kC3, kOmega3Squared.imag() * kC3);
    EXPECT_EQ(apply_clifford_H(basis_state(3, 1), 0, 1, 3), (StateVector{{kC3, 0}, c3_omega, c3_omega2}));

    // H^2 is the identity only up to rounding: c2 * c2 = 0.4999999999999999.
    const StateVector psi{{0.6, -0.2}, {-0.3, 0.7}};
    const StateVector twice = apply_clifford_H(apply_clifford_H(psi, 0, 1, 2), 0, 1, 2);
    EXPECT_LT(max_abs_diff(twice, psi), 1e-15);
}

TEST(CliffordGates, PhaseWorkedExamples) {
    // Run-time values: the compiler folds products of constants with
    // different rounding than the machine's complex multiplication.
    const StateVector a = random_state(3, 2);
    const Complex a0 = a[0], a1 = a[1], a2 = a[2];
    EXPECT_EQ(apply_clifford_S(StateVector{a0, a1}, 0, 1, 2), (StateVector{a0, Complex(0, 1) * a1}));
    // The exponents k^2 mod 3 are 0, 1, 1, which is why digits 1 and 2 share a phase.
    EXPECT_EQ(apply_clifford_S(StateVector{a0, a1, a2}, 0, 1, 3),
              (StateVector{a0, kOmega3 * a1, kOmega3 * a2}));
    // For p = 5 this gate leaves the state unchanged; the phase gate for larger p is
    // apply_quadratic_phase, tested next.
    const StateVector five = random_state(25, 3);
    EXPECT_EQ(apply_clifford_S(five, 1, 2, 5), five);
}

// The quadratic phase gate S = diag(omega^(k^2)) is a Clifford gate for
// every p: S X = omega X Z^2 S on its qudit, and it commutes with the Paulis
// of the other qudits. For p = 3 it is apply_clifford_S.
TEST(CliffordGates, QuadraticPhaseMapsXToXZSquaredForEveryPrime) {
    const Shape shapes[] = {{1, 3}, {2, 5}, {3, 5}, {2, 7}, {2, 11}};
    for (const Shape& s : shapes) {
        const StateVector psi = random_state(ipow(s.p, s.n), 17);
        const Complex omega = primitive_root(s.p);
        for (int q = 0; q < s.n; ++q) {
            const auto S = [&](const StateVector& v) { return apply_quadratic_phase(v, q, s.n, s.p); };
            for (int other = 0; other < s.n; ++other) {
                StateVector expected = S(psi);
                // On digit k, S after X gives omega^((k+1)^2), and (k+1)^2 = k^2 + 2k + 1: S
                // supplies k^2, the two Z supply 2k, and the factor omega supplies the 1. At p = 5
                // and k = 4 the digit wraps to 0, and 16 + 8 + 1 = 25 = 0 mod 5 still agrees.
                if (other == q) {
                    expected = apply_Z(apply_Z(expected, q, s.n, s.p), q, s.n, s.p);
                    for (Complex& a : expected) a *= omega;
                }
                // X has to come last, since the Z factors act on the digit before the shift.
                // Applying them after it would change the phase by omega^2.
                expected = apply_X(expected, other, s.n, s.p);
                EXPECT_LT(max_abs_diff(S(apply_X(psi, other, s.n, s.p)), expected), 1e-13)
                    << "p=" << s.p << " n=" << s.n << " q=" << q << " X on " << other;
            }
        }
        if (s.p == 3) {
            EXPECT_LT(max_abs_diff(apply_quadratic_phase(psi, 0, s.n, 3), apply_clifford_S(psi, 0, s.n, 3)), 1e-15);
        }
    }
}

TEST(CliffordGates, ControlledShiftMovesOneBasisIndex) {
    struct Case {
        int n, p, control, target;
        std::size_t from, to;
    };
    // The p = 3 rows also fix the direction: the target gains the control digit, so (2, 2) goes to
    // 2 + 2 = 1 mod 3, while subtracting would give 0. For p = 2 the two cannot be told apart.
    const Case cases[] = {
        {2, 3, 0, 1, 3, 4},  // (1, 0) -> (1, 1)
        {2, 3, 0, 1, 8, 7},  // (2, 2) -> (2, 1)
        {2, 3, 1, 0, 1, 4},  // control is the low digit: (0, 1) -> (1, 1)
        {2, 3, 1, 0, 8, 5},  // (2, 2) -> (1, 2): 2 + 2 = 1 mod 3
        {3, 2, 0, 2, 4, 5},  // 100 -> 101
        {3, 2, 2, 0, 1, 5},  // 001 -> 101
        {3, 2, 0, 2, 3, 3},  // control digit 0: nothing moves
    };
    for (const Case& c : cases) {
        const auto length = static_cast<std::size_t>(ipow(c.p, c.n));
        // A shift copies amplitudes without arithmetic, so exact equality is right here.
        EXPECT_EQ(apply_clifford_CX(basis_state(length, c.from), c.control, c.target, c.n, c.p),
                  basis_state(length, c.to))
            << "n=" << c.n << " p=" << c.p << " control=" << c.control << " target=" << c.target
            << " from=" << c.from;
    }
}

TEST(CliffordGates, ControlledPhaseWorkedExamples) {
    const StateVector qubits = random_state(4, 4);
    // Only index 3, the digits (1, 1), changes sign.
    EXPECT_EQ(apply_clifford_CZ(qubits, 0, 1, 2, 2),
              (StateVector{qubits[0], qubits[1], qubits[2], -qubits[3]}));

    const StateVector psi = random_state(9, 5);
    const StateVector out = apply_clifford_CZ(psi, 0, 1, 2, 3);
    // The phase is omega^(a * b) for digits (a, b). Indices with a zero digit keep their
    // amplitude, and these are the ones not listed below.
    StateVector expected = psi;
    expected[4] = psi[4] * kOmega3;         // (1, 1)
    expected[5] = psi[5] * kOmega3Squared;  // (1, 2)
    expected[7] = psi[7] * kOmega3Squared;  // (2, 1)
    expected[8] = psi[8] * kOmega3;         // (2, 2): 4 mod 3 = 1
    EXPECT_EQ(out, expected);

    const StateVector five = random_state(25, 6);
    // As with S, p = 5 leaves the state as it was.
    EXPECT_EQ(apply_clifford_CZ(five, 0, 1, 2, 5), five);
}

// Every amplitude checked against the gate's definition on the digits of its
// index, for every qudit (pair) of every shape.
TEST(CliffordGates, GatesActOnTheDigitsOfTheirQudits) {
    for (const Shape& s : kShapes) {
        const std::int64_t length = ipow(s.p, s.n);
        const StateVector psi = random_state(length, 17);
        for (int q = 0; q < s.n; ++q) {
            SCOPED_TRACE("n=" + std::to_string(s.n) + " p=" + std::to_string(s.p) + " q=" + std::to_string(q));
            const StateVector h = apply_clifford_H(psi, q, s.n, s.p);
            const StateVector ph = apply_clifford_S(psi, q, s.n, s.p);
            ASSERT_EQ(h.size(), psi.size());
            ASSERT_EQ(ph.size(), psi.size());
            for (std::int64_t j = 0; j < length; ++j) {
                const int dj = digit_of(j, q, s.n, s.p);
                Complex sum = 0.0;
                for (int k = 0; k < s.p; ++k) {
                    // Output digit dj collects all p inputs that differ from j only in digit q,
                    // each weighted by omega^(dj * k). With p = 3 and dj = k = 2 the exponent is
                    // 4, which is 1 mod 3.
                    sum += root(s.p, static_cast<std::int64_t>(dj) * k) * psi[with_digit(j, q, s.n, s.p, k)];
                }
                // Here the sum is built with different roots and in its own order, so only
                // closeness can be asked for. The phase gate below does one multiplication per
                // amplitude and is compared exactly.
                ASSERT_LT(std::abs(h[j] - sum / std::sqrt(double(s.p))), 1e-14) << "H, j=" << j;
                Complex phase(1.0, 0.0);
                if (s.p == 2 && dj == 1) phase = Complex(0.0, 1.0);
                if (s.p == 3 && dj != 0) phase = kOmega3;
                ASSERT_EQ(ph[j], s.p == 2 || s.p == 3 ? psi[j] * phase : psi[j]) << "S, j=" << j;
            }
            for (int t = 0; t < s.n; ++t) {
                if (t == q) continue;
                const StateVector cx = apply_clifford_CX(psi, q, t, s.n, s.p);
                const StateVector cz = apply_clifford_CZ(psi, q, t, s.n, s.p);
                ASSERT_EQ(cx.size(), psi.size());
                ASSERT_EQ(cz, apply_clifford_CZ(psi, t, q, s.n, s.p)) << "CZ is symmetric";
                for (std::int64_t j = 0; j < length; ++j) {
                    const int c = digit_of(j, q, s.n, s.p);
                    const int tj = digit_of(j, t, s.n, s.p);
                    // Read from the source side: amplitude j must land where the target digit is
                    // (tj + c) mod p. With c fixed this maps the target digits one to one, so over
                    // all j every entry of cx is checked once.
                    ASSERT_EQ(cx[with_digit(j, t, s.n, s.p, (tj + c) % s.p)], psi[j])
                        << "CX control=" << q << " target=" << t << " j=" << j;
                    // For p above 3 no case below applies, and the amplitude must come back
                    // unchanged.
                    Complex expected = psi[j];
                    if (s.p == 2 && c * tj == 1) expected = -psi[j];
                    if (s.p == 3 && (c * tj) % 3 == 1) expected = psi[j] * kOmega3;
                    if (s.p == 3 && (c * tj) % 3 == 2) expected = psi[j] * kOmega3Squared;
                    ASSERT_EQ(cz[j], expected) << "CZ a=" << q << " b=" << t << " j=" << j;
                }
            }
        }
    }
}

TEST(CliffordIdentities, GatesPreserveTheNorm) {
    for (const Shape& s : kShapes) {
        const StateVector psi = random_state(ipow(s.p, s.n), 23);
        // The gates are measured against the norm of the input, so the state need not have norm 1.
        const double norm = norm_of(psi);
        for (int q = 0; q < s.n; ++q) {
            const int other = (q + 1) % s.n;
            EXPECT_NEAR(norm_of(apply_clifford_H(psi, q, s.n, s.p)), norm, 1e-13) << "H p=" << s.p;
            EXPECT_NEAR(norm_of(apply_clifford_S(psi, q, s.n, s.p)), norm, 1e-13) << "S p=" << s.p;
            EXPECT_NEAR(norm_of(apply_clifford_CX(psi, q, other, s.n, s.p)), norm, 1e-13) << "CX p=" << s.p;
            EXPECT_NEAR(norm_of(apply_clifford_CZ(psi, q, other, s.n, s.p)), norm, 1e-13) << "CZ p=" << s.p;
        }
    }
}

TEST(CliffordIdentities, ControlledShiftToThePIsTheIdentity) {
    for (const Shape& s : kShapes) {
        const StateVector psi = random_state(ipow(s.p, s.n), 29);
        for (int c = 0; c < s.n; ++c) {
            for (int t = 0; t < s.n; ++t) {
                if (t == c) continue;
                StateVector out = psi;
                // Each pass adds the control digit to the target, so p passes add p * c = 0 mod p.
                // For p = 5 and control 2 the target moves by 2, 4, 1, 3 and then 0.
                for (int m = 0; m < s.p; ++m) out = apply_clifford_CX(out, c, t, s.n, s.p);
                EXPECT_EQ(out, psi) << "p=" << s.p << " control=" << c << " target=" << t;
            }
        }
    }
}

// H X = Z H and H Z = X^-1 H: the Fourier gate maps Pauli operators to Pauli
// operators, for every dimension, so it maps stabilizer states to stabilizer
// states. H^4 is the identity.
TEST(CliffordIdentities, FourierConjugatesShiftIntoClock) {
    for (const Shape& s : kShapes) {
        const StateVector psi = random_state(ipow(s.p, s.n), 31);
        for (int q = 0; q < s.n; ++q) {
            const auto H = [&](const StateVector& v) { return apply_clifford_H(v, q, s.n, s.p); };
            EXPECT_LT(max_abs_diff(H(apply_X(psi, q, s.n, s.p)), apply_Z(H(psi), q, s.n, s.p)), 1e-13)
                << "HX vs ZH, p=" << s.p << " qudit=" << q;
            // H Z = X^-1 H is tested with X applied to both sides, which gives X H Z = H and needs
            // no inverse shift.
            EXPECT_LT(max_abs_diff(apply_X(H(apply_Z(psi, q, s.n, s.p)), q, s.n, s.p), H(psi)), 1e-13)
                << "XHZ vs H, p=" << s.p << " qudit=" << q;
            // Four applications are needed because H^2 sends digit k to -k mod p. That is the
            // identity for p = 2 only; for p = 3 it swaps digits 1 and 2.
            EXPECT_LT(max_abs_diff(H(H(H(H(psi)))), psi), 1e-13) << "H^4, p=" << s.p;
        }
    }
}

// With n = 0 the state is a single amplitude and there is no qudit to choose, so even the kind
// must not be drawn. A draw here would shift every later result of the same generator.
TEST(CliffordRandomGate, NoQuditsReturnsACopyWithoutDrawing) {
    const StateVector psi{{0.8, -0.6}};
    Mt19937_64 rng(42);
    const Mt19937_64 before = rng;
    EXPECT_EQ(apply_random_single_gate_clifford(psi, 0, 3, rng), psi);
    EXPECT_TRUE(rng == before);
}

// The gate and its qudits follow the draws kind, qudit(s) in that order; with
// one qudit a drawn CX is replaced by a second draw between H and S. With the
// qudit phase gate the draws are the same and only the S of p > 3 changes.
TEST(CliffordRandomGate, GateFollowsTheDraws) {
    struct Case {
        Shape s;
        bool phase_gate;
    };
    // The rows with the flag set and p = 2 or 3 show that it has no effect there. {1, 2} and {1,
    // 3} reach the second draw of the kind.
    const Case cases[] = {{{1, 2}, false}, {{1, 3}, false}, {{2, 2}, false}, {{3, 3}, false}, {{3, 5}, false},
                          {{2, 2}, true},  {{3, 3}, true},  {{3, 5}, true},  {{2, 7}, true}};
    for (const auto& [s, phase_gate] : cases) {
        int kinds_seen[3] = {0, 0, 0};
        for (std::uint64_t seed = 0; seed < 60; ++seed) {
            const StateVector psi = random_state(ipow(s.p, s.n), seed);
            // Two generators with the same seed: rng is consumed by the gate and twin by the
            // hand-written draws below.
            Mt19937_64 rng(seed), twin(seed);
            const StateVector out = apply_random_single_gate_clifford(psi, s.n, s.p, rng, phase_gate);

            auto kind = uniform_int(twin, 0, 2);
            // The replacement draw covers 0 and 1 only, so a single redraw is enough and no loop
            // is needed.
            if (s.n == 1 && kind == 2) kind = uniform_int(twin, 0, 1);
            ++kinds_seen[kind];
            StateVector expected;
            if (kind == 0) {
                expected = apply_clifford_H(psi, static_cast<int>(uniform_int(twin, 0, s.n - 1)), s.n, s.p);
            } else if (kind == 1) {
                const auto q = static_cast<int>(uniform_int(twin, 0, s.n - 1));
                expected = phase_gate && s.p > 3 ? apply_quadratic_phase(psi, q, s.n, s.p)
                                                 : apply_clifford_S(psi, q, s.n, s.p);
            } else {
                const auto c = static_cast<int>(uniform_int(twin, 0, s.n - 1));
                // Only the target is redrawn when it equals the control. Redrawing both would
                // choose other qudits and use a different number of outputs.
                auto t = static_cast<int>(uniform_int(twin, 0, s.n - 1));
                while (t == c) t = static_cast<int>(uniform_int(twin, 0, s.n - 1));
                expected = apply_clifford_CX(psi, c, t, s.n, s.p);
            }
            EXPECT_EQ(out, expected) << "n=" << s.n << " p=" << s.p << " seed=" << seed << " phase gate "
                                     << phase_gate;
            // A matching state alone could hide an extra draw at the end; equal generators rule
            // that out.
            EXPECT_TRUE(rng == twin) << "n=" << s.n << " p=" << s.p << " seed=" << seed;
        }
        // Confirms that the 60 seeds reached each branch, so that none passes untested. With one
        // qudit, kind 2 was replaced before it was counted, so it is required only from n = 2 on.
        EXPECT_GT(kinds_seen[0], 0);
        EXPECT_GT(kinds_seen[1], 0);
        if (s.n >= 2) {
            EXPECT_GT(kinds_seen[2], 0);
        }
    }
}

}  // namespace
}  // namespace velmar
