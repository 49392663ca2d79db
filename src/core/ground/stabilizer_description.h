#pragma once

// A stabilizer state written down as an affine subspace and a phase
// polynomial over its coordinates, in the module's conventions: for each t in
// Z_p^k the point x = offset + sum_r t_r basis[r] (mod p) carries the
// amplitude e^(2 pi i s(t) / T) / sqrt(p^k), with
//   p = 2: T = 4, s = 2 sum l_i t_i + 2 sum_{a<b} c_ab t_a t_b + sum w_i t_i;
//   p > 2: T = p, s = sum l_i t_i + sum d_i t_i^2 + sum_{a<b} c_ab t_a t_b.

#include <cstdint>
#include <vector>

#include "core/ground/api.h"
#include "core/ground/stabilizer_count.h"
#include "core/ground/state_vector.h"

namespace velmar {

struct StabilizerDescription {
    int k = 0;
    std::vector<int> offset;              // n entries in [0, p)
    std::vector<std::vector<int>> basis;  // k rows of n entries (row r, qudit c)
    std::vector<int> linear;              // k entries l_i
    std::vector<int> diagonal;            // k entries d_i, all 0 for p = 2
    std::vector<int> cross;               // k(k-1)/2 entries c_ab, pairs (0,1), (0,2), ..., (1,2), ...
    std::vector<int> quarter;             // k entries w_i in 0..3, all 0 for p != 2
};

// The state of phase index `phase` of an exhaustive search's job on
// offset + span(basis) (k rows of n entries, row-major): the digits of the
// index, least significant first, are the coefficients in the order of
// PhaseDigitCounts.
VELMAR_API StabilizerDescription describe_stabilizer_state(int n, int p, int k,
                                                          const std::vector<int>& basis,
                                                          const std::vector<int>& offset,
                                                          StateCount phase,
                                                          Enumeration enumeration);

// The normalised amplitudes of the described state, p^n of them.
VELMAR_API StateVector stabilizer_state(const StabilizerDescription& description, int n, int p);

// Multiplies the state by the phase that makes <state|target> real and
// positive; leaves it as it is when the overlap is 0.
VELMAR_API void align_global_phase(StateVector& state, const StateVector& target);

}  // namespace velmar
