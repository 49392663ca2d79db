#pragma once

// The fidelity of one enumerated stabilizer state computed directly, point by
// point, the way the search would without its Fourier transforms. Used as the
// reference by the tests and as the baseline by the benchmark; the search
// itself never calls it.

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/state_vector.h"

namespace velmar::testing {

// Phase index a of a job of dimension k on the subspace offset + span(basis)
// (basis: k rows of n entries, row-major).
inline double direct_fidelity(const StateVector& target, int n, int p, int k,
                              const std::vector<int>& basis, const std::vector<int>& offset,
                              std::int64_t a) {
    const int cross_count = k * (k - 1) / 2;
    std::vector<int> l(k, 0), d(k, 0), w(k, 0), c(cross_count > 0 ? cross_count : 1, 0);
    // Least significant first: linear, diagonal (odd p), cross, quarter (p = 2).
    for (int i = 0; i < k; ++i) {
        l[i] = static_cast<int>(a % p);
        a /= p;
    }
    if (p > 2) {
        for (int i = 0; i < k; ++i) {
            d[i] = static_cast<int>(a % p);
            a /= p;
        }
    }
    for (int i = 0; i < cross_count; ++i) {
        c[i] = static_cast<int>(a % p);
        a /= p;
    }
    if (p == 2) {
        for (int i = 0; i < k; ++i) {
            w[i] = static_cast<int>(a % 4);
            a /= 4;
        }
    }

    std::int64_t points = 1;
    for (int i = 0; i < k; ++i) {
        points *= p;
    }
    const double norm = 1.0 / std::sqrt(static_cast<double>(points));
    const int modulus = p == 2 ? 4 : p;
    std::vector<Complex> table(modulus);
    for (int h = 0; h < modulus; ++h) {
        const double theta = (h * 6.283185307179586) / modulus;
        table[h] = Complex(std::cos(theta), std::sin(theta));
    }

    Complex acc(0.0, 0.0);
    std::vector<int> t(k);
    for (std::int64_t m = 0; m < points; ++m) {
        std::int64_t rest = m;
        for (int i = k - 1; i >= 0; --i) {  // t_{k-1} least significant
            t[i] = static_cast<int>(rest % p);
            rest /= p;
        }
        std::int64_t index = 0;
        for (int col = 0; col < n; ++col) {
            std::int64_t x = offset[col];
            for (int r = 0; r < k; ++r) {
                x += static_cast<std::int64_t>(t[r]) * basis[static_cast<std::size_t>(r) * n + col];
            }
            index = index * p + ((x % p) + p) % p;
        }
        int s = 0;
        int h = 0;
        if (p == 2) {
            for (int i = 0; i < k; ++i) {
                s += 2 * l[i] * t[i] + w[i] * t[i];
            }
            for (int i = 0, pair = 0; i < k; ++i) {
                for (int j = i + 1; j < k; ++j, ++pair) {
                    s += 2 * c[pair] * t[i] * t[j];
                }
            }
            h = s & 3;
        } else {
            for (int i = 0; i < k; ++i) {
                s += l[i] * t[i] + d[i] * t[i] * t[i];
            }
            for (int i = 0, pair = 0; i < k; ++i) {
                for (int j = i + 1; j < k; ++j, ++pair) {
                    s += c[pair] * t[i] * t[j];
                }
            }
            h = ((s % p) + p) % p;
        }
        acc += std::conj(table[h]) * target[static_cast<std::size_t>(index)];
    }
    const double re = acc.real() * norm;
    const double im = acc.imag() * norm;
    return re * re + im * im;
}

}  // namespace velmar::testing
