#include "core/moves/clifford.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/ground/digit_runs.h"
#include "core/moves/qudit_ops.h"
#include "core/ground/random_draws.h"
#include "core/ground/unit_roots.h"

namespace velmar {
namespace {

// Fixed constants rather than computed ones, so that the gates give the same
// doubles on every platform: 1/sqrt(2) and 1/sqrt(3).
constexpr double kC2 = 0.7071067811865475;
constexpr double kC3 = 0.5773502691896258;

void multiply_run(Complex* run, std::int64_t count, Complex factor) {
    for (std::int64_t r = 0; r < count; ++r) {
        run[r] = run[r] * factor;
    }
}

// The qudit Fourier transform of one block for dimensions other than 2 and
// 3: out_j = p^(-1/2) sum_k omega^(jk) a_k, with the positive exponent of the
// p = 3 gate so that the gates of all dimensions share one sign convention.
// Each output run is summed over k = 0 ... p-1 in order and scaled last, as
// the p = 3 gate does.
void fourier_block(const Complex* in, Complex* out, std::int64_t stride, int p, const Complex* t,
                   double scale) {
    for (int j = 0; j < p; ++j) {
        Complex* dst = out + j * stride;
        const Complex* src = in;
        for (std::int64_t r = 0; r < stride; ++r) {
            dst[r] = src[r] * t[0];
        }
        int exponent = 0;  // j * k mod p, advanced without division
        for (int k = 1; k < p; ++k) {
            exponent += j;
            if (exponent >= p) {
                exponent -= p;
            }
            const Complex phase = t[exponent];
            src = in + k * stride;
            for (std::int64_t r = 0; r < stride; ++r) {
                dst[r] = dst[r] + src[r] * phase;
            }
        }
        for (std::int64_t r = 0; r < stride; ++r) {
            dst[r] = dst[r] * scale;
        }
    }
}

}  // namespace

StateVector apply_clifford_H(const StateVector& state, int qudit, int n, int p) {
    StateVector out(state.size());
    const Complex* in = state.data();
    Complex* dst = out.data();
    if (p == 2) {
        for_each_qudit_block(state.size(), qudit, n, p, [&](std::int64_t b, std::int64_t stride) {
            const Complex* a0 = in + b;
            const Complex* a1 = a0 + stride;
            Complex* out0 = dst + b;
            Complex* out1 = out0 + stride;
            for (std::int64_t r = 0; r < stride; ++r) {
                out0[r] = (a0[r] + a1[r]) * kC2;
                out1[r] = (a0[r] - a1[r]) * kC2;
            }
        });
    } else if (p == 3) {
        for_each_qudit_block(state.size(), qudit, n, p, [&](std::int64_t b, std::int64_t stride) {
            const Complex* a0 = in + b;
            const Complex* a1 = a0 + stride;
            const Complex* a2 = a1 + stride;
            Complex* out0 = dst + b;
            Complex* out1 = out0 + stride;
            Complex* out2 = out1 + stride;
            for (std::int64_t r = 0; r < stride; ++r) {
                out0[r] = ((a0[r] + a1[r]) + a2[r]) * kC3;
                out1[r] = ((kOmega3 * a1[r] + a0[r]) + kOmega3Squared * a2[r]) * kC3;
                out2[r] = ((a0[r] + kOmega3Squared * a1[r]) + kOmega3 * a2[r]) * kC3;
            }
        });
    } else if (p >= 1) {  // a p below 1 walks no block, and roots_of_unity refuses a negative one
        const StateVector t = roots_of_unity(p);
        const double scale = 1.0 / std::sqrt(static_cast<double>(p));
        for_each_qudit_block(state.size(), qudit, n, p, [&](std::int64_t b, std::int64_t stride) {
            fourier_block(in + b, dst + b, stride, p, t.data(), scale);
        });
    }
    return out;
}

StateVector apply_clifford_S(const StateVector& state, int qudit, int n, int p) {
    StateVector out = state;
    if (p != 2 && p != 3) {
        return out;
    }
    Complex* dst = out.data();
    // The factors stay literal constants in each branch: the compiler turns
    // the product with i into a swap and a sign change.
    for_each_qudit_block(state.size(), qudit, n, p, [&](std::int64_t b, std::int64_t stride) {
        if (p == 2) {
            multiply_run(dst + b + stride, stride, Complex(0.0, 1.0));
        } else {
            // S|k> = omega^(k^2) |k>, and k^2 mod 3 is 1 for both k = 1 and k = 2.
            multiply_run(dst + b + stride, 2 * stride, kOmega3);
        }
    });
    return out;
}

StateVector apply_quadratic_phase(const StateVector& state, int qudit, int n, int p) {
    if (p < 2) {
        return state;  // roots_of_unity refuses a negative p, and p = 1 has no phase
    }
    StateVector out = state;
    const StateVector t = roots_of_unity(p);
    Complex* dst = out.data();
    for_each_qudit_block(state.size(), qudit, n, p, [&](std::int64_t b, std::int64_t stride) {
        for (std::int64_t k = 1; k < p; ++k) {
            multiply_run(dst + b + k * stride, stride, t[static_cast<std::size_t>(k * k % p)]);
        }
    });
    return out;
}

StateVector apply_clifford_CX(const StateVector& state, int control, int target, int n, int p) {
    StateVector out(state.size());
    const std::int64_t stride_c = qudit_stride(state.size(), control, n, p);
    const std::int64_t stride_t = qudit_stride(state.size(), target, n, p);
    if (stride_c == 0 || stride_t == 0 || control == target) {
        return out;
    }
    const auto length = static_cast<std::int64_t>(state.size());
    const Complex* in = state.data();
    Complex* dst = out.data();
    // The output run with control digit c and target digit t is read from the
    // input run with target digit (t - c) mod p: CX|c, t> = |c, t + c>.
    const auto copy_from_source = [&](std::int64_t start, std::int64_t count,
                                      std::int64_t source_offset) {
        std::copy(in + start + source_offset, in + start + source_offset + count, dst + start);
    };
    if (control < target) {
        for_each_two_digit_run(length, p, stride_c, stride_t,
                               [&](std::int64_t start, int c, int t) {
                                   const int source = t >= c ? t - c : t - c + p;
                                   copy_from_source(start, stride_t, (source - t) * stride_t);
                               });
    } else {
        for_each_two_digit_run(length, p, stride_t, stride_c,
                               [&](std::int64_t start, int t, int c) {
                                   const int source = t >= c ? t - c : t - c + p;
                                   copy_from_source(start, stride_c, (source - t) * stride_t);
                               });
    }
    return out;
}

StateVector apply_clifford_CZ(const StateVector& state, int qudit_a, int qudit_b, int n, int p) {
    StateVector out = state;
    if (p != 2 && p != 3) {
        return out;
    }
    const std::int64_t stride_a = qudit_stride(state.size(), qudit_a, n, p);
    const std::int64_t stride_b = qudit_stride(state.size(), qudit_b, n, p);
    if (stride_a == 0 || stride_b == 0 || qudit_a == qudit_b) {
        return out;
    }
    const auto length = static_cast<std::int64_t>(state.size());
    const std::int64_t stride_hi = std::max(stride_a, stride_b);
    const std::int64_t stride_lo = std::min(stride_a, stride_b);
    Complex* dst = out.data();
    // CZ is symmetric in its qudits, so only the product of the two digits
    // matters and the more significant qudit can always be walked outside.
    for_each_two_digit_run(length, p, stride_hi, stride_lo,
                           [&](std::int64_t start, int digit_hi, int digit_lo) {
                               const int product = digit_hi * digit_lo;
                               Complex* run = dst + start;
                               if (p == 2) {
                                   if (product == 1) {
                                       for (std::int64_t r = 0; r < stride_lo; ++r) {
                                           run[r] = -run[r];  // exact sign flip
                                       }
                                   }
                               } else if (product == 1 || product == 4) {
                                   multiply_run(run, stride_lo, kOmega3);
                               } else if (product == 2) {
                                   multiply_run(run, stride_lo, kOmega3Squared);
                               }
                           });
    return out;
}

StateVector apply_random_single_gate_clifford(const StateVector& state, int n, int p,
                                              Mt19937_64& rng, bool qudit_phase_gate) {
    if (n == 0) {
        return state;
    }
    auto kind = uniform_int(rng, 0, 2);
    if (n == 1 && kind == 2) {
        kind = uniform_int(rng, 0, 1);
    }
    if (kind == 0) {
        const auto qudit = static_cast<int>(uniform_int(rng, 0, n - 1));
        return apply_clifford_H(state, qudit, n, p);
    }
    if (kind == 1) {
        const auto qudit = static_cast<int>(uniform_int(rng, 0, n - 1));
        return qudit_phase_gate && p > 3 ? apply_quadratic_phase(state, qudit, n, p)
                                         : apply_clifford_S(state, qudit, n, p);
    }
    const auto [control, target] = distinct_pair(rng, n);
    return apply_clifford_CX(state, control, target, n, p);
}

}  // namespace velmar
