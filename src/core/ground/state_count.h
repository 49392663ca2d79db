#pragma once

// Counts of stabilizer states and indices among a coset's phases: past 2^63
// from 10 qubits and 8 qutrits on, so held in 128 bits, exact far beyond
// anything a search can go through.

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

namespace velmar {

__extension__ typedef __int128 StateCount;

inline constexpr StateCount kMaxStateCount = std::numeric_limits<StateCount>::max();

// The count in decimal digits, a minus sign first when it is negative: the
// console lines print counts as they print 64-bit integers.
//
// Example: to_decimal(StateCount{1} << 64) is "18446744073709551616".
std::string to_decimal(StateCount count);

// a + b. Throws std::invalid_argument when the sum leaves the range, which
// no search's own counts reach (its layout bounds them), only counts merged
// from partial results that no search made.
StateCount added_counts(StateCount a, StateCount b);

// A count that several threads add to: the states a search has covered, for
// its progress lines. A lock rather than an atomic, since 128-bit atomics
// need a library of their own on most platforms; the searches add a batch of
// states at a time, not a state.
class SharedStateCount {
public:
    void add(StateCount states) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ += states;
    }
    StateCount load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    StateCount value_ = 0;
};

}  // namespace velmar
