/*
 * Fills three kinds of root table on the unit circle: by running product, by one exponential per
 * entry, and as split cosine and sine arrays.
 */
#include "core/ground/unit_roots.h"

#include <cmath>
#include <cstddef>

namespace velmar {

Complex primitive_root(int p) { return std::exp(Complex(0.0, kTwoPi / static_cast<double>(p))); }

StateVector roots_of_unity(int p) {
    StateVector table(static_cast<std::size_t>(p), Complex(1.0, 0.0));  // negative p: length_error
    // For p = 0 or 1 the fill above is already the whole table: empty, or a single 1.
    if (p >= 2) {
        const Complex omega = primitive_root(p);
        for (int k = 1; k < p; ++k) {
            table[k] = table[k - 1] * omega;
        }
    }
    return table;
}

StateVector turned_roots_of_unity(int period, double phase) {
    const Complex constant = std::exp(Complex(0.0, kTwoPi * phase));
    StateVector table(static_cast<std::size_t>(period));
    for (int j = 0; j < period; ++j) {
        // Multiplying by the rounded reciprocal can differ in the last bit from dividing by
        // period.
        const double theta = static_cast<double>(j) * kTwoPi * (1.0 / static_cast<double>(period));
        table[j] = constant * std::exp(Complex(0.0, theta));
    }
    return table;
}

void conjugate_roots(int count, int modulus, std::vector<double>& re, std::vector<double>& im) {
    re.resize(static_cast<std::size_t>(count));
    im.resize(static_cast<std::size_t>(count));
    for (int j = 0; j < count; ++j) {
        const double theta = (j * kTwoPi) / modulus;
        re[j] = std::cos(theta);
        // Entry 0 is -0.0; with modulus 4, entry 1 is -1.
        im[j] = -std::sin(theta);
    }
}

}  // namespace velmar
