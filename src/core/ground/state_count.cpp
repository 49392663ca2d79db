#include "core/ground/state_count.h"

#include <algorithm>

namespace velmar {

std::string to_decimal(StateCount count) {
    // Digits of the magnitude in unsigned arithmetic, where the most
    // negative count has one too.
    __extension__ typedef unsigned __int128 Magnitude;
    Magnitude magnitude = count < 0 ? Magnitude{0} - static_cast<Magnitude>(count)
                                    : static_cast<Magnitude>(count);
    std::string digits;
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

}  // namespace velmar
