#pragma once

#include "core/ground/api.h"
#include "core/ground/state_vector.h"

namespace velmar {

// Generalized Pauli operators on one qudit of an n-qudit state of length p^n:
// X|k> = |k+1>, Z|k> = omega^k |k>, Y = X Z.
VELMAR_API StateVector apply_X(const StateVector& state, int qudit, int n, int p);
VELMAR_API StateVector apply_Z(const StateVector& state, int qudit, int n, int p);
VELMAR_API StateVector apply_Y(const StateVector& state, int qudit, int n, int p);

}  // namespace velmar
