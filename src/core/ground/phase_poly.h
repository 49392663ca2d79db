#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/ground/api.h"
#include "core/ground/mt19937_64.h"
#include "core/ground/state_vector.h"

namespace velmar {

// A quadratic phase polynomial in m subspace coordinates t_0 ... t_{m-1}.
// Phases are integers modulo T (T = 4 for p = 2, T = p otherwise) standing for
// e^(2 pi i s / T). `cross` holds c_ab for a < b in row-major upper-triangle
// order; `diagonal` is read only for p > 2 and `quarter` only for p = 2.
struct PolyCoeffs {
    double constant_phase = 0.0;  // in turns
    std::vector<std::int64_t> linear;
    std::vector<std::int64_t> cross;
    std::vector<std::int64_t> diagonal;
    std::vector<std::int64_t> quarter;
};

// Index of the basis state with the first n digits, qudit 0 most significant.
VELMAR_API int lex_index(std::span<const std::int64_t> digits, int n, int p);

// a^(m-2) mod m: the inverse of a modulo a prime m.
VELMAR_API long mod_inverse(long a, long m);

// Phase of one point, in turns, in [0, 1).
VELMAR_API double evaluate_poly_at_point(const PolyCoeffs& coeffs,
                                         std::span<const std::int64_t> point, int n, int p);

// Unnormalised amplitudes of the phase polynomial on the affine subspace
// offset + span(basis): modulus 1 on every point, 0 elsewhere.
VELMAR_API StateVector evaluate_coeffs_on_subspace(
    const PolyCoeffs& coeffs, int n, int p, std::span<const std::int64_t> offset,
    const std::vector<std::vector<std::int64_t>>& basis);

// Independent uniform coefficients for m variables, drawn in the order
// linear, cross, diagonal (p > 2), quarter (p = 2).
VELMAR_API PolyCoeffs generate_random_coeffs(int m, int p, Mt19937_64& rng);

}  // namespace velmar
