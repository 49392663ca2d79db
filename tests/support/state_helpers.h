#pragma once

// Small helpers shared by the tests and the benchmarks. Powers are plain
// products and digits are found by division here, independently of the
// checked powers and run walks under test.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/ground/mt19937_64.h"
#include "core/ground/random_draws.h"
#include "core/ground/state_vector.h"

namespace velmar::testing {

// n qudits of dimension p, for tables of cases.
struct Shape {
    int n;
    int p;
};

inline std::int64_t ipow(std::int64_t base, int exponent) {
    std::int64_t value = 1;
    for (int k = 0; k < exponent; ++k) value *= base;
    return value;
}

inline int digit_of(std::int64_t index, int qudit, int n, int p) {
    return static_cast<int>((index / ipow(p, n - 1 - qudit)) % p);
}

inline std::int64_t with_digit(std::int64_t index, int qudit, int n, int p, int value) {
    return index + (value - digit_of(index, qudit, n, p)) * ipow(p, n - 1 - qudit);
}

// Amplitudes with real and imaginary parts uniform in [-1, 1).
inline StateVector random_state(std::size_t length, std::uint64_t seed) {
    Mt19937_64 rng(seed);
    StateVector state(length);
    for (Complex& a : state) {
        const double re = 2.0 * uniform_real(rng) - 1.0;
        const double im = 2.0 * uniform_real(rng) - 1.0;
        a = Complex(re, im);
    }
    return state;
}

inline StateVector basis_state(std::size_t length, std::size_t index) {
    StateVector state(length);
    state[index] = Complex(1.0, 0.0);
    return state;
}

// The largest |a_i - b_i|; 1e300 for vectors of different lengths.
inline double max_abs_diff(const StateVector& a, const StateVector& b) {
    double worst = a.size() == b.size() ? 0.0 : 1e300;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

}  // namespace velmar::testing
