#pragma once

#include <cmath>
#include <complex>
#include <vector>

namespace velmar {

using Complex = std::complex<double>;

// Amplitudes of an n-qudit state. Qudit 0 is the most significant digit of
// the index: basis state x_0 ... x_{n-1} sits at x_0 p^(n-1) + ... + x_{n-1}.
using StateVector = std::vector<Complex>;

// Euclidean norm as a plain sum of squares in index order. Every norm in the
// system is taken this way so that results are reproducible bit for bit.
inline double state_norm(const StateVector& state) {
    double sum = 0.0;
    for (const Complex& a : state) {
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
