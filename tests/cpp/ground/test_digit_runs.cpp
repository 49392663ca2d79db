/*
 * Checks the helpers that walk a state of p^n amplitudes in stretches where one or two base-p
 * digits of the index stay fixed. The coverage tests pass a callback that tallies visits per
 * index, then require an exact tally, so a skipped index and a repeated one both fail. Where the
 * walker reports digits, they are compared with digit_of applied to the index itself. A separate
 * test passes invalid arguments and expects the callback not to run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/ground/digit_runs.h"
#include "state_helpers.h"

namespace velmar {
namespace {

using velmar::testing::digit_of;
using velmar::testing::ipow;

using velmar::testing::Shape;

// Each entry is {n, p}, so {4, 3} means 81 amplitudes. {1, 2} has no pair of qudits, and the
// two-digit test makes no walk for it.
const Shape kShapes[] = {{1, 2}, {3, 2}, {4, 3}, {2, 5}, {3, 7}};

TEST(DigitRuns, QuditBlocksCoverEveryIndexOnceWithItsDigit) {
    for (const Shape& s : kShapes) {
        const std::int64_t length = ipow(s.p, s.n);
        for (int q = 0; q < s.n; ++q) {
            std::vector<int> visits(static_cast<std::size_t>(length), 0);
            for_each_qudit_block(static_cast<std::size_t>(length), q, s.n, s.p,
                                 [&](std::int64_t start, std::int64_t stride) {
                                     // A block spans p * stride indices, and digit d owns the
                                     // stride of them that begin at start + d * stride. For n = 3
                                     // and p = 2, qudit 0 has stride 4 and one block, with digit 1
                                     // at 4..7; qudit 2 has stride 1 and blocks at 0, 2, 4 and 6.
                                     for (int d = 0; d < s.p; ++d) {
                                         for (std::int64_t r = 0; r < stride; ++r) {
                                             const std::int64_t index = start + d * stride + r;
                                             // Protects the write to visits below. A failed ASSERT
                                             // inside a lambda leaves only the lambda, so the walk
                                             // itself would continue with the next block.
                                             ASSERT_LT(index, length);
                                             ++visits[index];
                                             EXPECT_EQ(digit_of(index, q, s.n, s.p), d)
                                                 << "n=" << s.n << " p=" << s.p << " q=" << q;
                                         }
                                     }
                                 });
            for (std::int64_t i = 0; i < length; ++i) {
                ASSERT_EQ(visits[i], 1) << "n=" << s.n << " p=" << s.p << " q=" << q << " i=" << i;
            }
        }
    }
}

// Bad arguments must end in an empty walk, not an exception. With n = 3 the valid qudits are 0 to
// 2, so 3 and -1 both fall outside; length 3 with n = 2 and p = 2 is shorter than the block of 4
// that qudit 0 needs.
TEST(DigitRuns, QuditBlocksWalkNothingForArgumentsOutsideTheState) {
    struct Case {
        std::size_t length;
        int qudit;
        int n;
        int p;
    };
    // Qudit out of range, p below 1, and a length too short for one block.
    for (const Case& c : {Case{8, 3, 3, 2}, Case{8, -1, 3, 2}, Case{8, 0, 3, 0}, Case{8, 0, 3, -2},
                          Case{3, 0, 2, 2}, Case{0, 0, 1, 2}}) {
        int blocks = 0;
        for_each_qudit_block(c.length, c.qudit, c.n, c.p,
                             [&](std::int64_t, std::int64_t) { ++blocks; });
        EXPECT_EQ(blocks, 0) << "length " << c.length << " qudit " << c.qudit << " p " << c.p;
    }
}

TEST(DigitRuns, TwoDigitRunsCoverEveryIndexOnceWithBothDigits) {
    for (const Shape& s : kShapes) {
        const std::int64_t length = ipow(s.p, s.n);
        for (int hi = 0; hi < s.n; ++hi) {
            // lo starts above hi, so stride_hi is always the larger of the two strides.
            for (int lo = hi + 1; lo < s.n; ++lo) {
                const auto size = static_cast<std::size_t>(length);
                const std::int64_t stride_hi = qudit_stride(size, hi, s.n, s.p);
                const std::int64_t stride_lo = qudit_stride(size, lo, s.n, s.p);
                std::vector<int> visits(static_cast<std::size_t>(length), 0);
                // Below every valid index, so a first run at 0 passes the strict comparison.
                std::int64_t previous = -1;
                for_each_two_digit_run(length, s.p, stride_hi, stride_lo,
                                       [&](std::int64_t start, int digit_hi, int digit_lo) {
                                           EXPECT_GT(start, previous);  // increasing index order
                                           previous = start;
                                           // Both digits are constant over stride_lo consecutive
                                           // indices. For n = 3, p = 2 and the pair (0, 1), the
                                           // strides are 4 and 2, and the runs start at 0, 2, 4
                                           // and 6 with digits (0,0), (0,1), (1,0) and (1,1).
                                           for (std::int64_t r = 0; r < stride_lo; ++r) {
                                               const std::int64_t index = start + r;
                                               ++visits[index];
                                               EXPECT_EQ(digit_of(index, hi, s.n, s.p), digit_hi);
                                               EXPECT_EQ(digit_of(index, lo, s.n, s.p), digit_lo);
                                           }
                                       });
                for (std::int64_t i = 0; i < length; ++i) {
                    ASSERT_EQ(visits[i], 1) << "n=" << s.n << " p=" << s.p << " pair " << hi << lo;
                }
            }
        }
    }
}

TEST(DigitRuns, BlocksOfEachDigitVisitEveryIndexOncePerDigit) {
    for (const Shape& s : kShapes) {
        const std::int64_t length = ipow(s.p, s.n);
        std::vector<int> visits(static_cast<std::size_t>(length), 0);
        std::vector<std::int64_t> strides;
        for_each_block_of_each_digit(length, s.p, [&](std::int64_t start, std::int64_t stride) {
            // Blocks of one digit share a stride, so only changes are recorded. A walker that
            // returned to an earlier stride would add a second entry and fail the comparison with
            // expected.
            if (strides.empty() || strides.back() != stride) {
                strides.push_back(stride);
            }
            for (std::int64_t i = start; i < start + s.p * stride; ++i) {
                ++visits[i];
            }
        });
        // Least significant digit first, each digit once.
        std::vector<std::int64_t> expected;
        for (std::int64_t stride = 1; stride < length; stride *= s.p) {
            expected.push_back(stride);
        }
        EXPECT_EQ(strides, expected) << "n=" << s.n << " p=" << s.p;
        for (std::int64_t i = 0; i < length; ++i) {
            // One full pass per digit gives n visits: with n = 3 and p = 2, the passes have
            // strides 1, 2 and 4, and each index is seen three times.
            ASSERT_EQ(visits[i], s.n) << "n=" << s.n << " p=" << s.p << " i=" << i;
        }
    }
}

}  // namespace
}  // namespace velmar
