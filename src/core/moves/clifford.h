#pragma once

#include "core/ground/api.h"
#include "core/ground/mt19937_64.h"
#include "core/ground/state_vector.h"

namespace velmar {

// Qudit Fourier gate: out_j = p^(-1/2) sum_k omega^(jk) a_k on one qudit.
VELMAR_API StateVector apply_clifford_H(const StateVector& state, int qudit, int n, int p);

// Phase gate: diag(1, i) for p = 2, diag(1, omega, omega) for p = 3,
// the identity for other p.
VELMAR_API StateVector apply_clifford_S(const StateVector& state, int qudit, int n, int p);

// CX|c, t> = |c, t + c mod p>. Requires control != target.
VELMAR_API StateVector apply_clifford_CX(const StateVector& state, int control, int target, int n,
                                         int p);

// CZ|a, b> = omega^(ab) |a, b> for p = 2, 3; the identity for other p.
VELMAR_API StateVector apply_clifford_CZ(const StateVector& state, int qudit_a, int qudit_b, int n,
                                         int p);

// The quadratic phase gate diag(omega^(k^2)) on one qudit, for every p:
// with the Fourier gate it generates the one-qudit Clifford group up to
// Paulis, which H and apply_clifford_S do only for p = 2, 3.
VELMAR_API StateVector apply_quadratic_phase(const StateVector& state, int qudit, int n, int p);

// One H, S or CX on randomly drawn qudits. With qudit_phase_gate, the S of
// p > 3 is apply_quadratic_phase instead of the identity; the draws are the same.
VELMAR_API StateVector apply_random_single_gate_clifford(const StateVector& state, int n, int p,
                                                         Mt19937_64& rng,
                                                         bool qudit_phase_gate = false);

}  // namespace velmar
