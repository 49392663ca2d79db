/*
 * Produces a reproducible stream of 64-bit pseudo-random words from a 312-word state. Seeding
 * fills the state and sets the index past its end, so the first draw runs the twist that renews
 * all the words; each draw then scrambles one word and advances the index.
 */
#pragma once

#include <array>
#include <cstdint>

namespace velmar {

// The 64-bit Mersenne Twister (Matsumoto and Nishimura, 2000) with its
// standard seeding. Written out here so that every draw of the system is the
// same whatever C++ standard library the module is built with.
class Mt19937_64 {
public:
    using result_type = std::uint64_t;

    explicit Mt19937_64(std::uint64_t seed = 5489u) { reseed(seed); }

    void reseed(std::uint64_t seed) {
        state_[0] = seed;
        for (std::size_t i = 1; i < kWords; ++i) {
            const std::uint64_t prev = state_[i - 1];
            state_[i] = 6364136223846793005ULL * (prev ^ (prev >> 62)) + i;
        }
        index_ = kWords;
    }

    std::uint64_t operator()() {
        if (index_ >= kWords) {
            twist();
        }
        std::uint64_t x = state_[index_++];
        x ^= (x >> 29) & 0x5555555555555555ULL;
        x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
        x ^= (x << 37) & 0xFFF7EEE000000000ULL;
        x ^= x >> 43;
        return x;
    }

    static constexpr std::uint64_t min() { return 0; }
    static constexpr std::uint64_t max() { return ~std::uint64_t{0}; }

    // The index is compared along with the words, so two generators are equal only at the same
    // position in the stream.
    friend bool operator==(const Mt19937_64&, const Mt19937_64&) = default;

private:
    static constexpr std::size_t kWords = 312;
    static constexpr std::size_t kShift = 156;
    static constexpr std::uint64_t kUpper = 0xFFFFFFFF80000000ULL;
    static constexpr std::uint64_t kLower = 0x7FFFFFFFULL;
    static constexpr std::uint64_t kMatrix = 0xB5026F5AA96619E9ULL;

    void twist() {
        // Works in place, in ascending order: from i = 156 on, the word at (i + kShift) % kWords
        // is already a new one, and the last step also reads the new state_[0]. Another order
        // would change the stream.
        for (std::size_t i = 0; i < kWords; ++i) {
            const std::uint64_t y = (state_[i] & kUpper) | (state_[(i + 1) % kWords] & kLower);
            std::uint64_t next = state_[(i + kShift) % kWords] ^ (y >> 1);
            if (y & 1u) {
                next ^= kMatrix;
            }
            state_[i] = next;
        }
        index_ = 0;
    }

    std::array<std::uint64_t, kWords> state_{};
    std::size_t index_ = kWords;
};

}  // namespace velmar
