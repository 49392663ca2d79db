#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/api.h"
#include "core/mt19937_64.h"
#include "core/state_vector.h"

namespace velmar {

// Stride of a qudit in a vector of `length` amplitudes: p^(n-1-qudit), the
// distance between indices whose digits differ by one in that qudit (qudit 0
// is the most significant digit). Built by repeated multiplication. The
// operators walk the vector block by block: a block spans p * stride
// amplitudes, and digit value i occupies the run [b + i * stride, b + (i + 1)
// * stride) of the block starting at b.
//
// Returns 0 when the qudit is outside 0 ... n-1, when p < 1, or when not even
// one block fits into `length`. Callers inside the module never pass such
// arguments; the operators then walk no run, so a broken precondition can
// never make them read or write outside the vectors.
inline std::int64_t qudit_stride(std::size_t length, int qudit, int n, int p) {
    if (p < 1 || qudit < 0 || qudit >= n) {
        return 0;
    }
    const auto total = static_cast<std::int64_t>(length);
    std::int64_t stride = 1;
    for (int k = qudit; k < n; ++k) {
        // The last round checks that one whole block, p * stride, fits.
        if (stride > total / p) {
            return 0;
        }
        if (k + 1 < n) {
            stride *= p;
        }
    }
    return stride;
}

// t[k] = omega^k with omega = e^(2 pi i / p), built by successive products.
VELMAR_API StateVector roots_of_unity(int p);

// Generalized Pauli operators on one qudit of an n-qudit state of length p^n:
// X|k> = |k+1>, Z|k> = omega^k |k>, Y = X Z.
VELMAR_API StateVector apply_X(const StateVector& state, int qudit, int n, int p);
VELMAR_API StateVector apply_Z(const StateVector& state, int qudit, int n, int p);
VELMAR_API StateVector apply_Y(const StateVector& state, int qudit, int n, int p);

// Draws a string of n letters from "IXYZ" and returns sum_m omega^m P^m state
// (unnormalised) together with the letters.
VELMAR_API std::pair<StateVector, std::vector<char>> apply_random_pauli_string(
    const StateVector& state, int n, int p, Mt19937_64& rng, bool even_y_constraint);

}  // namespace velmar
