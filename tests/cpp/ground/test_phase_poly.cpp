/*
 * Checks phase polynomials over base-p digits and the state vectors built from them. A polynomial
 * takes the coordinates t of a point in a subspace and yields a phase as a fraction of a full
 * turn; the point offset + sum of t_i * basis_i, reduced mod p, is turned into a position by
 * lex_index, and the amplitude there is e^(2 pi i phase). The tests go from the index and phase
 * arithmetic to whole states, then to size limits, and last to the seeded generator, whose values
 * and number of draws are both pinned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/ground/phase_poly.h"

namespace velmar {
namespace {

using Digits = std::vector<std::int64_t>;

TEST(PhasePoly, LexIndexPutsQuditZeroMostSignificant) {
    EXPECT_EQ(lex_index(Digits{1, 0}, 2, 3), 3);
    EXPECT_EQ(lex_index(Digits{0, 1}, 2, 3), 1);
    // 2 * 9 + 1 * 3 + 1 = 22.
    EXPECT_EQ(lex_index(Digits{2, 1, 1}, 3, 3), 22);
    EXPECT_EQ(lex_index(Digits{}, 0, 3), 0);
    // Only the first n digits count.
    EXPECT_EQ(lex_index(Digits{1, 1, 1}, 2, 2), 3);
}

// Negative and oversized arguments are reduced first: -3 is 4 mod 7 and 4 * 2 = 8 = 1, while
// 1000003 is 4 mod 13 and 4 * 10 = 40 = 1. Zero has no inverse and is answered with 0 instead of
// an error.
TEST(PhasePoly, ModInverse) {
    struct Case { long a, m, expected; };
    for (const Case& c : {Case{3, 7, 5}, Case{-3, 7, 2}, Case{0, 7, 0}, Case{5, 2, 1},
                          Case{4, 5, 4}, Case{1000003, 13, 10}}) {
        EXPECT_EQ(mod_inverse(c.a, c.m), c.expected) << c.a << " mod " << c.m;
    }
    for (long a = 1; a < 11; ++a) {
        EXPECT_EQ((a * mod_inverse(a, 11)) % 11, 1);
    }
}

TEST(PhasePoly, EvaluatePolyAtPoint) {
    PolyCoeffs zero;
    zero.constant_phase = -0.25;
    zero.linear = {0};
    zero.quarter = {0};
    zero.diagonal = {0};
    // The phase is wrapped into one turn: -0.25 comes back as 0.75.
    EXPECT_DOUBLE_EQ(evaluate_poly_at_point(zero, Digits{1}, 1, 2), 0.75);

    PolyCoeffs qubit;
    qubit.linear = {1};
    qubit.quarter = {1};
    // For p = 2 a linear term counts in halves and a quarter term in quarters, so t = 1 gives 1/2
    // + 1/4. The diagonal list may stay empty here.
    EXPECT_DOUBLE_EQ(evaluate_poly_at_point(qubit, Digits{1}, 1, 2), 0.75);

    // p = 3, two variables: 2 t0 + t1^2 + 2 t0 t1 at (1, 2) is 2 + 4 + 4 = 10 = 1 mod 3.
    PolyCoeffs qutrit;
    qutrit.linear = {2, 0};
    qutrit.diagonal = {0, 1};
    qutrit.cross = {2};
    EXPECT_NEAR(evaluate_poly_at_point(qutrit, Digits{1, 2}, 2, 3), 1.0 / 3.0, 1e-12);
    // The quarter terms are ignored for odd p, the diagonal ones for p = 2.
    qutrit.quarter = {1, 1};
    EXPECT_NEAR(evaluate_poly_at_point(qutrit, Digits{1, 2}, 2, 3), 1.0 / 3.0, 1e-12);
}

TEST(PhasePoly, EvaluateCoeffsOnSubspaceWorkedExamples) {
    const Complex i(0.0, 1.0);
    {  // p = 2: amplitude at x = 1 is e^(2 pi i 3/4) = -i
        PolyCoeffs c;
        c.linear = {1};
        c.quarter = {1};
        const StateVector s = evaluate_coeffs_on_subspace(c, 1, 2, Digits{0}, {{1}});
        // The amplitudes have modulus 1 and are not normalised, so the expected values carry no
        // factor 1/sqrt(2).
        ASSERT_EQ(s.size(), 2u);
        EXPECT_NEAR(std::abs(s[0] - Complex(1, 0)), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(s[1] + i), 0.0, 1e-15);
    }
    {  // p = 3, t^2 gives (1, w, w)
        PolyCoeffs c;
        c.linear = {0};
        c.diagonal = {1};
        // t = 1 and t = 2 get the same phase, because 2^2 = 4 = 1 mod 3.
        const StateVector s = evaluate_coeffs_on_subspace(c, 1, 3, Digits{0}, {{1}});
        const Complex w = std::exp(Complex(0.0, 2.0 * M_PI / 3.0));
        EXPECT_NEAR(std::abs(s[0] - Complex(1, 0)), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(s[1] - w), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(s[2] - w), 0.0, 1e-15);
    }
    {  // empty basis: one amplitude e^(2 pi i constant) at the reduced offset
        PolyCoeffs c;
        c.constant_phase = 0.125;
        // The offset (4, -1) reduces to (1, 2) mod 3, which is index 1 * 3 + 2 = 5. The other
        // eight entries stay zero.
        const StateVector s = evaluate_coeffs_on_subspace(c, 2, 3, Digits{4, -1}, {});
        ASSERT_EQ(s.size(), 9u);
        for (std::size_t j = 0; j < s.size(); ++j) {
            const Complex expected = j == 5 ? std::exp(Complex(0.0, 2.0 * M_PI * 0.125)) : Complex();
            EXPECT_NEAR(std::abs(s[j] - expected), 0.0, 1e-15) << j;
        }
    }
    {  // n = 0 gives a single entry
        PolyCoeffs c;
        EXPECT_EQ(evaluate_coeffs_on_subspace(c, 0, 2, Digits{}, {}).size(), 1u);
    }
}

TEST(PhasePoly, EvaluateCoeffsMatchesPointwisePhases) {
    // A 2-dimensional subspace of 3 qutrits spanned by (1,0,2) and (0,1,1)
    // with offset (0,2,1): every point carries the phase of evaluate_poly_at_point.
    PolyCoeffs c;
    c.constant_phase = 0.1;
    c.linear = {1, 2};
    c.diagonal = {2, 1};
    c.cross = {1};
    const std::vector<Digits> basis = {{1, 0, 2}, {0, 1, 1}};
    const Digits offset = {0, 2, 1};
    const StateVector s = evaluate_coeffs_on_subspace(c, 3, 3, offset, basis);
    int nonzero = 0;
    // Points of the subspace have modulus 1 and the rest are 0, so 0.5 separates them. The loop
    // below looks only at the nine expected points; this count is what catches a stray amplitude
    // elsewhere.
    for (const Complex& a : s) nonzero += std::abs(a) > 0.5;
    EXPECT_EQ(nonzero, 9);
    for (std::int64_t t0 = 0; t0 < 3; ++t0) {
        for (std::int64_t t1 = 0; t1 < 3; ++t1) {
            Digits x(3);
            for (int q = 0; q < 3; ++q) x[q] = (offset[q] + t0 * basis[0][q] + t1 * basis[1][q]) % 3;
            // The polynomial is evaluated at the two coordinates t, not at the three digits of x.
            // For t = (1, 1), x is (1, 0, 1), index 10, and the terms sum to 3 + 3 + 1 = 7 = 1 mod
            // 3, so the phase is 0.1 + 1/3.
            const double phase = evaluate_poly_at_point(c, Digits{t0, t1}, 2, 3);
            const Complex expected = std::exp(Complex(0.0, 2.0 * M_PI * phase));
            EXPECT_NEAR(std::abs(s[lex_index(x, 3, 3)] - expected), 0.0, 1e-12);
        }
    }
}

TEST(PhasePoly, DependentBasisKeepsTheLastVisit) {
    PolyCoeffs c;
    c.linear = {0, 1};
    c.cross = {0};
    c.quarter = {0, 0};
    // Two equal vectors: x = 1 is visited with t = (0,1) (phase 2/4), then with
    // t = (1,0) (phase 0); x = 0 last with t = (1,1) (phase 2/4).
    const StateVector s = evaluate_coeffs_on_subspace(c, 1, 2, Digits{0}, {{1}, {1}});
    EXPECT_NEAR(std::abs(s[0] - Complex(-1, 0)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(s[1] - Complex(1, 0)), 0.0, 1e-15);
}

TEST(PhasePoly, OversizedSubspaceIsALengthError) {
    PolyCoeffs c;
    // These two states would need 2^31 and 3^20 = 3486784401 amplitudes.
    EXPECT_THROW(evaluate_coeffs_on_subspace(c, 31, 2, Digits(31, 0), {}), std::length_error);
    EXPECT_THROW(evaluate_coeffs_on_subspace(c, 20, 3, Digits(20, 0), {}), std::length_error);
    // Here the state has just two entries, but 32 basis vectors mean 2^32 points to visit, so the
    // number of points is limited as well. The coefficient lists have their full sizes, with 32 *
    // 31 / 2 = 496 cross terms, which leaves the size as the reason for the error.
    PolyCoeffs wide;
    wide.linear.assign(32, 0);
    wide.cross.assign(32 * 31 / 2, 0);
    wide.quarter.assign(32, 0);
    EXPECT_THROW(evaluate_coeffs_on_subspace(wide, 1, 2, Digits{0}, std::vector<Digits>(32, Digits{1})),
                 std::length_error);
}

TEST(PhasePoly, RandomCoeffsForSeed42) {
    struct Case { int m, p; Digits linear, cross, diagonal, quarter; };
    // The values pin the draw order linear, cross, then diagonal or quarter. Both p = 3 rows, read
    // in that order, begin with 2, 1, 2, 0, 2. Changing the order or the count of draws changes
    // every seeded result that follows. The list that p does not use is filled with zeros.
    const Case cases[] = {
        {2, 3, {2, 1}, {2}, {0, 2}, {0, 0}},
        {2, 2, {1, 1}, {1}, {0, 0}, {0, 1}},
        {3, 3, {2, 1, 2}, {0, 2, 0}, {1, 1, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        Mt19937_64 rng(42);
        const PolyCoeffs coeffs = generate_random_coeffs(c.m, c.p, rng);
        EXPECT_EQ(coeffs.linear, c.linear) << c.m << "," << c.p;
        EXPECT_EQ(coeffs.cross, c.cross) << c.m << "," << c.p;
        EXPECT_EQ(coeffs.diagonal, c.diagonal) << c.m << "," << c.p;
        EXPECT_EQ(coeffs.quarter, c.quarter) << c.m << "," << c.p;
        EXPECT_EQ(coeffs.constant_phase, 0.0);
    }
}

// Comparing generators compares their whole state, so equality shows that the same number of
// outputs was consumed. With m = 1 there is no pair of variables and thus no cross draw.
TEST(PhasePoly, RandomCoeffsDrawCounts) {
    Mt19937_64 rng(9);
    const Mt19937_64 start = rng;
    EXPECT_TRUE(generate_random_coeffs(0, 3, rng).linear.empty());
    EXPECT_EQ(rng, start);  // m = 0 draws nothing

    for (int p : {2, 3}) {
        Mt19937_64 drawn(9);
        Mt19937_64 counted(9);
        const PolyCoeffs c = generate_random_coeffs(1, p, drawn);
        EXPECT_TRUE(c.cross.empty());
        counted();
        counted();  // linear plus diagonal (p = 3) or quarter (p = 2)
        EXPECT_EQ(drawn, counted) << p;
    }
    Mt19937_64 negative(9);
    EXPECT_THROW(generate_random_coeffs(-1, 3, negative), std::length_error);
}

}  // namespace
}  // namespace velmar
