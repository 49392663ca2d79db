/*
 * Picks powers of two for rescaling a state vector, judged by its largest real or imaginary part,
 * and applies them. The exponents found are ones to divide by, so scaling down takes -e and
 * undoing it takes +e.
 */
#include "core/ground/power_of_two_scale.h"

#include <algorithm>

namespace velmar {
namespace {

constexpr int kSafeExponent = 400;

double largest_part(const StateVector& amplitudes) {
    double largest = 0.0;
    for (const Complex& a : amplitudes) {
        largest = std::max({largest, std::abs(a.real()), std::abs(a.imag())});
    }
    return largest;
}

}  // namespace

std::optional<std::pair<int, int>> safe_scale_range(const StateVector& amplitudes) {
    const double largest = largest_part(amplitudes);
    if (largest == 0.0 || !std::isfinite(largest)) {
        return std::nullopt;
    }
    // Here 2^q <= largest < 2^(q+1). For largest = 3, q = 1 and the range is -398 .. 401, whose
    // ends give 0.75 * 2^400 and 1.5 * 2^-400.
    const int q = std::ilogb(largest);
    return std::pair{q - (kSafeExponent - 1), q + kSafeExponent};
}

int scale_exponent(const StateVector& amplitudes) {
    const double largest = largest_part(amplitudes);
    if (largest == 0.0 || !std::isfinite(largest) ||
        (largest <= std::ldexp(1.0, kSafeExponent) && largest >= std::ldexp(1.0, -kSafeExponent))) {
        return 0;
    }
    int e = 0;
    // For largest = 2^500, which is 0.5 * 2^501, e is 501.
    std::frexp(largest, &e);
    return e;
}

void scale_by_power_of_two(StateVector& amplitudes, int e) {
    for (Complex& a : amplitudes) {
        a = Complex(std::ldexp(a.real(), e), std::ldexp(a.imag(), e));
    }
}

}  // namespace velmar
