#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <optional>
#include <utility>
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
             Case{8, 2, 17963512677531904},
             Case{1, 2147483647, big_prime + big_prime * big_prime},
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

StateCount power(int p, int e) { return checked_power<StateCount>(p, e, kMaxStateCount).value(); }

// The superset's size by its formula: the sum over k of C(n, k) bases,
// p^(k(n-k)) fillings and p^(n-k) offsets, times p^(k + k(k-1)/2) 4^k phases
// for qubits and p^(2k + k(k-1)/2) for odd p.
StateCount superset_size(int n, int p) {
    StateCount total = 0;
    for (int k = 0; k <= n; ++k) {
        StateCount choose = 1;
        for (int i = 1; i <= k; ++i) {
            choose = choose * (n + 1 - i) / i;
        }
        const int phase_digits = k + k * (k - 1) / 2 + (p == 2 ? 0 : k);
        total += choose * power(p, k * (n - k) + (n - k) + phase_digits) * (p == 2 ? power(4, k) : 1);
    }
    return total;
}

// The superset past 2^63 is counted in 128 bits too (9 qubits: 4.2e19).
TEST(FidelitySearchCount, SupersetsPast2To63AreCountedExactly) {
    for (const auto& [n, p] : {std::pair{8, 2}, std::pair{9, 2}, std::pair{2, 65537},
                               std::pair{5, 3}}) {
        EXPECT_EQ(count_stabilizer_states(n, p), superset_size(n, p)) << "n=" << n << " p=" << p;
    }
}

// Each state once: p^n prod_{k=1..n} (p^k + 1) stabilizer states up to
// global phase, cut into jobs of equal size within each dimension; past 2^63
// from 10 qubits (8.8e19) and 8 qutrits (1.5e21) on.
TEST(StabilizerCount, EachStateOnceCountsTheStabilizerStates) {
    struct Case {
        int n;
        int p;
    };
    for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{6, 2}, Case{8, 2},
                          Case{9, 2}, Case{10, 2}, Case{11, 2}, Case{0, 3}, Case{1, 3}, Case{3, 3},
                          Case{6, 3}, Case{8, 3}, Case{2, 5}, Case{1, 7}, Case{3, 7},
                          Case{1, 2147483647}}) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
        StateCount expected = power(c.p, c.n);
        for (int k = 1; k <= c.n; ++k) {
            expected *= power(c.p, k) + 1;
        }
        const auto layout = search_layout(c.n, c.p, Enumeration::kEachStateOnce);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->states, expected);
        EXPECT_EQ(count_distinct_stabilizer_states(c.n, c.p), expected);
        std::int64_t jobs = 0;
        for (const DimensionLayout& d : layout->dimensions) {
            EXPECT_EQ(d.first_job, jobs);
            EXPECT_EQ(d.phases, power(c.p, d.k * (d.k + 3) / 2));
            EXPECT_EQ(d.phases % d.states_per_job, 0);
            EXPECT_EQ(d.blocks * StateCount{d.states_per_job}, d.phases);
            EXPECT_EQ(d.states_per_job % ipow(c.p, d.k), 0);  // whole runs
            const std::int64_t run =
                run_length(phase_digit_counts(d.k, c.p, Enumeration::kEachStateOnce), c.p);
            EXPECT_TRUE(d.states_per_job <= (1 << 20) || d.states_per_job == run);
            EXPECT_EQ(StateCount{d.jobs} * d.states_per_job, d.states);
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
    // 12 qubits: the top dimension alone has 2^70 jobs of 2^20 states.
    EXPECT_FALSE(search_layout(12, 2, Enumeration::kEachStateOnce).has_value());
    EXPECT_EQ(to_decimal(*count_distinct_stabilizer_states(10, 2)), "87876754128408960000");
}

TEST(StateCount, DecimalDigitsAndCheckedSums) {
    EXPECT_EQ(to_decimal(0), "0");
    EXPECT_EQ(to_decimal(-1), "-1");
    EXPECT_EQ(to_decimal(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(to_decimal(StateCount{1} << 64), "18446744073709551616");
    EXPECT_EQ(to_decimal(kMaxStateCount), "170141183460469231731687303715884105727");
    EXPECT_EQ(to_decimal(-kMaxStateCount - 1), "-170141183460469231731687303715884105728");
    EXPECT_EQ(added_counts(kMaxStateCount - 1, 1), kMaxStateCount);
    EXPECT_THROW(added_counts(kMaxStateCount, 1), std::invalid_argument);
}

}  // namespace
}  // namespace velmar
