/*
 * Checks the arguments of a magic measure, cuts its d^n shifts into blocks, and runs work over a
 * range of them on one or more threads. The argument checks must come first: shift_blocks and
 * DigitMap use powers of d without testing them for overflow again. DigitMap::set rewrites both of
 * its tables through fill, so a map being set must not be read by another thread.
 */
#include "core/magic/shift_blocks.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/exhaustive/job_range.h"
#include "core/ground/checked_power.h"
#include "core/ground/state_vector.h"
#include "core/runtime/worker_pool.h"

namespace velmar {

const char* magic_argument_error(std::size_t size, int n, int d) {
    if (n < 0) {
        return "n must be non-negative.";
    }
    if (!is_prime(d)) {
        return "d must be a prime.";
    }
    if (!checked_power<std::int64_t>(d, 2 * static_cast<std::int64_t>(n))) {
        return "d**(2n) is too large: the Pauli spectrum would not have a 64-bit size.";
    }
    // d^n can be dereferenced untested because d^(2n) was just shown to fit.
    if (size != static_cast<std::size_t>(*checked_power<std::int64_t>(d, n))) {
        return "target must have d**n entries.";
    }
    return nullptr;
}

ShiftBlocks shift_blocks(int n, int d) {
    ShiftBlocks b;
    b.n = n;
    b.d = d;
    for (int i = 0; i < n; ++i) {
        b.points *= d;
        // Once a factor d no longer fits, blocks stays put while points keeps growing: d = 3, n =
        // 10 gives 3^7 = 2187 blocks, as 6561 > 4096, of 27 shifts each.
        if (b.blocks * d <= kMostShiftBlocks) {
            b.blocks *= d;
        }
    }
    b.shifts_per_block = b.points / b.blocks;
    return b;
}

const char* block_range_error(const ShiftBlocks& blocks, std::int64_t first, std::int64_t last) {
    if (first < 0 || last < first || last > blocks.blocks) {
        return "first and last must satisfy 0 <= first <= last <= blocks.";
    }
    return nullptr;
}

namespace detail {

namespace {

// table[t] = scale * sum_i ((c_i + m t_i) mod d) d^i over the `digits` low
// digits t_i of t and c_i of the offset, t_0 the least significant.
void fill(std::vector<std::int64_t>& table, int digits, int d, std::int64_t offset, int multiplier,
          std::int64_t scale) {
    table.assign(1, 0);
    std::int64_t weight = 1;
    for (int i = 0; i < digits; ++i) {
        const int c = static_cast<int>(offset % d);
        offset /= d;
        const std::size_t size = table.size();
        table.resize(size * static_cast<std::size_t>(d));
        // Digit a = 0 overwrites the entries table[r] that the other digits read, so it goes last.
        for (int a = d - 1; a >= 0; --a) {
            const std::int64_t image = ((c + multiplier * a) % d) * weight * scale;
            for (std::size_t r = 0; r < size; ++r) {
                table[static_cast<std::size_t>(a) * size + r] = table[r] + image;
            }
        }
        weight *= d;
    }
}

}  // namespace

DigitMap::DigitMap(int n, int d)
    : d_(d), low_digits_((n + 1) / 2), high_digits_(n / 2), high_(1, 0), low_(1, 0) {
    low_.resize(static_cast<std::size_t>(*checked_power<std::int64_t>(d, low_digits_)));
    high_.resize(static_cast<std::size_t>(*checked_power<std::int64_t>(d, high_digits_)));
}

void DigitMap::set(std::int64_t offset, int multiplier) {
    // Taken before fill shrinks and regrows low_; scaling the high table by it lets operator()
    // join both halves with one addition.
    const auto low_size = static_cast<std::int64_t>(low_.size());
    fill(low_, low_digits_, d_, offset % low_size, multiplier, 1);
    fill(high_, high_digits_, d_, offset / low_size, multiplier, low_size);
}

int block_threads(int requested, std::int64_t count) {
    if (requested < 0) {
        throw std::invalid_argument("threads must be 0 (every hardware thread) or positive.");
    }
    std::int64_t threads = requested;
    if (threads == 0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        threads = hardware == 0 ? 4 : hardware;
    }
    // An empty range still gets one thread, so callers can size their workspaces by this.
    return static_cast<int>(std::max<std::int64_t>(1, std::min({threads, count, std::int64_t{kMaxSearchThreads}})));
}

void for_each_block(std::int64_t first, std::int64_t last, int threads, std::stop_token stop,
                    const std::function<void(std::int64_t, int)>& block_work) {
    const int count = block_threads(threads, last - first);
    // A single thread runs the blocks on the caller's own thread, as slot 0, without a pool.
    if (count == 1) {
        for (std::int64_t b = first; b < last && !stop.stop_requested(); ++b) {
            block_work(b, 0);
        }
        return;
    }
    WorkerPool pool(count);
    pool.run(last - first, [&](std::int64_t index, int slot) { block_work(first + index, slot); },
             stop);
}

}  // namespace detail
}  // namespace velmar
