#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/ground/stabilizer_count.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using testing::ipow;

TEST(FidelitySearchCount, OverflowAndInvalidArgumentsGiveNoCount) {
    const std::int64_t big_prime = 2147483647;
    struct Case {
        int n;
        int p;
        std::optional<std::int64_t> expected;
    };
    for (const Case& c : {
             Case{8, 2, 17963512677531904},  // largest qubit count that fits
             Case{9, 2, std::nullopt},        // its k = 9 term alone is 2^63
             Case{1, 2147483647, big_prime + big_prime * big_prime},
             Case{2, 65537, std::nullopt},
             Case{-1, 2, std::nullopt},
             Case{2, 1, std::nullopt},
             Case{2, 0, std::nullopt},
             Case{2147483647, 2, std::nullopt},  // the loops over n must not run to int's end
             Case{2147483647, 2147483647, std::nullopt},
         }) {
        EXPECT_EQ(count_stabilizer_states(c.n, c.p), c.expected) << "n=" << c.n << " p=" << c.p;
    }
    for (const int p : {2, 3, 2147483647}) {
        EXPECT_EQ(count_distinct_stabilizer_states(2147483647, p), std::nullopt) << p;
    }
}

// Each state once: p^n prod_{k=1..n} (p^k + 1) stabilizer states up to
// global phase, cut into jobs of equal size within each dimension.
TEST(StabilizerCount, EachStateOnceCountsTheStabilizerStates) {
    struct Case {
        int n;
        int p;
    };
    for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{6, 2}, Case{8, 2},
                          Case{0, 3}, Case{1, 3}, Case{3, 3}, Case{6, 3}, Case{2, 5}, Case{1, 7},
                          Case{3, 7}, Case{1, 2147483647}}) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
        std::int64_t expected = ipow(c.p, c.n);
        for (int k = 1; k <= c.n; ++k) {
            expected *= ipow(c.p, k) + 1;
        }
        const auto layout = search_layout(c.n, c.p, Enumeration::kEachStateOnce);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->states, expected);
        EXPECT_EQ(count_distinct_stabilizer_states(c.n, c.p), expected);
        std::int64_t jobs = 0;
        for (const DimensionLayout& d : layout->dimensions) {
            EXPECT_EQ(d.first_job, jobs);
            EXPECT_EQ(d.phases, ipow(c.p, d.k * (d.k + 3) / 2));
            EXPECT_EQ(d.phases % d.states_per_job, 0);
            EXPECT_EQ(d.states_per_job % ipow(c.p, d.k), 0);  // whole runs
            EXPECT_TRUE(d.states_per_job <= (1 << 20) || d.states_per_job == ipow(c.p, d.k));
            EXPECT_EQ(d.jobs * d.states_per_job, d.states);
            EXPECT_EQ(d.subspaces * d.offsets * d.phases, d.states);
            jobs += d.jobs;
        }
        EXPECT_EQ(layout->jobs, jobs);
    }
    // The superset's layout: one job per (subspace, offset) while they are
    // small, blocks of them once they are large (six qubits: one pair of
    // 2^33 states in full dimension).
    const auto superset = search_layout(3, 2, Enumeration::kSuperset);
    ASSERT_TRUE(superset.has_value());
    EXPECT_EQ(superset->states, 7560);
    for (const DimensionLayout& d : superset->dimensions) {
        EXPECT_EQ(d.states_per_job, d.phases);
    }
    const auto six = search_layout(6, 2, Enumeration::kSuperset);
    ASSERT_TRUE(six.has_value());
    for (const DimensionLayout& d : six->dimensions) {
        EXPECT_LE(d.states_per_job, 1 << 20);
        EXPECT_EQ(d.jobs * d.states_per_job, d.states);
        EXPECT_EQ(d.phases % d.states_per_job, 0);
    }
    EXPECT_EQ(six->dimensions[6].jobs, (std::int64_t{1} << 33) >> 20);
    EXPECT_FALSE(search_layout(-1, 2, Enumeration::kEachStateOnce).has_value());
    EXPECT_FALSE(search_layout(2, 1, Enumeration::kEachStateOnce).has_value());
    EXPECT_FALSE(search_layout(10, 2, Enumeration::kEachStateOnce).has_value());  // 1.3e19
    EXPECT_TRUE(search_layout(9, 2, Enumeration::kEachStateOnce).has_value());
}

}  // namespace
}  // namespace velmar
