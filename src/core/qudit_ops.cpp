#include "core/qudit_ops.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/random_draws.h"

namespace velmar {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr char kPauliLetters[] = "IXYZ";

// The draws of an annealing step are replayed bit for bit from a seed, so the
// string is built from exactly one output per letter.
std::vector<char> draw_pauli_letters(int n, Mt19937_64& rng) {
    std::vector<char> letters(static_cast<std::size_t>(n));  // negative n: length_error
    for (char& letter : letters) {
        letter = kPauliLetters[uniform_int(rng, 0, 3)];
    }
    return letters;
}

bool has_odd_y_count(const std::vector<char>& letters) {
    return std::count(letters.begin(), letters.end(), 'Y') % 2 != 0;
}

}  // namespace

StateVector roots_of_unity(int p) {
    StateVector table(static_cast<std::size_t>(p), Complex(1.0, 0.0));  // negative p: length_error
    if (p >= 2) {
        // Successive products rather than exp(2 pi i k / p) per k: every
        // operator, the projector and the callers' tests rely on these exact
        // rounded values.
        const Complex omega = std::exp(Complex(0.0, kTwoPi / static_cast<double>(p)));
        for (int k = 1; k < p; ++k) {
            table[k] = table[k - 1] * omega;
        }
    }
    return table;
}

StateVector apply_X(const StateVector& state, int qudit, int n, int p) {
    StateVector out(state.size());
    const std::int64_t stride = qudit_stride(state.size(), qudit, n, p);
    if (stride == 0) {
        return out;
    }
    const auto length = static_cast<std::int64_t>(state.size());
    const std::int64_t block = stride * p;
    const std::int64_t last_run = (p - 1) * stride;
    const Complex* in = state.data();
    Complex* dst = out.data();
    // Within a block, X rotates the runs by one: the run of digit p-1 moves to
    // the front and the runs of digits 0 ... p-2 follow it.
    for (std::int64_t b = 0; b + block <= length; b += block) {
        std::copy(in + b + last_run, in + b + block, dst + b);
        std::copy(in + b, in + b + last_run, dst + b + stride);
    }
    return out;
}

StateVector apply_Z(const StateVector& state, int qudit, int n, int p) {
    StateVector out(state.size());
    const std::int64_t stride = qudit_stride(state.size(), qudit, n, p);
    if (stride == 0) {
        return out;
    }
    const StateVector t = roots_of_unity(p);
    const auto length = static_cast<std::int64_t>(state.size());
    const std::int64_t block = stride * p;
    const Complex* in = state.data();
    Complex* dst = out.data();
    for (std::int64_t b = 0; b + block <= length; b += block) {
        for (int d = 0; d < p; ++d) {
            const Complex phase = t[d];
            const std::int64_t start = b + d * stride;
            for (std::int64_t i = start; i < start + stride; ++i) {
                dst[i] = in[i] * phase;
            }
        }
    }
    return out;
}

StateVector apply_Y(const StateVector& state, int qudit, int n, int p) {
    StateVector out(state.size());
    const std::int64_t stride = qudit_stride(state.size(), qudit, n, p);
    if (stride == 0) {
        return out;
    }
    const StateVector t = roots_of_unity(p);
    const auto length = static_cast<std::int64_t>(state.size());
    const std::int64_t block = stride * p;
    const Complex* in = state.data();
    Complex* dst = out.data();
    for (std::int64_t b = 0; b + block <= length; b += block) {
        for (int d = 0; d < p; ++d) {
            const Complex phase = t[d];
            const int to_digit = d + 1 == p ? 0 : d + 1;
            const Complex* src = in + b + d * stride;
            Complex* run = dst + b + to_digit * stride;
            for (std::int64_t r = 0; r < stride; ++r) {
                run[r] = src[r] * phase;
            }
        }
    }
    return out;
}

std::pair<StateVector, std::vector<char>> apply_random_pauli_string(const StateVector& state,
                                                                    int n, int p,
                                                                    Mt19937_64& rng,
                                                                    bool even_y_constraint) {
    std::vector<char> letters = draw_pauli_letters(n, rng);
    if (even_y_constraint && p == 2) {
        // For p = 2, P^2 = (-1)^(number of Y) with this Y, so only strings with
        // an even number of Y letters give a projector. Redraw a bounded number
        // of times, then force the parity with the last letter.
        constexpr int kMaxStrings = 100;
        for (int drawn = 1; has_odd_y_count(letters) && drawn < kMaxStrings; ++drawn) {
            letters = draw_pauli_letters(n, rng);
        }
        if (has_odd_y_count(letters)) {
            char& last = letters.back();
            last = last == 'Y' ? 'X' : 'Y';
        }
    }

    const StateVector t = roots_of_unity(p);
    StateVector acc = state;
    if (p < 2) {
        return {std::move(acc), std::move(letters)};
    }

    // P|j> = phi(j) |dest(j)>. The digits of j are tracked by an odometer
    // (qudit n-1 fastest) instead of being divided out of every index. For
    // each qudit k, prefix_phase[k + 1] and prefix_shift[k + 1] hold the phase
    // and the index shift contributed by qudits 0 ... k; when the odometer
    // carries into qudit c, only the prefixes from c on are recomputed. The
    // phase is still multiplied up in qudit order 0 ... n-1, so it is the
    // same double as a product taken afresh for each index.
    const std::size_t qudits = letters.size();
    std::vector<std::int64_t> strides(qudits, 1);
    for (std::size_t k = qudits; k-- > 1;) {
        strides[k - 1] = strides[k] * p;
    }
    std::vector<int> digits(qudits, 0);
    std::vector<Complex> prefix_phase(qudits + 1, Complex(1.0, 0.0));
    std::vector<std::int64_t> prefix_shift(qudits + 1, 0);
    const auto refresh_prefixes = [&](std::size_t from) {
        for (std::size_t k = from; k < qudits; ++k) {
            const char letter = letters[k];
            const int d = digits[k];
            prefix_phase[k + 1] =
                (letter == 'Y' || letter == 'Z') ? prefix_phase[k] * t[d] : prefix_phase[k];
            std::int64_t shift = prefix_shift[k];
            if (letter == 'X' || letter == 'Y') {
                shift += d == p - 1 ? -(p - 1) * strides[k] : strides[k];
            }
            prefix_shift[k + 1] = shift;
        }
    };

    const auto length = static_cast<std::int64_t>(state.size());
    StateVector cur = state;
    StateVector nxt(state.size());
    Complex z = t[1];
    for (int m = 1; m < p; ++m) {
        std::fill(digits.begin(), digits.end(), 0);
        refresh_prefixes(0);
        for (std::int64_t j = 0; j < length; ++j) {
            const std::int64_t dest = j + prefix_shift[qudits];
            const Complex moved = cur[j] * prefix_phase[qudits];
            nxt[dest] = moved;
            // P is a permutation of the indices, so every entry of nxt is
            // written exactly once and acc[dest] + nxt[dest] * z can be formed
            // right here instead of in a second sweep.
            acc[dest] = acc[dest] + moved * z;

            std::size_t k = qudits;
            while (k > 0 && ++digits[k - 1] == p) {
                digits[k - 1] = 0;
                --k;
            }
            refresh_prefixes(k > 0 ? k - 1 : 0);
        }
        z = z * t[1];
        std::swap(cur, nxt);
    }
    return {std::move(acc), std::move(letters)};
}

}  // namespace velmar
