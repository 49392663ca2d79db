/*
 * Checks the sums taken over Pauli expectation values and over a discrete Wigner function,
 * together with the digit map and block partition from their headers. Small states with closed
 * forms fix the absolute values, while seeded random states compare two routes to the same
 * numbers: one thread against four, a full range against its tail, a pure state against its
 * density matrix. The sum functions take the input, n, d and a half-open range of blocks, and
 * return per-block results that the tests add up or compare. They are expected to throw
 * std::invalid_argument on unusable input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <tuple>
#include <vector>

#include "core/magic/pauli_sums.h"
#include "core/magic/shift_blocks.h"
#include "core/magic/wigner_sums.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using testing::ipow;
using testing::normalised_random_state;

// The digits of t, qudit 0 the most significant.
std::vector<int> digits_of(std::int64_t t, int n, int d) {
    std::vector<int> digits(static_cast<std::size_t>(n));
    // Fills from the back because t % d yields the least significant digit first: t = 7, n = 3, d
    // = 5 gives {0, 1, 2}. With n = 0 the vector stays empty.
    for (int i = n - 1; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<int>(t % d);
        t /= d;
    }
    return digits;
}

class DigitMapTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(DigitMapTest, MapsEveryIndexDigitByDigit) {
    const auto [n, d] = GetParam();
    const std::int64_t size = ipow(d, n);
    detail::DigitMap map(n, d);
    ASSERT_EQ(map.high_size() * map.low_size(), size);
    // Modulo d the last two multipliers are -1 and, for odd d, -1/2. For d = 2 the third is 0,
    // which makes the map constant.
    for (int multiplier : {1, d - 1, (d - 1) / 2}) {
        for (std::int64_t offset : {std::int64_t{0}, std::int64_t{1}, size / 3, size - 1}) {
            map.set(offset, multiplier);
            const std::vector<int> c = digits_of(offset, n, d);
            for (std::int64_t t = 0; t < size; ++t) {
                const std::vector<int> digits = digits_of(t, n, d);
                std::int64_t expected = 0;
                // Digits are combined without carries, then joined by Horner's rule. For n = 3, d
                // = 5, offset 41 (1, 3, 1), multiplier 4 and t = 7 (0, 1, 2), the digits become 1,
                // 2, 4 and the index 39.
                for (int i = 0; i < n; ++i) {
                    expected = expected * d + (c[static_cast<std::size_t>(i)] +
                                               multiplier * digits[static_cast<std::size_t>(i)]) % d;
                }
                ASSERT_EQ(map(t / map.low_size(), t % map.low_size()), expected)
                    << "n=" << n << " d=" << d << " offset=" << offset << " m=" << multiplier << " t=" << t;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DigitMapTest,
                         ::testing::Values(std::make_tuple(0, 2), std::make_tuple(1, 3), std::make_tuple(3, 2),
                                           std::make_tuple(4, 3), std::make_tuple(3, 5)));

TEST(ShiftBlocks, AreAPowerOfTheDimensionFixedByNAndD) {
    EXPECT_EQ(shift_blocks(3, 2).blocks, 8);
    // 4096 * 256 = 2^20, so the blocks cover the shifts exactly; 2187 below is 3^7.
    EXPECT_EQ(shift_blocks(20, 2).blocks, 4096);
    EXPECT_EQ(shift_blocks(20, 2).shifts_per_block, 256);
    EXPECT_EQ(shift_blocks(9, 3).blocks, 2187);
    EXPECT_EQ(shift_blocks(0, 5).blocks, 1);
    // The arguments are the entry count, n and d, and nullptr means they are accepted. Here 4
    // entries also differ from 4^2 = 16, so the prime check has to come before the length check.
    EXPECT_STREQ(magic_argument_error(4, 2, 4), "d must be a prime.");
    EXPECT_STREQ(magic_argument_error(3, 2, 2), "target must have d**n entries.");
    EXPECT_NE(magic_argument_error(0, 32, 2), nullptr);
    EXPECT_EQ(magic_argument_error(8, 3, 2), nullptr);
}

TEST(PauliSums, OfTheTStateAreItsClosedForms) {
    const StateVector t = {Complex(1.0, 0.0), std::polar(1.0, M_PI / 4)};
    // The amplitudes have squared norm 2, so the expected values hold only once the norm is
    // divided out. The power sum adds the squares of the values listed below: 1 + 0 + 1/4 + 1/4 =
    // 1.5.
    const PauliSums sums = pauli_sums(t, 1, 2, 0, 2);
    ASSERT_EQ(sums.blocks.size(), 2U);
    // |<I>|^2 = 1, |<Z>|^2 = 0, |<X>|^2 = |<Y>|^2 = 1/2.
    EXPECT_NEAR(sums.blocks[0].power + sums.blocks[1].power, 1.5, 1e-14);
    // The identity's value of 1 is counted in unit and kept out of largest, which would otherwise
    // be 1 instead of 1/2.
    EXPECT_EQ(sums.blocks[0].unit + sums.blocks[1].unit, 1);
    EXPECT_NEAR(std::max(sums.blocks[0].largest, sums.blocks[1].largest), 0.5, 1e-14);
}

TEST(PauliSums, AreTheSameForEveryThreadCountAndCut) {
    const StateVector psi = normalised_random_state(ipow(3, 5), 41);
    const ShiftBlocks blocks = shift_blocks(5, 3);
    PauliSumsOptions options;
    options.alpha = 3;
    options.shannon = true;
    options.threads = 1;
    const PauliSums one = pauli_sums(psi, 5, 3, 0, blocks.blocks, options);
    options.threads = 4;
    const PauliSums four = pauli_sums(psi, 5, 3, 0, blocks.blocks, options);
    const PauliSums tail = pauli_sums(psi, 5, 3, 100, blocks.blocks, options);
    for (std::int64_t b = 0; b < blocks.blocks; ++b) {
        const auto i = static_cast<std::size_t>(b);
        // Compared exactly, without a tolerance: rounding depends on the order of additions, so
        // the thread count must not change that order within a block.
        ASSERT_EQ(one.blocks[i].power, four.blocks[i].power);
        ASSERT_EQ(one.blocks[i].shannon, four.blocks[i].shannon);
        if (b >= 100) {
            // The tail starts at block 100, so its entry 0 is block 100 of the full range.
            ASSERT_EQ(one.blocks[i].power, tail.blocks[i - 100].power);
        }
    }
}

TEST(PauliSums, StopBeforeTheStartSumsNothing) {
    const StateVector psi = normalised_random_state(ipow(2, 6), 42);
    std::stop_source source;
    // Requested before the call, so the outcome does not depend on timing.
    source.request_stop();
    PauliSumsOptions options;
    options.stop = source.get_token();
    options.threads = 2;
    const PauliSums sums = pauli_sums(psi, 6, 2, 0, shift_blocks(6, 2).blocks, options);
    EXPECT_TRUE(sums.stopped);
    for (const PauliBlockSums& b : sums.blocks) {
        EXPECT_EQ(b.power, 0.0);
    }
}

TEST(PauliSums, RefuseWhatTheyCannotMeasure) {
    // In turn: a zero state that cannot be normalised, a NaN amplitude, a range that ends past the
    // last block, and a range whose end precedes its start.
    EXPECT_THROW(pauli_sums(StateVector(4, Complex(0.0, 0.0)), 2, 2, 0, 4), std::invalid_argument);
    EXPECT_THROW(pauli_sums(StateVector(4, Complex(NAN, 0.0)), 2, 2, 0, 4), std::invalid_argument);
    EXPECT_THROW(pauli_sums(StateVector(4, Complex(1.0, 0.0)), 2, 2, 0, 5), std::invalid_argument);
    EXPECT_THROW(pauli_sums(StateVector(4, Complex(1.0, 0.0)), 2, 2, 3, 2), std::invalid_argument);
}

TEST(WignerSums, OfTheStrangeStateHaveNegativityOneThird) {
    const StateVector strange = {Complex(0.0, 0.0), Complex(1.0, 0.0), Complex(-1.0, 0.0)};
    // This state's Wigner function is -1/3 at one point and 1/6 at the other eight, so the total
    // is 8/6 - 1/3 = 1. The negative part is reported as a magnitude, 1/3.
    const WignerSums sums = wigner_sums(strange, 1, 3, 0, 3);
    double total = 0.0;
    double negative = 0.0;
    for (const WignerBlockSums& b : sums.blocks) {
        total += b.total;
        negative += b.negative;
    }
    EXPECT_NEAR(total, 1.0, 1e-15);
    EXPECT_NEAR(negative, 1.0 / 3.0, 1e-15);
    // Two amplitudes are the right length for n = 1 and d = 2, so the refusal comes from the even
    // dimension.
    EXPECT_THROW(wigner_sums(StateVector(2, Complex(1.0, 0.0)), 1, 2, 0, 2), std::invalid_argument);
}

TEST(WignerSums, OfAPureStateAndOfItsDensityMatrixAgree) {
    const StateVector psi = normalised_random_state(ipow(3, 3), 43);
    std::vector<Complex> rho;
    for (const Complex& a : psi) {
        for (const Complex& b : psi) {
            // Row-major order: the entry at (row, column) is psi[row] * conj(psi[column]).
            rho.push_back(a * std::conj(b));
        }
    }
    const WignerSums pure = wigner_sums(psi, 3, 3, 0, 27);
    const WignerSums mixed = wigner_sums_of_density(rho, 3, 3, 0, 27);
    for (std::size_t i = 0; i < 27; ++i) {
        EXPECT_NEAR(pure.blocks[i].absolute, mixed.blocks[i].absolute, 1e-15);
    }
    // Changes entry (0, 1) but not (1, 0), so the matrix is no longer Hermitian although its trace
    // is unchanged.
    rho[1] += Complex(0.1, 0.0);
    EXPECT_THROW(wigner_sums_of_density(rho, 3, 3, 0, 27), std::invalid_argument);
}

}  // namespace
}  // namespace velmar
