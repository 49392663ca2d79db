#include "core/moves/pauli_string.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <Eigen/Dense>

#include "core/ground/random_draws.h"
#include "core/ground/unit_roots.h"

namespace velmar {
namespace {

constexpr char kPauliLetters[] = "IXYZ";

// The draws of an annealing step are replayed bit for bit from a seed, so the
// string is built from exactly one output per letter.
void draw_pauli_letters(int n, Mt19937_64& rng, std::vector<char>& letters) {
    letters.resize(static_cast<std::size_t>(n));  // negative n: length_error
    for (char& letter : letters) {
        letter = kPauliLetters[uniform_int(rng, 0, 3)];
    }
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

// Complex numbers as (re, im) pairs in one SIMD register: multiply(a, b) for
// both parts at once, with a held as (re, re) and (-im, im). Each part is the
// same two rounded products and one rounded sum as multiply's (a negation is
// exact, and a + (-b) is a - b), so it gives the same doubles.
using Pair = Eigen::Array2d;

Pair load(const Complex& z) { return Eigen::Map<const Pair>(reinterpret_cast<const double*>(&z)); }

void store(const Pair& a, Complex& z) { Eigen::Map<Pair>(reinterpret_cast<double*>(&z)) = a; }

Pair product(const Pair& a_real, const Pair& a_imag, const Pair& b) {
    return a_real * b + a_imag * Pair(b[1], b[0]);
}

// Indices are taken in blocks of at most this many, whose low bits' counts
// are tabulated once per string.
constexpr std::uint64_t kQubitBlock = 1024;

// out = psi + omega * P psi for a string P of n < 64 qubit letters and a
// state of 2^n amplitudes, without index tables; P permutes the indices, so
// every entry of out is written once, from psi, with no copy of psi before.
// P|j> = phi(j) |j ^ flip>: flip holds
// the bits of the X and Y letters, and phi(j) is omega multiplied up once per
// set bit of j under a Y or Z letter. That is entry popcount(j & phase_bits)
// of a table of successive powers, the same double as the product over the
// letters in qudit order of the general sweep, where a factor t[0] = 1
// changes nothing. The count is that of the block's high bits plus a table
// entry for the low ones; multiply(a, b) and multiply(b, a) are the same
// double, so each product may take either factor as the one held in pairs.
// The tables are filled only as far as they are read: clearing them took as
// long as the sweep of a 6-qubit state.
void qubit_string_sum(const StateVector& psi, const std::vector<char>& letters, Complex omega,
                      StateVector& out) {
    const std::size_t n = letters.size();
    std::uint64_t flip = 0;
    std::uint64_t phase_bits = 0;
    std::array<Pair, 64> power_real;
    std::array<Pair, 64> power_imag;
    Complex power(1.0, 0.0);
    for (std::size_t k = 0; k <= n && k < power_real.size(); ++k) {
        power_real[k] = Pair::Constant(power.real());
        power_imag[k] = Pair(-power.imag(), power.imag());
        power = multiply(power, omega);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t bit = std::uint64_t{1} << (n - 1 - k);  // qudit 0 is the top bit
        if (letters[k] == 'X' || letters[k] == 'Y') {
            flip |= bit;
        }
        if (letters[k] == 'Y' || letters[k] == 'Z') {
            phase_bits |= bit;
        }
    }
    const std::uint64_t length = psi.size();
    const std::uint64_t block = std::min(length, kQubitBlock);
    // The counts of indices below 2^(b+1) are those below 2^b, plus one
    // where bit b is a phase bit: each doubling is one pass without a chain
    // of dependent loads.
    std::array<std::uint8_t, kQubitBlock> low_counts;
    low_counts[0] = 0;
    for (std::uint64_t size = 1; size < block; size *= 2) {
        const auto added = static_cast<std::uint8_t>((phase_bits & size) != 0);
        for (std::uint64_t i = 0; i < size; ++i) {
            low_counts[size + i] = static_cast<std::uint8_t>(low_counts[i] + added);
        }
    }
    const Pair omega_real = Pair::Constant(omega.real());
    const Pair omega_imag(-omega.imag(), omega.imag());
    for (std::uint64_t base = 0; base < length; base += block) {
        const int high_count = count_bits(base & phase_bits);
        for (std::uint64_t i = 0; i < block; ++i) {
            const std::uint64_t j = base + i;
            const int c = high_count + low_counts[i];
            const Pair moved = product(power_real[c], power_imag[c], load(psi[j]));
            const std::uint64_t to = j ^ flip;
            store(load(psi[to]) + product(omega_real, omega_imag, moved), out[to]);
        }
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
//
// The tables and working vectors are kept per thread from one string to the
// next: at the sizes of an annealing step, building them would cost as much
// as the sweep. A block's index shifts depend only on which tail letters are
// X or Y, and, where the whole state is one block (outer phase 1), its
// phases only on which are Y or Z: while p and the number of qudits stay the
// same, each such table is built once and then looked up, unless all of
// them together would be large.
struct StringSweep {
    int p = 0;
    StateVector t;  // roots_of_unity(p)
    std::size_t qudits = 0;
    std::size_t outer = 0;  // the qudits the odometer tracks; the rest form blocks
    std::int64_t block = 0;
    bool tables_kept = false;
    std::vector<char> phased;                // letter k is Y or Z
    std::vector<std::int64_t> shift_table;   // [k * p + d]: index change of qudit k at digit d
    std::vector<std::int64_t> prefix_shift;  // outer + 1
    std::vector<std::int64_t> digits;        // the odometer, outer digits
    std::vector<Complex> prefix_phase;       // outer + 1
    // Index and its shift inside a block, by the mask of the tail's X and Y
    // letters (entry 0 only when tables are not kept).
    std::vector<std::vector<std::int64_t>> tail_shifts;
    // Phases inside a block of outer phase 1, by the mask of the tail's Y
    // and Z letters (entry 0 only when tables are not kept).
    std::vector<std::vector<Complex>> unit_tail_phases;
    std::vector<Complex> tail_phase;  // phases inside the current block, when outer > 0
    const std::int64_t* shifts = nullptr;   // the current string's block shifts
    const Complex* unit_phases = nullptr;  // the current string's block phases, when outer = 0
    // P^m psi for the next pass: p = 2 needs none, p = 3 one, larger p two
    // that take turns.
    std::array<StateVector, 2> working;
};

constexpr std::int64_t kTargetBlock = 1024;

// Block tables are kept for every letter pattern while all of them together
// hold at most this many entries.
constexpr std::size_t kKeptTableEntries = std::size_t{1} << 14;

// Working vectors of states larger than this are not kept for the next
// string, so that a thread does not hold on to them for its whole life.
constexpr std::size_t kKeptAmplitudes = std::size_t{1} << 16;

// The block size and the number of outer qudits for p and the number of
// qudits, with the tables of the previous shape dropped.
void shape_sweep(StringSweep& s, std::size_t qudits, int p) {
    if (s.p != p) {
        s.t = roots_of_unity(p);
        s.p = p;
    }
    s.qudits = qudits;
    std::size_t tail = 1;
    s.block = p;
    while (tail < s.qudits && s.block <= kTargetBlock / p) {
        s.block *= p;
        ++tail;
    }
    s.outer = s.qudits - tail;
    const std::size_t patterns = std::size_t{1} << tail;
    s.tables_kept = patterns * static_cast<std::size_t>(s.block) <= kKeptTableEntries;
    s.tail_shifts.assign(s.tables_kept ? patterns : 1, {});
    s.unit_tail_phases.assign(s.tables_kept ? patterns : 1, {});
    s.tail_phase.resize(static_cast<std::size_t>(s.block));
    s.prefix_shift.assign(s.outer + 1, 0);
    s.prefix_phase.assign(s.outer + 1, Complex(1.0, 0.0));
    s.digits.resize(s.outer);
}

// Index and its shift inside a block, expanded digit by digit like the phases.
void fill_tail_shifts(const StringSweep& s, std::vector<std::int64_t>& tail_shift) {
    const int p = s.p;
    tail_shift.assign(static_cast<std::size_t>(s.block), 0);
    for (std::size_t k = s.outer, size = 1; k < s.qudits; ++k, size *= static_cast<std::size_t>(p)) {
        for (std::size_t e = size; e-- > 0;) {
            const std::int64_t before = tail_shift[e];
            for (int d = p; d-- > 0;) {
                tail_shift[e * p + d] = before + s.shift_table[k * p + d];
            }
        }
    }
    for (std::int64_t i = 0; i < s.block; ++i) {
        tail_shift[i] += i;
    }
}

// Expands phases[0] into the phases of the whole block. Entry e of one
// level becomes entries e * p ... e * p + p - 1 of the next; going down from
// the last entry never overwrites one that is still to be read. Digit 0 keeps
// the phase as it is: t[0] = 1 and a product of roots has no zero component
// whose sign a multiplication by 1 could flip, so the product would give the
// same double.
void expand_tail_phases(const StringSweep& s, Complex* phases) {
    const int p = s.p;
    for (std::size_t k = s.outer, size = 1; k < s.qudits; ++k, size *= static_cast<std::size_t>(p)) {
        const bool phased = s.phased[k] != 0;
        for (std::size_t e = size; e-- > 0;) {
            const Complex before = phases[e];
            for (int d = p; d-- > 1;) {
                phases[e * p + d] = phased ? multiply(before, s.t[d]) : before;
            }
            phases[e * p] = before;
        }
    }
}

// The tables of a string of letters for p: the index shifts of every qudit,
// and those of a whole block and, for a single block, its phases, looked up
// where they are kept.
void prepare_sweep(StringSweep& s, const std::vector<char>& letters, int p) {
    if (s.p != p || s.qudits != letters.size()) {
        shape_sweep(s, letters.size(), p);
    }
    s.phased.resize(s.qudits);
    s.shift_table.assign(s.qudits * static_cast<std::size_t>(p), 0);
    std::size_t shifted_mask = 0;
    std::size_t phased_mask = 0;
    std::int64_t stride = 1;
    for (std::size_t k = s.qudits; k-- > 0;) {
        s.phased[k] = letters[k] == 'Y' || letters[k] == 'Z';
        const bool shifted = letters[k] == 'X' || letters[k] == 'Y';
        if (shifted) {
            for (int d = 0; d < p; ++d) {
                s.shift_table[k * p + d] = d == p - 1 ? -(p - 1) * stride : stride;
            }
        }
        if (k >= s.outer && s.tables_kept) {
            const std::size_t bit = std::size_t{1} << (k - s.outer);
            shifted_mask |= shifted ? bit : 0;
            phased_mask |= s.phased[k] != 0 ? bit : 0;
        }
        if (k > 0) {
            stride *= p;
        }
    }
    std::vector<std::int64_t>& tail_shift = s.tail_shifts[shifted_mask];
    if (!s.tables_kept || tail_shift.empty()) {
        fill_tail_shifts(s, tail_shift);
    }
    s.shifts = tail_shift.data();
    s.unit_phases = nullptr;
    if (s.outer == 0) {
        std::vector<Complex>& phases = s.unit_tail_phases[phased_mask];
        if (!s.tables_kept || phases.empty()) {
            phases.resize(static_cast<std::size_t>(s.block));
            phases[0] = Complex(1.0, 0.0);
            expand_tail_phases(s, phases.data());
        }
        s.unit_phases = phases.data();
    }
}

// The prefixes of the outer qudits from `from` on, for the odometer's digits.
void refresh_prefixes(StringSweep& s, std::size_t from) {
    for (std::size_t k = from; k < s.outer; ++k) {
        const auto d = static_cast<int>(s.digits[k]);
        s.prefix_phase[k + 1] =
            s.phased[k] != 0 && d != 0 ? multiply(s.prefix_phase[k], s.t[d]) : s.prefix_phase[k];
        s.prefix_shift[k + 1] = s.prefix_shift[k] + s.shift_table[k * s.p + d];
    }
}

// dest[P j] = in[j] * phi(j) for every j, block by block, and
// sum[dest] = from[dest] + that * z; `keep`, when given, receives P in.
void sweep_pass(StringSweep& s, const Complex* in, Complex* keep, const Complex* from, Complex* sum,
                std::int64_t length, Complex z) {
    std::fill(s.digits.begin(), s.digits.end(), 0);
    refresh_prefixes(s, 0);
    for (std::int64_t base = 0; base + s.block <= length; base += s.block) {
        const Complex* phases = s.unit_phases;
        if (phases == nullptr) {
            s.tail_phase[0] = s.prefix_phase[s.outer];
            expand_tail_phases(s, s.tail_phase.data());
            phases = s.tail_phase.data();
        }
        const std::int64_t offset = base + s.prefix_shift[s.outer];
        const Complex* block_in = in + base;
        for (std::int64_t i = 0; i < s.block; ++i) {
            const std::int64_t dest = offset + s.shifts[i];
            const Complex moved = multiply(block_in[i], phases[i]);
            if (keep != nullptr) {
                keep[dest] = moved;
            }
            // P permutes the indices, so every dest is reached once and
            // acc[dest] + (P^m psi)[dest] * z can be formed right here.
            sum[dest] = from[dest] + multiply(moved, z);
        }
        std::size_t k = s.outer;
        while (k > 0 && ++s.digits[k - 1] == s.p) {
            s.digits[k - 1] = 0;
            --k;
        }
        refresh_prefixes(s, k > 0 ? k - 1 : 0);
    }
}

// acc = sum_m omega^m P^m state, m = 0 ... p-1: the first pass adds to state
// itself, so that acc need not be a copy of it first, and is never skipped.
void qudit_string_sum(const StateVector& state, const std::vector<char>& letters, int p,
                      StateVector& acc, const std::stop_token& stop) {
    thread_local StringSweep s;
    prepare_sweep(s, letters, p);
    const std::size_t working_vectors = std::min<std::size_t>(static_cast<std::size_t>(p) - 2, 2);
    for (std::size_t w = 0; w < working_vectors; ++w) {
        s.working[w].resize(state.size());
    }
    const Complex omega = s.t[1];
    Complex z = omega;
    const Complex* src = state.data();
    // The first pass reads psi itself and the last one need not keep P^m psi.
    acc.resize(state.size());
    // The sweeps stay inside whole blocks; what lies past them P leaves alone.
    const std::size_t covered = state.size() / static_cast<std::size_t>(s.block) *
                                static_cast<std::size_t>(s.block);
    std::copy(state.begin() + static_cast<std::ptrdiff_t>(covered), state.end(),
              acc.begin() + static_cast<std::ptrdiff_t>(covered));
    for (int m = 1; m < p && (m == 1 || !stop.stop_requested()); ++m) {
        Complex* keep = m + 1 < p ? s.working[(m - 1) % 2].data() : nullptr;
        const Complex* from = m == 1 ? state.data() : acc.data();
        sweep_pass(s, src, keep, from, acc.data(), static_cast<std::int64_t>(state.size()), z);
        z = z * omega;
        src = keep;
    }
    if (state.size() > kKeptAmplitudes) {
        s.working = {};
    }
}

// Entry 1 of roots_of_unity(p), computed without its table: with no qudits p
// is not bounded by the state's length, and qubits need no other root. Kept
// per thread for the last p, since an annealing step would otherwise spend
// as much on this one root's sine and cosine as on its whole sweep.
Complex string_root(int p) {
    thread_local int last_p = 0;
    thread_local Complex last_root;
    if (last_p != p) {
        last_root = Complex(1.0, 0.0) * primitive_root(p);
        last_p = p;
    }
    return last_root;
}

}  // namespace

void project_random_pauli_string(const StateVector& state, int n, int p, Mt19937_64& rng,
                                 bool even_y_constraint, StateVector& out,
                                 std::vector<char>& letters, std::stop_token stop) {
    draw_pauli_letters(n, rng, letters);
    if (even_y_constraint && p == 2) {
        // For p = 2, P^2 = (-1)^(number of Y) with this Y, so only strings with
        // an even number of Y letters give a projector. Redraw a bounded number
        // of times, then force the parity with the last letter.
        constexpr int kMaxStrings = 100;
        for (int drawn = 1; has_odd_y_count(letters) && drawn < kMaxStrings; ++drawn) {
            draw_pauli_letters(n, rng, letters);
        }
        if (has_odd_y_count(letters)) {
            char& last = letters.back();
            last = last == 'Y' ? 'X' : 'Y';
        }
    }

    // Flipped bits address only amplitudes that exist when there are
    // exactly 2^n of them; other lengths take the general sweep, which
    // stays inside whole blocks.
    if (p == 2 && !letters.empty() && letters.size() < 64 &&
        state.size() == std::uint64_t{1} << letters.size()) {
        out.resize(state.size());
        qubit_string_sum(state, letters, string_root(p), out);
        return;
    }
    if (p >= 2 && !letters.empty()) {
        qudit_string_sum(state, letters, p, out, stop);
        return;
    }
    out.assign(state.begin(), state.end());
    if (p >= 2) {
        const Complex omega = string_root(p);
        // No qudits: P is the identity on the single amplitude.
        Complex z = omega;
        for (int m = 1; m < p && !stop.stop_requested(); ++m) {
            for (std::size_t j = 0; j < state.size(); ++j) {
                out[j] = out[j] + (state[j] * Complex(1.0, 0.0)) * z;
            }
            z = z * omega;
        }
    }
}

std::pair<StateVector, std::vector<char>> apply_random_pauli_string(const StateVector& state,
                                                                    int n, int p,
                                                                    Mt19937_64& rng,
                                                                    bool even_y_constraint,
                                                                    std::stop_token stop) {
    std::pair<StateVector, std::vector<char>> result;
    project_random_pauli_string(state, n, p, rng, even_y_constraint, result.first, result.second,
                                std::move(stop));
    return result;
}

}  // namespace velmar
