#include <gtest/gtest.h>

#include <random>

#include "core/ground/mt19937_64.h"
#include "core/ground/random_draws.h"

namespace velmar {
namespace {

TEST(RandomDraws, GeneratorMatchesTheStandardMersenneTwister) {
    // std::mt19937_64 is pinned down by the C++ standard, output for output.
    for (std::uint64_t seed : {0ULL, 42ULL, 5489ULL, ~0ULL}) {
        Mt19937_64 ours(seed);
        std::mt19937_64 reference(seed);
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(ours(), reference()) << "seed " << seed << " output " << i;
        }
    }
    Mt19937_64 standard_seed;
    for (int i = 1; i < 10000; ++i) {
        standard_seed();
    }
    EXPECT_EQ(standard_seed(), 9981545732273789042ULL);
}

TEST(RandomDraws, UniformIntFollowsMultiplyAndReject) {
    // r = 2^63 + 1 rejects almost half of all products, so the redraw path is
    // exercised constantly; values must come from the accepted output only.
    const std::uint64_t r = (1ULL << 63) + 1;
    const std::uint64_t threshold = (0 - r) % r;
    Mt19937_64 rng(7);
    std::mt19937_64 reference(7);
    int rejections = 0;
    for (int i = 0; i < 1000; ++i) {
        unsigned __int128 product;
        while (true) {
            product = static_cast<unsigned __int128>(reference()) * r;
            if (static_cast<std::uint64_t>(product) >= threshold) break;
            ++rejections;
        }
        const auto expected = static_cast<std::uint64_t>(product >> 64);
        ASSERT_EQ(static_cast<std::uint64_t>(uniform_int(rng, 0, static_cast<std::int64_t>(r - 1))),
                  expected);
    }
    EXPECT_GT(rejections, 300);
    EXPECT_EQ(rng(), reference());  // both consumed the same outputs
}

TEST(RandomDraws, PowerOfTwoRangeTakesTopBitsAndEveryDrawConsumesOneOutput) {
    Mt19937_64 rng(42);
    Mt19937_64 copy = rng;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t x = copy();
        EXPECT_EQ(uniform_int(rng, 0, 3), static_cast<std::int64_t>(x >> 62));
    }
    // A single-value range still consumes one output.
    Mt19937_64 advanced = rng;
    advanced();
    EXPECT_EQ(uniform_int(rng, 5, 5), 5);
    EXPECT_EQ(rng, advanced);
    // Offsets and negative bounds.
    for (int i = 0; i < 200; ++i) {
        const std::int64_t v = uniform_int(rng, -3, 2);
        EXPECT_GE(v, -3);
        EXPECT_LE(v, 2);
    }
}

TEST(RandomDraws, UniformRealScalesOneOutputIntoTheHalfOpenInterval) {
    Mt19937_64 rng(123);
    Mt19937_64 copy = rng;
    for (int i = 0; i < 1000; ++i) {
        const double expected = static_cast<double>(copy()) * 0x1p-64;
        const double value = uniform_real(rng);
        EXPECT_LT(value, 1.0);
        EXPECT_GE(value, 0.0);
        if (expected < 1.0) {
            EXPECT_EQ(value, expected);
        } else {
            EXPECT_EQ(value, 0.9999999999999999);
        }
    }
}

TEST(RandomDraws, DistinctPairRedrawsOnlyTheSecondAndKeepsTheStream) {
    // The gates and moves that take two qudits drew them with two uniform_int
    // calls and a redraw loop; the seeded results depend on that order.
    for (const int count : {2, 3, 7}) {
        Mt19937_64 rng(2024);
        Mt19937_64 twin = rng;
        int redraws = 0;
        for (int i = 0; i < 500; ++i) {
            const int first = static_cast<int>(uniform_int(twin, 0, count - 1));
            int second = static_cast<int>(uniform_int(twin, 0, count - 1));
            while (second == first) {
                second = static_cast<int>(uniform_int(twin, 0, count - 1));
                ++redraws;
            }
            const auto [a, b] = distinct_pair(rng, count);
            ASSERT_EQ(a, first) << "count " << count << " draw " << i;
            ASSERT_EQ(b, second) << "count " << count << " draw " << i;
            ASSERT_NE(a, b);
        }
        EXPECT_GT(redraws, 0) << "count " << count;
        EXPECT_EQ(rng, twin) << "count " << count;
    }
}

}  // namespace
}  // namespace velmar
