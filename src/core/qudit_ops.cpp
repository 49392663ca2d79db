#include "core/qudit_ops.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/digit_runs.h"
#include "core/random_draws.h"
#include "core/unit_roots.h"

namespace velmar {
namespace {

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

// std::popcount compiles to a library call unless the POPCNT instruction may
// be assumed, which a portable x86-64 build does not do.
inline int count_bits(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// acc += omega * P psi for a string P of n < 64 qubit letters and a state of
// 2^n amplitudes, without index tables. P|j> = phi(j) |j ^ flip>: flip holds
// the bits of the X and Y letters, and phi(j) is omega multiplied up once per
// set bit of j under a Y or Z letter. That is entry popcount(j & phase_bits)
// of a table of successive powers, the same double as the product over the
// letters in qudit order of the general sweep, where a factor t[0] = 1
// changes nothing.
void add_qubit_string_image(const StateVector& psi, const std::vector<char>& letters,
                            Complex omega, StateVector& acc) {
    const std::size_t n = letters.size();
    std::uint64_t flip = 0;
    std::uint64_t phase_bits = 0;
    std::array<Complex, 64> powers;
    powers[0] = Complex(1.0, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t bit = std::uint64_t{1} << (n - 1 - k);  // qudit 0 is the top bit
        if (letters[k] == 'X' || letters[k] == 'Y') {
            flip |= bit;
        }
        if (letters[k] == 'Y' || letters[k] == 'Z') {
            phase_bits |= bit;
        }
        if (k + 1 < powers.size()) {
            powers[k + 1] = multiply(powers[k], omega);
        }
    }
    const std::uint64_t length = psi.size();
    for (std::uint64_t j = 0; j < length; ++j) {
        const Complex moved = multiply(psi[j], powers[count_bits(j & phase_bits)]);
        Complex& target = acc[j ^ flip];
        target = target + multiply(moved, omega);
    }
}

// acc += sum_m omega^m P^m psi, m = 1 ... p-1, for a string of any length
// and any p >= 2.
//
// P|j> = phi(j) |dest(j)>, with phi the product of t[d_k] over the Y and
// Z letters in qudit order (starting from 1) and dest(j) the index with
// the X and Y digits advanced by one. No index is divided into digits:
//  - the last `tail` qudits form blocks of `block` = p^tail consecutive
//    indices. Their index shifts are the same for every block and are
//    tabulated once; their phases are expanded for each block from the
//    block's outer phase, one qudit at a time in qudit order;
//  - the digits of the outer qudits are tracked by an odometer that
//    advances once per block. prefix_phase[k + 1] and prefix_shift[k + 1]
//    hold the phase and index shift of qudits 0 ... k, and a carry into
//    qudit c recomputes only the prefixes from c on.
// Every phase is thus multiplied up in qudit order exactly as a product
// taken afresh for each index, and gives the same double.
void add_qudit_string_images(const StateVector& state, const std::vector<char>& letters, int p,
                             StateVector& acc) {
    const StateVector t = roots_of_unity(p);
    const Complex omega = t[1];
    Complex z = omega;
    const auto length = static_cast<std::int64_t>(state.size());
    const auto has_phase = [&](std::size_t k) { return letters[k] == 'Y' || letters[k] == 'Z'; };
    const auto has_shift = [&](std::size_t k) { return letters[k] == 'X' || letters[k] == 'Y'; };
    const std::size_t qudits = letters.size();
    const auto digit_count = static_cast<std::size_t>(p);

    constexpr std::int64_t kTargetBlock = 1024;
    std::size_t tail = 1;
    std::int64_t block = p;
    while (tail < qudits && block <= kTargetBlock / p) {
        block *= p;
        ++tail;
    }
    const std::size_t outer = qudits - tail;
    const auto block_size = static_cast<std::size_t>(block);

    // All index tables share one allocation, all phase tables and working
    // vectors another: at the sizes of an annealing step the allocations cost
    // as much as the sweeps.
    std::vector<std::int64_t> index_tables(qudits * digit_count + block_size + 2 * outer + 1, 0);
    // shift_table[k * p + d]: the index change of qudit k at digit d.
    const std::span<std::int64_t> shift_table(index_tables.data(), qudits * digit_count);
    // Index shift inside a block, expanded digit by digit like the phases.
    const std::span<std::int64_t> tail_shift(shift_table.data() + shift_table.size(), block_size);
    const std::span<std::int64_t> prefix_shift(tail_shift.data() + block_size, outer + 1);
    const std::span<std::int64_t> digits(prefix_shift.data() + outer + 1, outer);
    // acc <- acc + omega^m P^m psi for m = 1 ... p-1. The first pass reads psi
    // itself and the last one need not keep P^m psi: p = 2 needs no working
    // vector besides acc, p = 3 one, larger p two that take turns.
    const std::size_t working_vectors = std::min<std::size_t>(digit_count - 2, 2);
    std::vector<Complex> phase_tables(block_size + outer + 1 + working_vectors * state.size(),
                                      Complex(1.0, 0.0));
    const std::span<Complex> tail_phase(phase_tables.data(), block_size);
    const std::span<Complex> prefix_phase(tail_phase.data() + block_size, outer + 1);
    Complex* nxt = prefix_phase.data() + outer + 1;
    Complex* cur = nxt + (working_vectors == 2 ? state.size() : 0);

    {
        std::int64_t stride = 1;
        for (std::size_t k = qudits; k-- > 0;) {
            if (has_shift(k)) {
                for (int d = 0; d < p; ++d) {
                    shift_table[k * p + d] = d == p - 1 ? -(p - 1) * stride : stride;
                }
            }
            if (k > 0) {
                stride *= p;
            }
        }
    }
    for (std::size_t k = outer, size = 1; k < qudits; ++k, size *= digit_count) {
        for (std::size_t e = size; e-- > 0;) {
            const std::int64_t before = tail_shift[e];
            for (int d = p; d-- > 0;) {
                tail_shift[e * p + d] = before + shift_table[k * p + d];
            }
        }
    }
    for (std::int64_t i = 0; i < block; ++i) {
        tail_shift[i] += i;
    }
    // Expands tail_phase[0] into the phases of the whole block. Entry e of one
    // level becomes entries e * p ... e * p + p - 1 of the next; going down
    // from the last entry never overwrites one that is still to be read.
    // Digit 0 keeps the phase as it is: t[0] = 1 and a product of roots has
    // no zero component whose sign a multiplication by 1 could flip, so the
    // product would give the same double.
    const auto expand_tail_phases = [&] {
        for (std::size_t k = outer, size = 1; k < qudits; ++k, size *= digit_count) {
            const bool phased = has_phase(k);
            for (std::size_t e = size; e-- > 0;) {
                const Complex before = tail_phase[e];
                for (int d = p; d-- > 1;) {
                    tail_phase[e * p + d] = phased ? multiply(before, t[d]) : before;
                }
                tail_phase[e * p] = before;
            }
        }
    };

    const auto refresh_prefixes = [&](std::size_t from) {
        for (std::size_t k = from; k < outer; ++k) {
            const auto d = static_cast<int>(digits[k]);
            prefix_phase[k + 1] = has_phase(k) && d != 0 ? multiply(prefix_phase[k], t[d])
                                                         : prefix_phase[k];
            prefix_shift[k + 1] = prefix_shift[k] + shift_table[k * p + d];
        }
    };

    const Complex* src = state.data();
    Complex* sum = acc.data();
    for (int m = 1; m < p; ++m) {
        Complex* keep = m + 1 < p ? nxt : nullptr;
        std::fill(digits.begin(), digits.end(), 0);
        refresh_prefixes(0);
        for (std::int64_t base = 0; base + block <= length; base += block) {
            // A vector that is one block has the same phases on every pass.
            if (outer > 0 || m == 1) {
                tail_phase[0] = prefix_phase[outer];
                expand_tail_phases();
            }
            const std::int64_t offset = base + prefix_shift[outer];
            const Complex* in = src + base;
            for (std::int64_t i = 0; i < block; ++i) {
                const std::int64_t dest = offset + tail_shift[i];
                const Complex moved = multiply(in[i], tail_phase[i]);
                if (keep != nullptr) {
                    keep[dest] = moved;
                }
                // P permutes the indices, so every dest is reached once and
                // acc[dest] + (P^m psi)[dest] * z can be formed right here.
                sum[dest] = sum[dest] + multiply(moved, z);
            }
            std::size_t k = outer;
            while (k > 0 && ++digits[k - 1] == p) {
                digits[k - 1] = 0;
                --k;
            }
            refresh_prefixes(k > 0 ? k - 1 : 0);
        }
        z = z * omega;
        if (keep != nullptr) {
            std::swap(cur, nxt);
            src = cur;
        }
    }
}

}  // namespace

StateVector apply_X(const StateVector& state, int qudit, int n, int p) {
    StateVector out(state.size());
    const Complex* in = state.data();
    Complex* dst = out.data();
    // Within a block, X rotates the runs by one: the run of digit p-1 moves to
    // the front and the runs of digits 0 ... p-2 follow it.
    for_each_qudit_block(state.size(), qudit, n, p, [&](std::int64_t b, std::int64_t stride) {
        const std::int64_t last_run = (p - 1) * stride;
        std::copy(in + b + last_run, in + b + last_run + stride, dst + b);
        std::copy(in + b, in + b + last_run, dst + b + stride);
    });
    return out;
}

namespace {

// The run of input digit d, multiplied by omega^d, becomes the run of output
// digit d + shift (mod p): shift 0 is Z, shift 1 is Y = X Z.
StateVector multiply_and_shift_runs(const StateVector& state, int qudit, int n, int p, int shift) {
    StateVector out(state.size());
    // A p below 1 walks no block, and roots_of_unity refuses a negative one.
    const StateVector t = p >= 1 ? roots_of_unity(p) : StateVector();
    const Complex* in = state.data();
    Complex* dst = out.data();
    for_each_qudit_block(state.size(), qudit, n, p, [&](std::int64_t b, std::int64_t stride) {
        for (int d = 0; d < p; ++d) {
            const Complex phase = t[d];
            const int to_digit = (d + shift) % p;
            const Complex* src = in + b + d * stride;
            Complex* run = dst + b + to_digit * stride;
            for (std::int64_t r = 0; r < stride; ++r) {
                run[r] = src[r] * phase;
            }
        }
    });
    return out;
}

}  // namespace

StateVector apply_Z(const StateVector& state, int qudit, int n, int p) {
    return multiply_and_shift_runs(state, qudit, n, p, 0);
}

StateVector apply_Y(const StateVector& state, int qudit, int n, int p) {
    return multiply_and_shift_runs(state, qudit, n, p, 1);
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

    StateVector acc = state;
    if (p < 2) {
        return {std::move(acc), std::move(letters)};
    }
    const bool qubit_path = p == 2 && !letters.empty() && letters.size() < 64 &&
                            state.size() == std::uint64_t{1} << letters.size();
    if (!letters.empty() && !qubit_path) {
        add_qudit_string_images(state, letters, p, acc);
        return {std::move(acc), std::move(letters)};
    }
    // Entry 1 of roots_of_unity(p), computed without its table: with no
    // qudits p is not bounded by the state's length, and qubits need no
    // other root.
    const Complex omega = Complex(1.0, 0.0) * primitive_root(p);
    if (qubit_path) {
        // Flipped bits address only amplitudes that exist when there are
        // exactly 2^n of them; other lengths take the general sweep, which
        // stays inside whole blocks.
        add_qubit_string_image(state, letters, omega, acc);
    } else {
        // No qudits: P is the identity on the single amplitude.
        Complex z = omega;
        for (int m = 1; m < p; ++m) {
            for (std::size_t j = 0; j < state.size(); ++j) {
                acc[j] = acc[j] + (state[j] * Complex(1.0, 0.0)) * z;
            }
            z = z * omega;
        }
    }
    return {std::move(acc), std::move(letters)};
}

}  // namespace velmar
