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

// One H, S or CX on randomly drawn qudits.
VELMAR_API StateVector apply_random_single_gate_clifford(const StateVector& state, int n, int p,
                                                         Mt19937_64& rng);

}  // namespace velmar
