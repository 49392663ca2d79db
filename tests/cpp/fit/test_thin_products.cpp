#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/fit/thin_product_kernels.h"
#include "core/fit/thin_products.h"

namespace velmar {
namespace {

// Shapes with odd and even row and column counts, so that the kernels' blocks
// of rows and columns and what is left over after them all run, and with
// more columns than one pass of Q^H v takes (13 on every set, 11 on the
// baseline).
struct ProductShape {
    int n, k;
};
constexpr ProductShape kShapes[] = {{1, 1},  {2, 1},  {3, 2},   {7, 3},  {64, 7},
                                    {81, 6}, {5, 8},  {128, 10}, {9, 11}, {27, 13}};

// The operands of every product for one shape, drawn from std::rand.
struct Operands {
    Eigen::MatrixXcd q;
    Eigen::VectorXcd v, x, y, start, other_start;
};

Operands random_operands(const ProductShape& s) {
    Operands o;
    o.q = Eigen::MatrixXcd::Random(s.n, s.k);
    o.v = Eigen::VectorXcd::Random(s.n);
    o.x = Eigen::VectorXcd::Random(s.k);
    o.y = Eigen::VectorXcd::Random(s.k);
    o.start = Eigen::VectorXcd::Random(s.n);
    o.other_start = Eigen::VectorXcd::Random(s.n);
    return o;
}

// Error in the Frobenius norm relative to the expected value, which must be nonzero.
double relative(const Eigen::MatrixXcd& got, const Eigen::MatrixXcd& want) {
    return (got - want).norm() / want.norm();
}

TEST(ThinProducts, EqualEigensProductsToRounding) {
    std::srand(3);
    for (const ProductShape& s : kShapes) {
        const auto [q, v, x, y, start, other_start] = random_operands(s);
        SCOPED_TRACE(::testing::Message() << "n=" << s.n << " k=" << s.k);

        Eigen::VectorXcd adjoint(s.k);
        adjoint_times(q, v, adjoint);
        EXPECT_LT(relative(adjoint, q.adjoint() * v), 1e-15);

        Eigen::VectorXcd out = start;
        add_times(q, x, out);
        EXPECT_LT(relative(out, start + q * x), 1e-15);

        out = start;
        Eigen::VectorXcd other = other_start;
        add_times(q, x, out, y, other);
        EXPECT_LT(relative(out, start + q * x), 1e-15);
        EXPECT_LT(relative(other, other_start + q * y), 1e-15);

        Eigen::MatrixXcd updated = q;
        add_outer(updated, v, x);
        EXPECT_LT(relative(updated, q + v * x.adjoint()), 1e-15);
    }
}

void expect_same_bits(const Eigen::MatrixXcd& want, const Eigen::MatrixXcd& got,
                      const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (Eigen::Index i = 0; i < want.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(want.data()[i].real()),
                  std::bit_cast<std::uint64_t>(got.data()[i].real()))
            << what << " entry " << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(want.data()[i].imag()),
                  std::bit_cast<std::uint64_t>(got.data()[i].imag()))
            << what << " entry " << i;
    }
}

// Every set's products, through the entry points the fit calls, against the
// baseline's: the updated fit's results must not depend on the processor.
TEST(ThinProducts, EverySetGivesTheBaselinesBits) {
    const detail::SimdTarget widest = detail::widest_simd_target();
    if (widest == detail::SimdTarget::kBaseline) {
        GTEST_SKIP() << "this processor runs the baseline only";
    }
    const detail::SimdTarget in_use = detail::simd_target();
    std::srand(5);
    for (const ProductShape& s : kShapes) {
        const auto [q, v, x, y, start, other_start] = random_operands(s);
        struct Products {
            Eigen::VectorXcd adjoint, single, first, second;
            Eigen::MatrixXcd updated;
        };
        const auto run = [&](detail::SimdTarget set) {
            detail::use_simd_target(set);
            Products p{Eigen::VectorXcd(s.k), start, start, -start, q};
            adjoint_times(q, v, p.adjoint);
            add_times(q, x, p.single);
            add_times(q, x, p.first, y, p.second);
            add_outer(p.updated, v, x);
            return p;
        };
        const Products base = run(detail::SimdTarget::kBaseline);
        for (detail::SimdTarget set = detail::SimdTarget::kAvx2; set <= widest;
             set = static_cast<detail::SimdTarget>(static_cast<int>(set) + 1)) {
            const Products wide = run(set);
            const std::string what = std::string(detail::simd_target_name(set)) + " n=" +
                                     std::to_string(s.n) + " k=" + std::to_string(s.k);
            expect_same_bits(base.adjoint, wide.adjoint, what + " Q^H v");
            expect_same_bits(base.single, wide.single, what + " Q x");
            expect_same_bits(base.first, wide.first, what + " Q x beside Q y");
            expect_same_bits(base.second, wide.second, what + " Q y");
            expect_same_bits(base.updated, wide.updated, what + " Q + v x^H");
        }
    }
    detail::use_simd_target(in_use);
}

// Q as the top rows of a taller matrix, as the updated fit holds it where a
// column would fill whole pages: the products read and write only those
// rows, with the bits of the same products of a compact copy of Q.
TEST(ThinProducts, ABlockOfATallerMatrixGivesTheBitsOfItsCompactCopy) {
    std::srand(7);
    for (const ProductShape& s : {ProductShape{64, 7}, ProductShape{256, 12}, ProductShape{9, 3}}) {
        const auto [q, v, x, y, start, other_start] = random_operands(s);
        Eigen::MatrixXcd tall = Eigen::MatrixXcd::Random(s.n + 4, s.k);
        const Eigen::MatrixXcd below = tall.bottomRows(4);
        tall.topRows(s.n) = q;
        const std::string what = "n=" + std::to_string(s.n) + " k=" + std::to_string(s.k);

        Eigen::VectorXcd compact(s.k), block(s.k);
        adjoint_times(q, v, compact);
        adjoint_times(tall.topRows(s.n), v, block);
        expect_same_bits(compact, block, what + " Q^H v");

        Eigen::VectorXcd first = start, second = -start, first_block = start, second_block = -start;
        add_times(q, x, first, y, second);
        add_times(tall.topRows(s.n), x, first_block, y, second_block);
        expect_same_bits(first, first_block, what + " Q x");
        expect_same_bits(second, second_block, what + " Q y");

        Eigen::MatrixXcd updated = q;
        add_outer(updated, v, x);
        add_outer(tall.topRows(s.n), v, x);
        expect_same_bits(updated, tall.topRows(s.n), what + " Q + v x^H");
        expect_same_bits(below, tall.bottomRows(4), what + " rows below Q");
    }
}

}  // namespace
}  // namespace velmar
