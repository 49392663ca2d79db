#pragma once

#include <cstdint>
#include <utility>

#include "core/ground/mt19937_64.h"

namespace velmar {

// Uniform integer in [a, b] by the multiply-and-reject rule: the high word of
// the 128-bit product x * r, redrawn while the low word falls below
// (2^64 - r) mod r. Every draw consumes at least one output, also for a = b.
inline std::int64_t uniform_int(Mt19937_64& rng, std::int64_t a, std::int64_t b) {
    const std::uint64_t range =
        static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a) + 1u;
    if (range == 0) {  // the whole 64-bit range
        return static_cast<std::int64_t>(rng());
    }
    unsigned __int128 product = static_cast<unsigned __int128>(rng()) * range;
    const std::uint64_t threshold = (0 - range) % range;
    while (static_cast<std::uint64_t>(product) < threshold) {
        product = static_cast<unsigned __int128>(rng()) * range;
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                     static_cast<std::uint64_t>(product >> 64));
}

// Uniform real in [0, 1): one output scaled by 2^-64. Rounding to the nearest
// double can give exactly 1.0, which is replaced by the largest double below 1.
inline double uniform_real(Mt19937_64& rng) {
    const double value = static_cast<double>(rng()) * 0x1p-64;
    return value < 1.0 ? value : 0x1.fffffffffffffp-1;
}

// Two distinct integers of [0, count): the first drawn once, the second
// redrawn until it differs from the first, so the draws follow each other in
// the stream exactly as two separate uniform_int calls would. Requires
// count >= 2.
//
// Example: for count = 2 the pair is (a, 1 - a), after as many outputs as it
// takes to draw 1 - a once more.
inline std::pair<int, int> distinct_pair(Mt19937_64& rng, int count) {
    const auto first = static_cast<int>(uniform_int(rng, 0, count - 1));
    auto second = static_cast<int>(uniform_int(rng, 0, count - 1));
    while (second == first) {
        second = static_cast<int>(uniform_int(rng, 0, count - 1));
    }
    return {first, second};
}

}  // namespace velmar
