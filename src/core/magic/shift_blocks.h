#pragma once

// The shifts of a magic measure's transforms and how they are cut: every
// measure of a state of n qudits of dimension d (the Pauli spectrum, the
// Wigner function) is d^n transforms of length d^n, one per shift x in
// Z_d^n, the shifts numbered as basis states are (qudit 0 the most
// significant digit). The shifts are cut into blocks of a size fixed by n and
// d alone, so that what a block sums is the same however the blocks are
// shared among threads or cluster tasks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "core/ground/api.h"

namespace velmar {

struct ShiftBlocks {
    int n = 0;
    int d = 2;
    std::int64_t points = 1;            // d^n: shifts, and points of each transform
    std::int64_t blocks = 1;            // a power of d, at most kMostShiftBlocks
    std::int64_t shifts_per_block = 1;  // points / blocks
};

// Few enough blocks that the partial sums of a whole run stay small, enough
// for every thread of a large machine and many cluster tasks.
inline constexpr std::int64_t kMostShiftBlocks = 4096;

// Why a magic measure cannot run on `size` amplitudes of n qudits of
// dimension d, as a sentence ending in a period, or nullptr: n >= 0, d
// prime, size = d^n, and d^(2n) (the entries of the Pauli spectrum) within
// the signed 64-bit range.
VELMAR_API const char* magic_argument_error(std::size_t size, int n, int d);

// The blocks of n qudits of dimension d, whose arguments were checked.
VELMAR_API ShiftBlocks shift_blocks(int n, int d);

// Why [first, last) is not a range of the blocks, or nullptr.
VELMAR_API const char* block_range_error(const ShiftBlocks& blocks, std::int64_t first,
                                         std::int64_t last);

namespace detail {

// The index map t -> sum_i ((c_i + m t_i) mod d) d^(n-1-i) on the digits t_i
// of an index of n digits, c_i those of an offset: a shift (m = 1) or a
// reflection about the offset (m = d - 1), digit by digit. Kept as two tables
// of about d^(n/2) entries, for the high and the low digits, so that setting
// a new offset costs far less than the transform it serves.
class DigitMap {
public:
    DigitMap(int n, int d);

    void set(std::int64_t offset, int multiplier);

    std::int64_t low_size() const { return static_cast<std::int64_t>(low_.size()); }
    std::int64_t high_size() const { return static_cast<std::int64_t>(high_.size()); }
    // The image of the index high * low_size() + low.
    std::int64_t operator()(std::int64_t high, std::int64_t low) const {
        return high_[static_cast<std::size_t>(high)] + low_[static_cast<std::size_t>(low)];
    }

private:
    int d_;
    int low_digits_;
    int high_digits_;
    std::vector<std::int64_t> high_;  // scaled by low_size()
    std::vector<std::int64_t> low_;
};

// Runs block_work(block, slot) for every block of [first, last), each once,
// on `threads` threads (0: every hardware thread; never more than there are
// blocks), `slot` naming the thread so that it can keep a workspace of its
// own. No further block starts once `stop` is requested; a block's work is
// expected to look at `stop` itself between shifts. Throws
// std::invalid_argument for a negative thread count.
void for_each_block(std::int64_t first, std::int64_t last, int threads, std::stop_token stop,
                    const std::function<void(std::int64_t, int)>& block_work);

// The threads for_each_block runs for `count` blocks.
int block_threads(int requested, std::int64_t count);

}  // namespace detail
}  // namespace velmar
