/*
 * Turns a fidelity F into the bound 1/F as a whole number, a double or console text. The functions
 * share one cutoff for a vanishing F and one tolerance for rounding.
 */
#include "core/exhaustive/extent_bound.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace velmar {
namespace {

constexpr double kRelativeTolerance = 1e-12;
constexpr double kNoFidelity = 1e-15;

}  // namespace

int ceil_inverse_clamped(double f) {
    constexpr double largest = static_cast<double>(std::numeric_limits<int>::max());
    const double inverse = 1.0 / f;
    // Written as a negation so that NaN, which fails the comparison, lands here too.
    if (!(inverse <= largest)) {
        return std::numeric_limits<int>::max();  // also inf and NaN
    }
    // Casting a double outside int's range is undefined, so a tiny negative F is clamped as well.
    if (inverse < static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    const double whole = std::round(inverse);
    // F = 0.4999999999999999 has an inverse just above 2, which ceil alone would make 3; here it
    // gives 2. F = 0.3 misses 1/3 by far and goes on to 4.
    if (whole >= 1.0 && std::abs(f * whole - 1.0) <= kRelativeTolerance) {
        return static_cast<int>(whole);
    }
    return static_cast<int>(std::ceil(inverse));
}

int extent_lb(double f_max) {
    return f_max > kNoFidelity ? ceil_inverse_clamped(f_max) : 0;
}

double extent_lower_bound(double f_max) {
    return f_max > kNoFidelity ? 1.0 / f_max : 0.0;
}

double fidelity_cap(const StateVector& target) {
    const double norm = state_norm(target);
    const double cap = norm * norm;
    return std::abs(cap - 1.0) <= kRelativeTolerance ? 1.0 : cap;
}

std::string bounds_summary(double f_max) {
    double xi = extent_lower_bound(f_max);
    if (xi > 0.0 && std::isfinite(xi)) {
        // Powers of ten up to 10^22 are exact doubles, so 1 stays 1.
        const double digits = 5.0 - std::floor(std::log10(xi));
        const double scale = std::pow(10.0, std::abs(digits));
        // Floors to six digits: 1.70710678 has digits = 5 and becomes 1.7071, while 1234567.8 has
        // digits = -1 and becomes 1234560.
        xi = digits >= 0.0 ? std::floor(xi * scale) / scale : std::floor(xi / scale) * scale;
    }
    std::ostringstream line;
    line << " => xi>=" << xi;
    return line.str();
}

}  // namespace velmar
