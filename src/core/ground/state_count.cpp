/*
 * Writes 128-bit counts in decimal, digit by digit, and adds them with a check for overflow.
 */
#include "core/ground/state_count.h"

#include <algorithm>
#include <stdexcept>

namespace velmar {

std::string to_decimal(StateCount count) {
    // Digits of the magnitude in unsigned arithmetic, where the most
    // negative count has one too.
    __extension__ typedef unsigned __int128 Magnitude;
    // Unsigned subtraction wraps modulo 2^128, so -5 gives 5.
    Magnitude magnitude = count < 0 ? Magnitude{0} - static_cast<Magnitude>(count)
                                    : static_cast<Magnitude>(count);
    std::string digits;
    // Runs at least once, so that zero prints as "0"; digits come lowest first and are reversed at
    // the end.
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (count < 0) {
        digits.push_back('-');
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

StateCount added_counts(StateCount a, StateCount b) {
    StateCount sum = 0;
    // Signed overflow is undefined, so it must be caught during the addition, not afterwards.
    if (__builtin_add_overflow(a, b, &sum)) {
        throw std::invalid_argument("counts add up past the 128-bit range.");
    }
    return sum;
}

}  // namespace velmar
