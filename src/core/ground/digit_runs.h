#pragma once

#include <cstddef>
#include <cstdint>

namespace velmar {

// Walks of a vector whose index is a number in base p, by runs of consecutive
// amplitudes that share some digits. A digit of stride s splits the vector
// into blocks of p * s amplitudes; digit value d occupies the run
// [b + d * s, b + (d + 1) * s) of the block starting at b. No index is ever
// divided into digits.

// Calls block(start) for the start of every whole block of p * stride
// amplitudes in [0, length), in increasing order. Requires p, stride >= 1.
//
// Example: length 12, p = 3, stride 2 calls block(0) and block(6); digit 1
// of the block at 6 is the run [8, 10).
template <typename BlockFn>
void for_each_digit_block(std::int64_t length, int p, std::int64_t stride, BlockFn&& block) {
    const std::int64_t size = stride * p;
    for (std::int64_t start = 0; start + size <= length; start += size) {
        block(start);
    }
}

// Calls block(start, stride) for every block of every digit of a vector of
// length p^k, the least significant digit (stride 1) first: the passes of a
// transform applied along each coordinate in turn. Requires p >= 2.
//
// Example: length 4, p = 2 calls block(0, 1), block(2, 1), block(0, 2).
template <typename BlockFn>
void for_each_block_of_each_digit(std::int64_t length, int p, BlockFn&& block) {
    for (std::int64_t stride = 1; stride < length; stride *= p) {
        for_each_digit_block(length, p, stride, [&](std::int64_t start) { block(start, stride); });
    }
}

// Stride of a qudit in a vector of `length` amplitudes: p^(n-1-qudit), the
// distance between indices whose digits differ by one in that qudit (qudit 0
// is the most significant digit). Built by repeated multiplication.
//
// Returns 0 when the qudit is outside 0 ... n-1, when p < 1, or when not even
// one block fits into `length`. Callers inside the module never pass such
// arguments; the operators then walk no run, so a broken precondition can
// never make them read or write outside the vectors.
inline std::int64_t qudit_stride(std::size_t length, int qudit, int n, int p) {
    if (p < 1 || qudit < 0 || qudit >= n) {
        return 0;
    }
    const auto total = static_cast<std::int64_t>(length);
    std::int64_t stride = 1;
    for (int k = qudit; k < n; ++k) {
        // The last round checks that one whole block, p * stride, fits.
        if (stride > total / p) {
            return 0;
        }
        if (k + 1 < n) {
            stride *= p;
        }
    }
    return stride;
}

// Calls block(start, stride) for every block of one qudit of an n-qudit
// state of `length` amplitudes, with that qudit's stride; walks nothing where
// qudit_stride is 0.
//
// Example: length 8, qudit 1 of n = 3, p = 2 calls block(0, 2) and
// block(4, 2).
template <typename BlockFn>
void for_each_qudit_block(std::size_t length, int qudit, int n, int p, BlockFn&& block) {
    const std::int64_t stride = qudit_stride(length, qudit, n, p);
    if (stride == 0) {
        return;
    }
    for_each_digit_block(static_cast<std::int64_t>(length), p, stride,
                         [&](std::int64_t start) { block(start, stride); });
}

// Calls run(start, digit_hi, digit_lo) for every run of `stride_lo`
// consecutive amplitudes that share the digits of two qudits, in increasing
// index order. `stride_hi` belongs to the more significant of the two qudits
// and is a multiple of p * stride_lo, so the runs tile the whole blocks of
// the outer qudit exactly.
//
// Example: length 8, p = 2, stride_hi 4, stride_lo 1 calls run(0, 0, 0),
// run(1, 0, 1), run(2, 0, 0), run(3, 0, 1), run(4, 1, 0), ...
template <typename RunFn>
void for_each_two_digit_run(std::int64_t length, int p, std::int64_t stride_hi,
                            std::int64_t stride_lo, RunFn&& run) {
    const std::int64_t block_lo = stride_lo * p;
    for_each_digit_block(length, p, stride_hi, [&](std::int64_t b1) {
        for (int digit_hi = 0; digit_hi < p; ++digit_hi) {
            const std::int64_t base = b1 + digit_hi * stride_hi;
            for (std::int64_t b2 = base; b2 < base + stride_hi; b2 += block_lo) {
                for (int digit_lo = 0; digit_lo < p; ++digit_lo) {
                    run(b2 + digit_lo * stride_lo, digit_hi, digit_lo);
                }
            }
        }
    });
}

}  // namespace velmar
