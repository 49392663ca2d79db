#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace velmar {

// base^exponent as a Count, multiplied out one factor at a time; nothing
// when the base or the exponent is negative or a product exceeds `limit`, by
// default the range of Count. Every power in the system (counts of states,
// points, amplitudes and phase indices) is formed this way, so that an
// oversized one is refused instead of wrapping around.
//
// Example: checked_power(3, 4) is 81; checked_power<int>(2, 31) is empty.
template <typename Count = std::uint64_t>
std::optional<Count> checked_power(std::int64_t base, std::int64_t exponent,
                                   Count limit = std::numeric_limits<Count>::max()) {
    if (base < 0 || exponent < 0) {
        return std::nullopt;
    }
    if (base <= 1) {
        return static_cast<Count>(exponent == 0 ? 1 : base);
    }
    // Counts of 128 bits (StateCount) are multiplied out in 128 bits.
    __extension__ typedef unsigned __int128 Wide;
    using Value = std::conditional_t<(sizeof(Count) > sizeof(std::uint64_t)), Wide, std::uint64_t>;
    Value value = 1;
    for (std::int64_t i = 0; i < exponent; ++i) {
        if (__builtin_mul_overflow(value, static_cast<Value>(base), &value) ||
            value > static_cast<Value>(limit)) {
            return std::nullopt;
        }
    }
    return static_cast<Count>(value);
}

}  // namespace velmar
