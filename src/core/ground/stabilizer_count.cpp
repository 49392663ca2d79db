#include "core/ground/stabilizer_count.h"

#include <algorithm>
#include <limits>

namespace velmar {
namespace {

// Jobs hold at most this many states (rounded down to a power of p, but
// never less than one run): some milliseconds of work, so that a search cut
// into ranges can cut its largest dimensions finely too.
constexpr std::int64_t kStatesPerJobCap = std::int64_t{1} << 20;

template <class Int>
bool checked_mul(Int a, Int b, Int& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// p^p_digits * quarter_base^quarter_digits: how many values that many phase
// digits take; empty beyond the StateCount range.
std::optional<StateCount> digit_values(int p, int p_digits, int quarter_base,
                                       int quarter_digits) {
    const auto base_p = checked_power<StateCount>(p, p_digits, kMaxStateCount);
    const auto quarter = checked_power<StateCount>(quarter_base, quarter_digits, kMaxStateCount);
    StateCount product = 0;
    if (!base_p || !quarter || !checked_mul(*base_p, *quarter, product)) {
        return std::nullopt;
    }
    return product;
}

// After step i the value is C(n, i), which is why each division leaves no remainder: for n = 5, k
// = 2 it goes 5, then 5 * 4 / 2 = 10. Multiplying must come before dividing.
std::optional<std::int64_t> binomial(std::int64_t n, std::int64_t k) {
    std::int64_t value = 1;
    for (std::int64_t i = 1; i <= k; ++i) {
        if (!checked_mul(value, n + 1 - i, value)) {
            return std::nullopt;
        }
        value /= i;  // exact
    }
    return value;
}

// [n choose k]_p, the number of k-dimensional subspaces of Z_p^n, by
// [m, j] = [m-1, j-1] + p^j [m-1, j]; every intermediate is at most the result.
std::optional<std::int64_t> gaussian_binomial(int n, int k, std::int64_t p) {
    std::vector<std::int64_t> row(static_cast<std::size_t>(k) + 1, 0);
    row[0] = 1;
    for (int m = 1; m <= n; ++m) {
        // One row serves for all m, so j runs downwards: row[j - 1] must still hold the value for
        // m - 1 when row[j] is updated. For n = 2, k = 1, p = 2, row[1] becomes 1 and then 1 + 2 *
        // 1 = 3, the three lines of Z_2^2.
        for (int j = std::min(m, k); j >= 1; --j) {
            const auto power = checked_power<std::int64_t>(p, j);
            std::int64_t term = 0;
            if (!power || !checked_mul(*power, row[j], term) ||
                __builtin_add_overflow(row[j - 1], term, &row[j])) {
                return std::nullopt;
            }
        }
    }
    return row[k];
}

// The largest power of p dividing `phases` that is at most the cap, but at
// least one run; `phases` and `run` are powers of p here.
std::int64_t states_per_job(StateCount phases, std::int64_t p, StateCount run) {
    std::int64_t block = 1;
    while (block < phases && (block < run || block <= kStatesPerJobCap / p)) {
        block *= p;
    }
    return block;
}

std::optional<StateCount> run_values(const PhaseDigitCounts& counts, int p) {
    return digit_values(p, counts.linear, counts.quarter_base, counts.quarter_in_run ? counts.quarter : 0);
}

}  // namespace

PhaseDigitCounts phase_digit_counts(int k, int p, Enumeration enumeration) {
    PhaseDigitCounts counts;
    counts.linear = k;
    counts.diagonal = p > 2 ? k : 0;
    counts.cross = k * (k - 1) / 2;
    counts.quarter = p == 2 ? k : 0;
    // Base 1 for odd p makes the quarter factor 1 in the products below.
    counts.quarter_base = p != 2 ? 1 : enumeration == Enumeration::kSuperset ? 4 : 2;
    counts.quarter_in_run = p == 2 && enumeration == Enumeration::kEachStateOnce;
    return counts;
}

std::int64_t run_length(const PhaseDigitCounts& counts, int p) {
    return static_cast<std::int64_t>(run_values(counts, p).value());
}

std::optional<StateCount> phase_count(const PhaseDigitCounts& counts, int p) {
    return digit_values(p, counts.linear + counts.diagonal + counts.cross, counts.quarter_base,
                        counts.quarter);
}

std::optional<SearchLayout> search_layout(int n, int p, Enumeration enumeration) {
    // Dimension 0 has p^n offsets: where that is past the count's range, so
    // is the layout, and the loops below over n + 1 dimensions and n rows
    // could run to the end of int's range.
    if (n < 0 || p < 2 || !checked_power<std::int64_t>(p, n)) {
        return std::nullopt;
    }
    SearchLayout layout;
    layout.n = n;
    layout.p = p;
    layout.enumeration = enumeration;
    for (int k = 0; k <= n; ++k) {
        DimensionLayout d;
        d.k = k;
        const PhaseDigitCounts counts = phase_digit_counts(k, p, enumeration);
        const auto phases = phase_count(counts, p);
        const auto offsets = checked_power<std::int64_t>(p, n - k);
        std::optional<std::int64_t> subspaces;
        if (enumeration == Enumeration::kSuperset) {
            const auto choose = binomial(n, k);
            const auto fillings =
                checked_power<std::int64_t>(p, static_cast<std::int64_t>(k) * (n - k));
            std::int64_t product = 0;
            if (choose && fillings && checked_mul(*choose, *fillings, product)) {
                subspaces = product;
            }
        } else {
            subspaces = gaussian_binomial(n, k, p);
        }
        // The evaluator numbers the runs of a (subspace, offset), and their
        // phase indices within a run, in 64 bits.
        const auto run = run_values(counts, p);
        constexpr StateCount kInt64Max = std::numeric_limits<std::int64_t>::max();
        if (!phases || !offsets || !subspaces || !run || *run > kInt64Max ||
            *phases / *run > kInt64Max) {
            return std::nullopt;
        }
        d.phases = *phases;
        d.subspaces = *subspaces;
        d.offsets = *offsets;
        d.states_per_job = states_per_job(d.phases, p, *run);
        d.blocks = static_cast<std::int64_t>(d.phases / d.states_per_job);
        std::int64_t cosets = 0;
        if (!checked_mul(d.subspaces, d.offsets, cosets) ||
            !checked_mul(cosets, d.blocks, d.jobs) ||
            !checked_mul(StateCount{cosets}, d.phases, d.states)) {
            return std::nullopt;
        }
        d.first_job = layout.jobs;
        if (__builtin_add_overflow(layout.jobs, d.jobs, &layout.jobs) ||
            __builtin_add_overflow(layout.states, d.states, &layout.states)) {
            return std::nullopt;
        }
        layout.dimensions.push_back(d);
    }
    return layout;
}

std::optional<StateCount> count_stabilizer_states(int n, int p) {
    const auto layout = search_layout(n, p, Enumeration::kSuperset);
    if (!layout) {
        return std::nullopt;
    }
    return layout->states;
}

std::optional<StateCount> count_distinct_stabilizer_states(int n, int p) {
    const auto layout = search_layout(n, p, Enumeration::kEachStateOnce);
    if (!layout) {
        return std::nullopt;
    }
    return layout->states;
}

}  // namespace velmar
