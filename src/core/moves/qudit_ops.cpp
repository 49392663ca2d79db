#include "core/moves/qudit_ops.h"

#include <algorithm>
#include <cstdint>

#include "core/ground/digit_runs.h"
#include "core/ground/unit_roots.h"

namespace velmar {

StateVector apply_X(const StateVector& state, int qudit, int n, int p) {
    StateVector out(state.size());
    const Complex* in = state.data();
    Complex* dst = out.data();
    // Within a block, X rotates the runs by one: the run of digit p-1 moves to
    // the front and the runs of digits 0 ... p-2 follow it.
    for_each_qudit_block(state.size(), qudit, n, p, [&](std::int64_t b, std::int64_t stride) {
        const std::int64_t last_run = (p - 1) * stride;
        std::copy(in + b + last_run, in + b + last_run + stride, dst + b);
        std::copy(in + b, in + b + last_run, dst + b + stride);
    });
    return out;
}

namespace {

// The run of input digit d, multiplied by omega^d, becomes the run of output
// digit d + shift (mod p): shift 0 is Z, shift 1 is Y = X Z.
StateVector multiply_and_shift_runs(const StateVector& state, int qudit, int n, int p, int shift) {
    StateVector out(state.size());
    // A p below 1 walks no block, and roots_of_unity refuses a negative one.
    const StateVector t = p >= 1 ? roots_of_unity(p) : StateVector();
    const Complex* in = state.data();
    Complex* dst = out.data();
    for_each_qudit_block(state.size(), qudit, n, p, [&](std::int64_t b, std::int64_t stride) {
        for (int d = 0; d < p; ++d) {
            const Complex phase = t[d];
            const int to_digit = (d + shift) % p;
            const Complex* src = in + b + d * stride;
            Complex* run = dst + b + to_digit * stride;
            for (std::int64_t r = 0; r < stride; ++r) {
                run[r] = src[r] * phase;
            }
        }
    });
    return out;
}

}  // namespace

StateVector apply_Z(const StateVector& state, int qudit, int n, int p) {
    return multiply_and_shift_runs(state, qudit, n, p, 0);
}

StateVector apply_Y(const StateVector& state, int qudit, int n, int p) {
    return multiply_and_shift_runs(state, qudit, n, p, 1);
}

}  // namespace velmar
