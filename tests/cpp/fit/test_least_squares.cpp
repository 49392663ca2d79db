/*
 * Checks the complex least-squares solver by comparing its fits with closed-form answers, Eigen
 * references computed in the same run, and its own other entry points. A target and basis vectors
 * go in, either straight to a one-shot solve or through a workspace filled column by column. Out
 * come coefficients, a residual norm and a success flag. The cases cover tall, square, wide,
 * empty, rank-deficient and non-finite systems, and a solver object carried from one fit to the
 * next. Comparisons are exact where two routes must do the same arithmetic and use a tolerance
 * where they may round differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/fit/least_squares.h"

namespace velmar {
namespace {

// Entries are not normalised. C++ leaves open which of the two draws in the constructor call comes
// first, and the algorithm behind std::normal_distribution, so a seed fixes the values for one
// toolchain only. Compare results with references computed in the same run, not with recorded
// numbers.
StateVector random_state(std::mt19937_64& rng, int n) {
    std::normal_distribution<double> normal;
    StateVector s(static_cast<std::size_t>(n));
    for (Complex& a : s) a = Complex(normal(rng), normal(rng));
    return s;
}

// Reference fit through the normal equations, good enough for well-conditioned bases.
Eigen::VectorXcd normal_equations_fit(const std::vector<StateVector>& basis, const StateVector& target) {
    const Eigen::Index n = static_cast<Eigen::Index>(target.size());
    Eigen::MatrixXcd a(n, static_cast<Eigen::Index>(basis.size()));
    for (std::size_t j = 0; j < basis.size(); ++j) {
        // The row count comes from the target, so each basis vector must hold at least that many
        // entries; Map reads them without a bounds check.
        a.col(static_cast<Eigen::Index>(j)) = Eigen::Map<const Eigen::VectorXcd>(basis[j].data(), n);
    }
    const Eigen::VectorXcd b = Eigen::Map<const Eigen::VectorXcd>(target.data(), n);
    // Forming A^H A squares the condition number, which is why callers compare with this reference
    // at 1e-9 and not at rounding level.
    return (a.adjoint() * a).ldlt().solve(a.adjoint() * b);
}

TEST(LeastSquares, EmptyBasisUsesAStrictAbsoluteTest) {
    const StateVector zero(4);
    LeastSquaresResult r = least_squares_solve(zero, {}, 1e-5, 1e-8);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.residual_norm, 0.0);
    EXPECT_TRUE(r.coefficients.empty());
    // With no columns the residual is the target's own norm and must lie strictly below the
    // absolute tolerance: 0 < 1e-8 passes, 0 < 0 does not.
    EXPECT_FALSE(least_squares_solve(zero, {}, 1e-5, 0.0).success);

    // The norm is sqrt(0.09 + 0.16) = 0.5, far above the 1e-8 tolerance.
    const StateVector half = {Complex(0.3, 0.0), Complex(0.0, 0.4)};
    r = least_squares_solve(half, {}, 1e-5, 1e-8);
    EXPECT_DOUBLE_EQ(r.residual_norm, 0.5);
    EXPECT_FALSE(r.success);
    // The workspace form agrees with the one-shot form.
    const LeastSquaresWorkspace ws = make_least_squares_workspace(half, 0);
    EXPECT_DOUBLE_EQ(least_squares_solve(ws, 1e-5, 1e-8).residual_norm, 0.5);
}

TEST(LeastSquares, QrPathRecoversAnExactCombination) {
    std::mt19937_64 rng(1);
    const StateVector b0 = random_state(rng, 6);
    const StateVector b1 = random_state(rng, 6);
    StateVector target(6);
    // The weights 2 and -i are the expected coefficients. The second one is imaginary, so a solve
    // that dropped or added a conjugate would return +i and fail.
    for (int i = 0; i < 6; ++i) target[i] = 2.0 * b0[i] - Complex(0, 1) * b1[i];
    const LeastSquaresResult r = least_squares_solve(target, {b0, b1}, 1e-5, 1e-8);
    ASSERT_EQ(r.coefficients.size(), 2u);
    EXPECT_NEAR(std::abs(r.coefficients[0] - Complex(2, 0)), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(r.coefficients[1] - Complex(0, -1)), 0.0, 1e-12);
    EXPECT_LT(r.residual_norm, 1e-12);
    EXPECT_TRUE(r.success);
}

TEST(LeastSquares, QrPathMatchesNormalEquationsOnRandomSystems) {
    std::mt19937_64 rng(2);
    for (int trial = 0; trial < 20; ++trial) {
        // n runs from 5 to 24 while k cycles through 1 to 5, so there are at least four more rows
        // than columns and the random target leaves a real residual to compare.
        const int n = 5 + trial;
        const int k = 1 + trial % 5;
        std::vector<StateVector> basis;
        for (int j = 0; j < k; ++j) basis.push_back(random_state(rng, n));
        const StateVector target = random_state(rng, n);
        const LeastSquaresResult r = least_squares_solve(target, basis, 1e-5, 1e-8);
        const Eigen::VectorXcd x = normal_equations_fit(basis, target);
        // Built from the definition, target minus the sum of x(j) times column j, so the solver's
        // reported norm is checked against an independent calculation.
        Eigen::VectorXcd residual = Eigen::Map<const Eigen::VectorXcd>(target.data(), n);
        for (int j = 0; j < k; ++j) {
            EXPECT_NEAR(std::abs(r.coefficients[j] - x(j)), 0.0, 1e-9);
            residual -= x(j) * Eigen::Map<const Eigen::VectorXcd>(basis[j].data(), n);
        }
        EXPECT_NEAR(r.residual_norm, residual.norm(), 1e-9);
    }
}

TEST(LeastSquares, SquareSystemHasExactlyZeroResidual) {
    std::mt19937_64 rng(3);
    std::vector<StateVector> basis = {random_state(rng, 3), random_state(rng, 3), random_state(rng, 3)};
    // Both tolerances are zero and the fit must still succeed, so with columns present a residual
    // equal to the limit is accepted, unlike in the empty-basis case. With n = k no rows remain
    // beyond the triangular factor to contribute to the residual.
    const LeastSquaresResult r = least_squares_solve(random_state(rng, 3), basis, 0.0, 0.0);
    EXPECT_EQ(r.residual_norm, 0.0);
    EXPECT_TRUE(r.success);
}

// The solve applies Q^H itself rather than through Eigen's
// householderQ().adjoint() product, and must give the same doubles. Cases:
// tall and square systems (a square one ends with a reflector of one row) and
// real unit columns (whose reflectors are the identity, tau = 0). A zero
// column fails the conditioning test; the minimum-norm fit then gives it a
// zero coefficient and fits the target by the other columns alone.
TEST(LeastSquares, QrPathEqualsEigensAdjointProductBitForBit) {
    if (Eigen::internal::packet_traits<Complex>::size != 1) {
        GTEST_SKIP() << "Eigen sums in another order with wider SIMD packets";
    }
    if (EIGEN_WORLD_VERSION != 3 || EIGEN_MAJOR_VERSION != 4 || EIGEN_MINOR_VERSION != 0) {
        GTEST_SKIP() << "the solver's Q^H b repeats Eigen 3.4.0's order of operations; this build has "
                     << EIGEN_WORLD_VERSION << "." << EIGEN_MAJOR_VERSION << "." << EIGEN_MINOR_VERSION;
    }
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 400; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 70);
        // k is at most min(n, 9), so no system here is wide; n = 3, for example, gives k from 1 to
        // 3. The unit columns below rely on this too, as they write entry j of a vector of length
        // n.
        const int k = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(std::min(n, 9)));
        std::vector<StateVector> basis;
        for (int j = 0; j < k; ++j) basis.push_back(random_state(rng, n));
        // Trials cycle by remainder mod 4: 1 zeroes a column, 2 uses scaled unit columns, 0 and 3
        // keep the random basis. A trial with remainder 1 and k = 1 goes on to the bitwise
        // comparison.
        const bool zero_column = trial % 4 == 1 && k > 1;  // k = 1 would make the basis all zero
        if (zero_column) basis[k / 2] = StateVector(static_cast<std::size_t>(n));
        if (trial % 4 == 2) {
            for (int j = 0; j < k; ++j) {
                basis[j].assign(static_cast<std::size_t>(n), Complex(0.0, 0.0));
                // Column j is (1 + j) times unit vector j, so with k = 3 the top block is diag(1,
                // 2, 3).
                basis[j][static_cast<std::size_t>(j)] = Complex(1.0 + j, 0.0);
            }
        }
        const StateVector target = random_state(rng, n);
        const LeastSquaresResult r = least_squares_solve(target, basis, 1e-5, 1e-8);
        ASSERT_EQ(r.coefficients.size(), static_cast<std::size_t>(k));
        if (zero_column) {
            std::vector<StateVector> others = basis;
            others.erase(others.begin() + k / 2);
            const LeastSquaresResult without = least_squares_solve(target, others, 1e-5, 1e-8);
            EXPECT_LT(std::abs(r.coefficients[k / 2]), 1e-12);
            // j walks the full basis and o the reduced one, which lags by one after the zero
            // column. For k = 5, column 2 is zero and coefficients 0, 1, 3, 4 are compared with 0,
            // 1, 2, 3. EXPECT_LT evaluates its arguments once, so o advances once per kept column.
            for (int j = 0, o = 0; j < k; ++j) {
                if (j == k / 2) continue;
                EXPECT_LT(std::abs(r.coefficients[j] - without.coefficients[o++]), 1e-10) << "n=" << n << " k=" << k;
            }
            EXPECT_NEAR(r.residual_norm, without.residual_norm, 1e-12);
            EXPECT_FALSE(r.success);
            continue;
        }

        Eigen::MatrixXcd a(n, k);
        for (int j = 0; j < k; ++j) a.col(j) = Eigen::Map<const Eigen::VectorXcd>(basis[j].data(), n);
        const Eigen::HouseholderQR<Eigen::MatrixXcd> qr(a);
        // The reference applies Q^H to the target; the first k entries of c then give the
        // coefficients by back substitution in R.
        const Eigen::VectorXcd c =
            qr.householderQ().adjoint() * Eigen::Map<const Eigen::VectorXcd>(target.data(), n);
        const Eigen::VectorXcd x =
            qr.matrixQR().topLeftCorner(k, k).triangularView<Eigen::Upper>().solve(c.head(k));
        for (int j = 0; j < k; ++j) {
            // Compared with == and no tolerance; this still treats 0.0 and -0.0 as equal.
            EXPECT_TRUE(r.coefficients[j] == x[j])
                << "n=" << n << " k=" << k << " j=" << j << ": " << r.coefficients[j] << " vs " << x[j];
        }
        // Q is unitary, so the misfit's norm is that of the n - k entries of c that R cannot
        // reach. For n = k this tail is empty.
        EXPECT_EQ(r.residual_norm, state_norm(c.tail(n - k))) << "n=" << n << " k=" << k;
    }
}

TEST(LeastSquares, ConditioningTestFlagsRepeatedColumns) {
    std::mt19937_64 rng(4);
    const StateVector b = random_state(rng, 5);
    const StateVector target = random_state(rng, 5);
    // Two equal columns have rank 1, so the failure must come from the conditioning test:
    // tolerances of 1e6 would accept the residual.
    const LeastSquaresResult r = least_squares_solve(target, {b, b}, 1e6, 1e6);
    EXPECT_FALSE(r.success);  // even though the tolerance would cover anything
    // The reported residual is that of an actual combination of the columns,
    // so it can never beat the best fit by b alone.
    const LeastSquaresResult single = least_squares_solve(target, {b}, 1e-5, 1e-8);
    EXPECT_TRUE(std::isfinite(r.residual_norm));
    EXPECT_GE(r.residual_norm, single.residual_norm - 1e-9);
}

TEST(LeastSquares, OrthogonalVectorLeavesTheWholeTarget) {
    // The target is zero in the one entry where b is not, so their inner product is 0 and the
    // residual is the full norm, sqrt(1 + 4).
    const StateVector target = {Complex(1, 0), Complex(0, 0), Complex(0, 2)};
    const StateVector b = {Complex(0, 0), Complex(1, 1), Complex(0, 0)};
    LeastSquaresResult r = least_squares_solve(target, {b}, 1e-5, 1e-8);
    EXPECT_NEAR(std::abs(r.coefficients[0]), 0.0, 1e-15);
    EXPECT_NEAR(r.residual_norm, std::sqrt(5.0), 1e-15);
    EXPECT_FALSE(r.success);
    // A relative tolerance of 1 accepts a residual as large as the target itself, even with no
    // absolute allowance.
    EXPECT_TRUE(least_squares_solve(target, {b}, 1.0, 0.0).success);
}

TEST(LeastSquares, AllZeroBasisGivesAFiniteUnsuccessfulFit) {
    const StateVector target = {Complex(3, 0), Complex(0, 4), Complex(0, 0)};
    const LeastSquaresResult r = least_squares_solve(target, {StateVector(3), StateVector(3)}, 1e-5, 1e-8);
    EXPECT_FALSE(r.success);
    // The zero columns explain nothing, so the residual is sqrt(9 + 16) = 5, which a double holds
    // exactly. The coefficients need only be finite, since any values would fit equally well.
    EXPECT_EQ(r.residual_norm, 5.0);
    ASSERT_EQ(r.coefficients.size(), 2u);
    for (const Complex& c : r.coefficients) {
        EXPECT_TRUE(std::isfinite(c.real()) && std::isfinite(c.imag()));
    }
}

TEST(LeastSquares, SvdPathGivesTheMinimumNormSolution) {
    // Three vectors spanning the plane: exact fit, minimum-norm coefficients.
    const StateVector target = {Complex(1, 0), Complex(0, 1)};
    const std::vector<StateVector> basis = {
        {Complex(1, 0), Complex(0, 0)}, {Complex(0, 0), Complex(1, 0)}, {Complex(1, 0), Complex(1, 0)}};
    const LeastSquaresResult r = least_squares_solve(target, basis, 1e-5, 1e-8);
    EXPECT_TRUE(r.success);
    EXPECT_LT(r.residual_norm, 1e-14);
    // The minimum-norm solution is the pseudo-inverse applied to the target.
    Eigen::MatrixXcd a(2, 3);
    // The comma initialiser fills row by row, so the columns are (1,0), (0,1) and (1,1), as in
    // basis.
    a << 1, 0, 1, 0, 1, 1;
    const Eigen::VectorXcd b = (Eigen::VectorXcd(2) << Complex(1, 0), Complex(0, 1)).finished();
    // This form needs A A^H to be invertible, which holds because the columns span both rows. Here
    // A A^H = [[2,1],[1,2]], giving coefficients (2-i)/3, (-1+2i)/3 and (1+i)/3; the first and
    // third add up to 1, the second and third to i, which is the target.
    const Eigen::VectorXcd pinv = a.adjoint() * (a * a.adjoint()).inverse() * b;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(std::abs(r.coefficients[j] - pinv(j)), 0.0, 1e-14);
}

TEST(LeastSquares, EmptyTargetWithBasisVectorsFitsWithZeroCoefficients) {
    // No rows: nothing to fit, the minimum-norm solution is zero and the
    // residual is an empty sum.
    for (std::size_t k : {1u, 3u}) {
        const std::vector<StateVector> basis(k);
        const LeastSquaresResult r = least_squares_solve(StateVector{}, basis, 1e-5, 1e-8);
        EXPECT_TRUE(r.success) << k;
        EXPECT_EQ(r.residual_norm, 0.0) << k;
        EXPECT_EQ(r.coefficients, std::vector<Complex>(k)) << k;
        // A comparison with NaN is false, so a NaN tolerance rejects even a zero residual.
        EXPECT_FALSE(least_squares_solve(StateVector{}, basis, 1e-5, std::nan("")).success) << k;
    }
}

TEST(LeastSquares, SvdPathWithNonFiniteEntriesIsAnUnsuccessfulNanFit) {
    // Two entries, three basis vectors: the SVD path. The decomposition
    // refuses a matrix with NaN or inf entries; a NaN target is decomposed
    // fine but solves to NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        StateVector target;
        Complex bad_entry;  // placed in basis vector 1
    };
    // The third case puts a finite 0.5 in the basis, so the NaN can come only from the target.
    const Case cases[] = {
        {"nan in basis", {Complex(1, 0), Complex(0, 1)}, Complex(nan, 0)},
        {"inf in basis", {Complex(1, 0), Complex(0, 1)}, Complex(0, -inf)},
        {"nan target", {Complex(nan, 0), Complex(0, 1)}, Complex(0.5, 0)},
    };
    for (const Case& c : cases) {
        const std::vector<StateVector> basis = {
            {Complex(1, 0), Complex(0, 0)}, {c.bad_entry, Complex(1, 0)}, {Complex(1, 0), Complex(1, 0)}};
        const LeastSquaresResult r = least_squares_solve(c.target, basis, 1e-5, 1e-8);
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_TRUE(std::isnan(r.residual_norm)) << c.name;
        // The coefficient vector must keep one entry per basis vector even when the fit fails; its
        // values are left unchecked.
        ASSERT_EQ(r.coefficients.size(), 3u) << c.name;
    }
}

TEST(LeastSquares, NanTargetIsNeverASuccess) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const StateVector target = {Complex(nan, 0), Complex(1, 0), Complex(0, 0)};
    const StateVector b = {Complex(1, 0), Complex(0, 0), Complex(0, 0)};
    // Three rows and one column, so this is the tall counterpart of the previous test. The 1e300
    // tolerance shows that no limit, however large, lets a NaN residual through.
    for (double atol : {1e-8, 1e300}) {
        const LeastSquaresResult r = least_squares_solve(target, {b}, 1e-5, atol);
        EXPECT_FALSE(r.success);
    }
}

TEST(LeastSquares, ColumnReplacementUpdatesTheFitAndLeavesOtherColumns) {
    std::mt19937_64 rng(5);
    const StateVector target = random_state(rng, 8);
    std::vector<StateVector> basis = {random_state(rng, 8), random_state(rng, 8), random_state(rng, 8)};
    LeastSquaresWorkspace ws = make_least_squares_workspace(target, 3);
    for (int j = 0; j < 3; ++j) set_least_squares_basis_column(ws, j, basis[j]);
    // The norm must still equal that of the target after the columns are set, bit for bit.
    EXPECT_EQ(ws.target_norm, state_norm(target));
    basis[1] = random_state(rng, 8);
    set_least_squares_basis_column(ws, 1, basis[1]);
    const LeastSquaresResult incremental = least_squares_solve(ws, 1e-5, 1e-8);
    const LeastSquaresResult fresh = least_squares_solve(target, basis, 1e-5, 1e-8);
    // Exact equality is required: replacing a column must leave no trace of the old one, in
    // contrast to an update that gathers rounding error.
    EXPECT_EQ(incremental.residual_norm, fresh.residual_norm);
    EXPECT_EQ(incremental.coefficients, fresh.coefficients);
    // Solving twice gives the same answer: the solve does not touch the workspace.
    EXPECT_EQ(least_squares_solve(ws, 1e-5, 1e-8).coefficients, incremental.coefficients);
}

// A solver kept from one fit to the next gives what a one-shot solve gives,
// bit for bit, whichever path the previous fit took: QR, the SVD of a
// dependent basis, more columns than rows, no columns.
TEST(LeastSquares, KeptSolverEqualsTheOneShotSolveOnEveryPath) {
    std::mt19937_64 rng(31);
    const StateVector target = random_state(rng, 6);
    const StateVector a = random_state(rng, 6);
    const StateVector b = random_state(rng, 6);
    // The column counts run 2, 2, 3, 0, 7, 2, 2, 1, so the kept solver has to grow, shrink and
    // switch paths between neighbouring fits, and leftovers of a larger or failed fit would show
    // up in the next.
    const std::vector<std::vector<StateVector>> bases = {
        {a, b}, {a, a}, {a, b, random_state(rng, 6)}, {},
        {a, b, a, b, a, b, a}, {b, a}, {StateVector(6), b}, {a}};
    LeastSquaresSolver solver;
    // The second round starts the list again with a used solver, so the first basis is also solved
    // after another fit.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < bases.size(); ++i) {
            const std::vector<StateVector>& basis = bases[i];
            // The workspace is rebuilt for each basis; the solver is the one object that carries
            // state across fits.
            LeastSquaresWorkspace ws = make_least_squares_workspace(target, static_cast<int>(basis.size()));
            for (std::size_t j = 0; j < basis.size(); ++j) {
                set_least_squares_basis_column(ws, static_cast<int>(j), basis[j]);
            }
            const LeastSquaresResult once = least_squares_solve(ws, 1e-5, 1e-8);
            // This call must come first: least_squares_coefficients receives no workspace and
            // reads its answer from what this solve left in the solver, as does the success check
            // below.
            const double residual = least_squares_residual(solver, ws, 1e-5, 1e-8);
            std::vector<Complex> coefficients = {Complex(9.0, 9.0)};  // stale entries are replaced
            least_squares_coefficients(solver, coefficients);
            EXPECT_EQ(residual, once.residual_norm) << "basis " << i;
            EXPECT_EQ(solver.success, once.success) << "basis " << i;
            EXPECT_EQ(coefficients, once.coefficients) << "basis " << i;
        }
    }
}

}  // namespace
}  // namespace velmar
