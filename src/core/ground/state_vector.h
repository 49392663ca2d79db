#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/ground/checked_power.h"

namespace velmar {

using Complex = std::complex<double>;

// 2 pi as the double every phase in the system is computed from.
inline constexpr double kTwoPi = 6.283185307179586;

// Amplitudes of an n-qudit state. Qudit 0 is the most significant digit of
// the index: basis state x_0 ... x_{n-1} sits at x_0 p^(n-1) + ... + x_{n-1}.
using StateVector = std::vector<Complex>;

// p^n, the length of a state of n qudits of dimension p; nothing for p < 0,
// n < 0 or a length beyond the unsigned 64-bit range.
inline std::optional<std::uint64_t> state_dimension(int p, int n) { return checked_power(p, n); }

// Whether every amplitude is a finite number: searches cannot rank fits of a
// NaN or infinite state, since every comparison with NaN is false.
inline bool all_finite(const StateVector& state) {
    for (const Complex& a : state) {
        if (!std::isfinite(a.real()) || !std::isfinite(a.imag())) {
            return false;
        }
    }
    return true;
}

// Whether p is prime: the stabilizer states the searches enumerate and sample
// are those of Z_p with p prime.
inline bool is_prime(std::int64_t p) {
    if (p < 2) {
        return false;
    }
    for (std::int64_t d = 2; d * d <= p; ++d) {
        if (p % d == 0) {
            return false;
        }
    }
    return true;
}

// The textbook complex product, re = ac - bd and im = ad + bc. For finite
// operands it is the double that std::complex's operator* gives (and the one
// Eigen's vectorised products give); operator* in addition tests every
// product for NaN to recover infinities, a branch that slows short inner
// loops by up to a third. Operands that are already infinite may give NaN
// where operator* would give an infinity.
inline Complex multiply(const Complex& a, const Complex& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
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
