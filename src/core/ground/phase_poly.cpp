/*
 * Evaluates quadratic phase polynomials, at one point as a phase in turns or over an affine
 * subspace as a state vector, and draws random coefficients for them. The subspace routine sums
 * each phase in integers and looks the amplitude up in a table of roots, while the single-point
 * routine sums in doubles. Both walk the cross coefficients with one running pair index, (0,1),
 * (0,2), ..., (1,2), ..., so the vector must be stored in that order.
 */
#include "core/ground/phase_poly.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/ground/random_draws.h"
#include "core/ground/unit_roots.h"

namespace velmar {
namespace {

// p^e as a 32-bit count, or a length error when it leaves the 32-bit range:
// amplitude indices are 32-bit, so a wrapped count would index out of bounds.
int checked_count(int p, int e) {
    const std::optional<int> value = checked_power<int>(p, e);
    if (!value) {
        throw std::length_error("p ** n is too large for a state vector.");
    }
    return *value;
}

}  // namespace

int lex_index(std::span<const std::int64_t> digits, int n, int p) {
    // Horner's rule in 32-bit arithmetic; callers keep p^n within range, and
    // the unsigned form keeps any wrap-around defined.
    std::uint32_t value = 0;
    // Digits 1, 0, 2 with p = 3 give 1, then 3, then 11.
    for (int i = 0; i < n; ++i) {
        value = value * static_cast<std::uint32_t>(p) + static_cast<std::uint32_t>(digits[i]);
    }
    return static_cast<int>(value);
}

// Repeated squaring; by Fermat's little theorem the power is the inverse when m is prime and does
// not divide a. For a = 3 and m = 7 the exponent is 5, binary 101: the result becomes 3, then 3 *
// 4 mod 7 = 5, and indeed 3 * 5 = 15 = 1 mod 7.
long mod_inverse(long a, long m) {
    long r = ((a % m) + m) % m;
    long e = m - 2;
    // For m = 2 the exponent is 0, and the only invertible residue, 1, is its own inverse.
    if (e <= 0) {
        return 1;
    }
    long result = 1;
    while (e > 0) {
        if (e & 1) {
            result = (result * r) % m;
        }
        r = (r * r) % m;
        e /= 2;
    }
    return result;
}

double evaluate_poly_at_point(const PolyCoeffs& coeffs, std::span<const std::int64_t> point, int n,
                              int p) {
    const double pd = static_cast<double>(p);
    double phase = coeffs.constant_phase;
    if (n > 0) {
        double linear = 0.0;
        for (int i = 0; i < n; ++i) {
            linear += static_cast<double>(point[i]) * static_cast<double>(coeffs.linear[i]);
        }
        phase += linear / pd;
        if (p > 2) {
            double diagonal = 0.0;
            for (int i = 0; i < n; ++i) {
                const double t = static_cast<double>(point[i]);
                diagonal += (t * t) * static_cast<double>(coeffs.diagonal[i]);
            }
            phase += diagonal / pd;
        }
        std::size_t pair = 0;
        for (int a = 0; a + 1 < n; ++a) {
            for (int b = a + 1; b < n; ++b, ++pair) {
                phase += (static_cast<double>(point[b]) * static_cast<double>(point[a]) *
                          static_cast<double>(coeffs.cross[pair])) /
                         pd;
            }
        }
        if (p == 2) {
            double quarter = 0.0;
            for (int i = 0; i < n; ++i) {
                quarter += static_cast<double>(point[i]) * static_cast<double>(coeffs.quarter[i]);
            }
            phase += 0.25 * quarter;
        }
    }
    // fmod keeps the sign of its argument, so a negative remainder is lifted by one turn: -0.25
    // becomes 0.75.
    const double f = std::fmod(phase, 1.0);
    return f < 0.0 ? f + 1.0 : f;
}

StateVector evaluate_coeffs_on_subspace(const PolyCoeffs& coeffs, int n, int p,
                                        std::span<const std::int64_t> offset,
                                        const std::vector<std::vector<std::int64_t>>& basis) {
    const int length = checked_count(p, n > 0 ? n : 0);
    const int m = static_cast<int>(basis.size());
    const int points = checked_count(p, m);
    StateVector result(static_cast<std::size_t>(length));

    // For p = 2 the sum counts quarter turns, so the linear and cross terms, worth half a turn
    // each, are doubled and the quarter digits enter as they are. With l = 1, w = 3 and t = 1, s =
    // 2 + 3 = 5 and h = 1.
    const std::int64_t period = p == 2 ? 4 : p;
    const std::int64_t scale = p == 2 ? 2 : 1;
    const StateVector table =
        turned_roots_of_unity(static_cast<int>(period), coeffs.constant_phase);

    std::vector<std::int64_t> t(static_cast<std::size_t>(m), 0);
    std::vector<std::int64_t> x(static_cast<std::size_t>(n > 0 ? n : 0), 0);
    for (int visit = 0; visit < points; ++visit) {
        std::int64_t s = 0;
        for (int i = 0; i < m; ++i) {
            s += scale * coeffs.linear[i] * t[i];
        }
        if (p > 2) {
            for (int i = 0; i < m; ++i) {
                s += scale * coeffs.diagonal[i] * t[i] * t[i];
            }
        }
        std::size_t pair = 0;
        for (int a = 0; a + 1 < m; ++a) {
            for (int b = a + 1; b < m; ++b, ++pair) {
                s += scale * coeffs.cross[pair] * t[a] * t[b];
            }
        }
        if (p == 2) {
            for (int i = 0; i < m; ++i) {
                s += coeffs.quarter[i] * t[i];
            }
        }
        const std::int64_t h = ((s % period) + period) % period;

        for (int c = 0; c < n; ++c) {
            std::int64_t coordinate = offset[c];
            for (int j = 0; j < m; ++j) {
                coordinate += t[j] * basis[j][c];
            }
            x[c] = ((coordinate % p) + p) % p;
        }
        // Indices no t reaches keep their initial zero. The basis rows must be independent modulo
        // p; otherwise several t land on one index and the last overwrites the others.
        result[static_cast<std::size_t>(lex_index(x, n, p))] = table[h];

        // Counts t up in base p like an odometer, last coordinate fastest.
        for (int i = m - 1; i >= 0; --i) {
            if (++t[i] < p) {
                break;
            }
            t[i] = 0;
        }
    }
    return result;
}

PolyCoeffs generate_random_coeffs(int m, int p, Mt19937_64& rng) {
    PolyCoeffs coeffs;
    // Without variables nothing is drawn, so the generator does not advance.
    if (m == 0) {
        return coeffs;
    }
    const auto draw_digits = [&](std::vector<std::int64_t>& values, std::size_t count,
                                 std::int64_t top) {
        values.assign(count, 0);
        for (std::int64_t& value : values) {
            value = uniform_int(rng, 0, top);
        }
    };
    // A negative m becomes a huge size, which the vector refuses with its
    // standard length error.
    const std::size_t size = static_cast<std::size_t>(m);
    draw_digits(coeffs.linear, size, p - 1);
    draw_digits(coeffs.cross, static_cast<std::size_t>(m * (m - 1) / 2), p - 1);
    if (p > 2) {
        draw_digits(coeffs.diagonal, size, p - 1);
    } else {
        coeffs.diagonal.assign(size, 0);
    }
    if (p == 2) {
        // One bit is enough: together with the linear digit, 2l + w takes each value of 0..3 once.
        draw_digits(coeffs.quarter, size, 1);
    } else {
        coeffs.quarter.assign(size, 0);
    }
    return coeffs;
}

}  // namespace velmar
