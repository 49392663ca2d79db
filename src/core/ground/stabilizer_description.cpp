/*
 * Turns the phase index of a search into explicit coefficients and those into amplitudes.
 * describe_stabilizer_state peels digits off the index in the order phase_digit_counts sets, so it
 * needs the enumeration under which the index was numbered. stabilizer_state evaluates such a
 * description, and align_global_phase can then turn the result towards a target before amplitudes
 * are compared.
 */
#include "core/ground/stabilizer_description.h"

#include <cmath>

#include "core/ground/phase_poly.h"

namespace velmar {
namespace {

// Consumes `rest`, so successive calls read neighbouring digit groups: 11 with two digits in base
// 3 gives {2, 0} and leaves 1.
std::vector<int> take_digits(StateCount& rest, int count, int base) {
    std::vector<int> digits(static_cast<std::size_t>(count));
    for (int& d : digits) {
        d = static_cast<int>(rest % base);
        rest /= base;
    }
    return digits;
}

std::vector<std::int64_t> widened(const std::vector<int>& values) {
    return {values.begin(), values.end()};
}

}  // namespace

StabilizerDescription describe_stabilizer_state(int n, int p, int k,
                                                const std::vector<int>& basis,
                                                const std::vector<int>& offset,
                                                StateCount phase, Enumeration enumeration) {
    const PhaseDigitCounts counts = phase_digit_counts(k, p, enumeration);
    StabilizerDescription d;
    d.k = k;
    d.offset.resize(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
        // C++'s % keeps the sign of the dividend, hence the second reduction: -1 with p = 3
        // becomes 2.
        d.offset[c] = ((offset[c] % p) + p) % p;
    }
    for (int r = 0; r < k; ++r) {
        std::vector<int> row(static_cast<std::size_t>(n));
        for (int c = 0; c < n; ++c) {
            const int v = basis[static_cast<std::size_t>(r) * n + c];
            row[c] = ((v % p) + p) % p;
        }
        d.basis.push_back(std::move(row));
    }
    StateCount rest = phase;
    d.linear = take_digits(rest, counts.linear, p);
    // The place of the quarter group decides how the index is read. For k = 2, p = 2 and
    // kEachStateOnce, phase 22 has the bits 0, 1, 1, 0, 1 from the lowest up: linear {0, 1},
    // quarter {1, 0}, cross {1}.
    if (counts.quarter_in_run) {
        d.quarter = take_digits(rest, counts.quarter, counts.quarter_base);
    }
    d.diagonal = take_digits(rest, counts.diagonal, p);
    d.cross = take_digits(rest, counts.cross, p);
    if (!counts.quarter_in_run) {
        d.quarter = take_digits(rest, counts.quarter, counts.quarter_base);
    }
    // A group that p does not use has no digits; zeros give it its k entries.
    d.diagonal.resize(static_cast<std::size_t>(k), 0);
    d.quarter.resize(static_cast<std::size_t>(k), 0);
    return d;
}

StateVector stabilizer_state(const StabilizerDescription& description, int n, int p) {
    PolyCoeffs coeffs;
    coeffs.linear = widened(description.linear);
    coeffs.diagonal = widened(description.diagonal);
    coeffs.cross = widened(description.cross);
    coeffs.quarter = widened(description.quarter);
    std::vector<std::vector<std::int64_t>> basis;
    for (const std::vector<int>& row : description.basis) {
        basis.push_back(widened(row));
    }
    const std::vector<std::int64_t> offset = widened(description.offset);
    StateVector state = evaluate_coeffs_on_subspace(coeffs, n, p, offset, basis);
    divide_by_norm(state, state_norm(state));
    return state;
}

void align_global_phase(StateVector& state, const StateVector& target) {
    Complex overlap(0.0, 0.0);
    for (std::size_t i = 0; i < state.size(); ++i) {
        overlap += std::conj(state[i]) * target[i];
    }
    const double magnitude = std::abs(overlap);
    // Without a usable direction the division below would fill the state with NaN.
    if (magnitude == 0.0 || !std::isfinite(magnitude)) {
        return;
    }
    // The state enters the overlap conjugated, so multiplying it by this phase leaves |overlap|:
    // an overlap of i turns the state by i, and conj(i) i = 1.
    const Complex phase = overlap / magnitude;
    for (Complex& a : state) {
        a *= phase;
    }
}

}  // namespace velmar
