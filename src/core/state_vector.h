#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmar {

using Complex = std::complex<double>;

// Amplitudes of an n-qudit state. Qudit 0 is the most significant digit of
// the index: basis state x_0 ... x_{n-1} sits at x_0 p^(n-1) + ... + x_{n-1}.
using StateVector = std::vector<Complex>;

// p^n for p >= 0, n >= 0, multiplied out one factor at a time; nothing when a
// product leaves the unsigned 64-bit range.
inline std::optional<std::uint64_t> state_dimension(int p, int n) {
    if (p <= 1) {
        return n == 0 ? 1 : static_cast<std::uint64_t>(p);
    }
    std::uint64_t value = 1;
    for (int i = 0; i < n; ++i) {
        if (__builtin_mul_overflow(value, static_cast<std::uint64_t>(p), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// Euclidean norm as a plain sum of re^2 + im^2 in index order, root taken at
// the end. Every norm in the system is taken this way so that results are
// reproducible bit for bit; works on any range of complex amplitudes.
template <typename Amplitudes>
double state_norm(const Amplitudes& amplitudes) {
    double sum = 0.0;
    for (const Complex& a : amplitudes) {
        sum += a.real() * a.real() + a.imag() * a.imag();
    }
    return std::sqrt(sum);
}

// Divides the real and the imaginary part of every amplitude by `norm`.
inline void divide_by_norm(StateVector& state, double norm) {
    for (Complex& a : state) {
        a = Complex(a.real() / norm, a.imag() / norm);
    }
}

}  // namespace velmar
