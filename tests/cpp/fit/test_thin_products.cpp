/*
 * Compares the hand-written kernels for thin matrix products with the same expressions evaluated
 * by Eigen, on random complex data of several shapes. Each kernel writes into or adds to a
 * caller-provided object, so the accumulating ones start from random contents to expose an
 * overwrite.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstdlib>

#include "core/fit/thin_products.h"

namespace velmar {
namespace {

// Shapes with odd and even row and column counts, so that the kernels' pairs
// of rows and columns and what is left over after them all run.
struct ProductShape {
    int n, k;
};
constexpr ProductShape kShapes[] = {{1, 1}, {2, 1}, {3, 2}, {7, 3}, {64, 7}, {81, 6}, {5, 8}};

// Error in the Frobenius norm relative to the expected value, which must be nonzero.
double relative(const Eigen::MatrixXcd& got, const Eigen::MatrixXcd& want) {
    return (got - want).norm() / want.norm();
}

TEST(ThinProducts, EqualEigensProductsToRounding) {
    // Eigen's Random draws from std::rand, so this seed makes the data repeatable.
    std::srand(3);
    for (const ProductShape& s : kShapes) {
        const Eigen::MatrixXcd q = Eigen::MatrixXcd::Random(s.n, s.k);
        const Eigen::VectorXcd v = Eigen::VectorXcd::Random(s.n);
        const Eigen::VectorXcd x = Eigen::VectorXcd::Random(s.k);
        const Eigen::VectorXcd y = Eigen::VectorXcd::Random(s.k);
        const Eigen::VectorXcd start = Eigen::VectorXcd::Random(s.n);
        const Eigen::VectorXcd other_start = Eigen::VectorXcd::Random(s.n);
        SCOPED_TRACE(::testing::Message() << "n=" << s.n << " k=" << s.k);

        Eigen::VectorXcd adjoint(s.k);
        adjoint_times(q, v, adjoint);
        EXPECT_LT(relative(adjoint, q.adjoint() * v), 1e-15);

        Eigen::VectorXcd out = start;
        add_times(q, x, out);
        EXPECT_LT(relative(out, start + q * x), 1e-15);

        out = start;
        Eigen::VectorXcd other = other_start;
        // The two-vector form must keep its updates separate: x goes into out and y into other.
        add_times(q, x, out, y, other);
        EXPECT_LT(relative(out, start + q * x), 1e-15);
        EXPECT_LT(relative(other, other_start + q * y), 1e-15);

        Eigen::MatrixXcd updated = q;
        add_outer(updated, v, x);
        EXPECT_LT(relative(updated, q + v * x.adjoint()), 1e-15);
    }
}

}  // namespace
}  // namespace velmar
