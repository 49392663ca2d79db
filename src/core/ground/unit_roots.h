#pragma once

#include <vector>

#include "core/ground/api.h"
#include "core/ground/state_vector.h"

namespace velmar {

// Tables of roots of unity. Each formula rounds its entries differently, and
// every table's exact doubles are part of some result that is reproduced bit
// for bit, so each formula stays as it is and each exists only here.

// The p = 3 entries t[1] and t[2] of roots_of_unity(3), written out so that
// the p = 3 gates give the same doubles whatever std::exp a platform has.
inline constexpr Complex kOmega3(-0.4999999999999998, 0.8660254037844387);
inline constexpr Complex kOmega3Squared(-0.5000000000000003, -0.8660254037844384);

// sin(2 pi / 3) correctly rounded, the one irrational factor of the radix-3
// Fourier butterfly; one ulp below kOmega3's imaginary part.
inline constexpr double kSinTwoPiOverThree = 0.86602540378443864676;

// exp(2 pi i / p), the factor that roots_of_unity multiplies up.
Complex primitive_root(int p);

// t[k] = omega^k with omega = e^(2 pi i / p), built by successive products
// rather than exp(2 pi i k / p) per k: the Pauli and Clifford operators, the
// projector and their tests rely on these exact rounded values. Throws
// std::length_error for a negative p.
//
// Example: roots_of_unity(4) is {1, omega, omega^2, omega^3} with omega the
// double nearest i, so t[2] is close to, but not exactly, -1.
VELMAR_API StateVector roots_of_unity(int p);

// e^(2 pi i phase) e^(2 pi i j / period) for j = 0 ... period-1, each root from
// std::exp of its own angle j * 2 pi * (1 / period) and then turned by the
// constant phase: the rounding the sampled stabilizer states are built with.
StateVector turned_roots_of_unity(int period, double phase);

// The first `count` powers of conj(e^(2 pi i / modulus)) as real and
// imaginary parts, cos and -sin of (j * 2 pi) / modulus: the rounding the
// exhaustive search's overlaps are computed with.
void conjugate_roots(int count, int modulus, std::vector<double>& re, std::vector<double>& im);

}  // namespace velmar
