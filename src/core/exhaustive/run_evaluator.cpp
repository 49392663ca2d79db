#include "core/exhaustive/run_evaluator.h"

#include <cmath>

#include "core/ground/state_vector.h"
#include "core/ground/unit_roots.h"

namespace velmar::detail {
namespace {

// x + y modulo T for x, y in [0, T). Unsigned, so that the sum cannot
// overflow whatever 32-bit T is.
template <bool kQubit>
inline int add_mod(int x, int y, int modulus) {
    if constexpr (kQubit) {
        return (x + y) & 3;
    } else {
        const unsigned s = static_cast<unsigned>(x) + static_cast<unsigned>(y);
        const unsigned m = static_cast<unsigned>(modulus);
        return static_cast<int>(s >= m ? s - m : s);
    }
}

// The quadratic phase of every point, built one coordinate at a time:
// q(t with t_j = v) = q(t with t_j = v - 1) + step(j, v) + mu_j(t_0 .. t_{j-1}),
// where mu_j is the cross contribution sum_{a<j} c_aj t_a, itself built the
// same way. Costs about two additions per point.
template <bool kQubit>
void build_phases(int p, int k, int modulus, const std::vector<std::int64_t>& pow_p,
                  const std::vector<int>& step, const std::vector<int>& cross, int* q, int* mu) {
    q[0] = 0;
    for (int j = 0; j < k; ++j) {
        const std::int64_t span = pow_p[j];
        mu[0] = 0;
        for (int a = 0; a < j; ++a) {
            const std::int64_t sub = pow_p[a];
            const int c = cross[static_cast<std::size_t>(a) * k + j];
            for (int v = 1; v < p; ++v) {
                int* dst = mu + v * sub;
                const int* src = dst - sub;
                for (std::int64_t r = 0; r < sub; ++r) {
                    dst[r] = add_mod<kQubit>(src[r], c, modulus);
                }
            }
        }
        for (int v = 1; v < p; ++v) {
            const int e = step[static_cast<std::size_t>(j) * p + v];
            int* dst = q + v * span;
            const int* src = dst - span;
            for (std::int64_t r = 0; r < span; ++r) {
                dst[r] = add_mod<kQubit>(add_mod<kQubit>(src[r], e, modulus), mu[r], modulus);
            }
        }
    }
}

}  // namespace

RunEvaluator::RunEvaluator(const FidelityJob& job)
    : job_(job),
      p_(job.p),
      k_(job.k),
      modulus_(job.p == 2 ? 4 : job.p),
      points_(job.points),
      run_length_(job.run_length),
      norm_(1.0 / std::sqrt(static_cast<double>(job.points))),
      transform_(job.p, job.points) {
    pow_p_.assign(static_cast<std::size_t>(k_) + 1, 1);
    for (int i = 1; i <= k_; ++i) {
        pow_p_[i] = pow_p_[i - 1] * p_;
    }
    // With k = 0 every phase is 0 and no transform runs. Only then can p
    // exceed the target's length (n = 0), so tables of p entries are built
    // only for k >= 1, where they are never larger than the target.
    const int table_size = k_ == 0 ? 1 : modulus_;
    conjugate_roots(table_size, modulus_, conj_table_re_, conj_table_im_);
    step_.assign(static_cast<std::size_t>(k_) * p_, 0);
    cross_.assign(static_cast<std::size_t>(k_) * k_, 0);
    digit_base_.assign(static_cast<std::size_t>(job.counts.diagonal + job.counts.cross), p_);
    if (!job.counts.quarter_in_run) {
        digit_base_.insert(digit_base_.end(), static_cast<std::size_t>(job.counts.quarter),
                           job.counts.quarter_base);
    }
    digits_.assign(digit_base_.size(), 0);
    const auto points = static_cast<std::size_t>(points_);
    q_.assign(points, 0);
    mu_.assign(points, 0);
    re_.assign(static_cast<std::size_t>(run_length_), 0.0);
    im_.assign(static_cast<std::size_t>(run_length_), 0.0);
    fidelity_.assign(static_cast<std::size_t>(run_length_), 0.0);
}

// The digits above the run's: diagonal, then cross, then quarter unless the
// run covers it.
void RunEvaluator::set_quadratic_digits(std::int64_t run) {
    if (run == current_run_ + 1 && current_run_ >= 0) {
        for (std::size_t i = 0; i < digits_.size(); ++i) {
            if (++digits_[i] < digit_base_[i]) {
                break;
            }
            digits_[i] = 0;
        }
    } else {
        std::int64_t rest = run;
        for (std::size_t i = 0; i < digits_.size(); ++i) {
            digits_[i] = static_cast<int>(rest % digit_base_[i]);
            rest /= digit_base_[i];
        }
    }
    current_run_ = run;
}

void RunEvaluator::derive_quadratic_terms() {
    const int* diag = digits_.data();
    const int* cross = diag + job_.counts.diagonal;
    const int* quarter = cross + job_.counts.cross;

    // step_(j, v): what the phase gains when t_j goes from v - 1 to v, apart
    // from the cross terms: w_j for p = 2 (0 when the run covers it),
    // d_j (v^2 - (v-1)^2) mod p otherwise.
    if (p_ == 2) {
        for (int j = 0; j < k_; ++j) {
            step_[static_cast<std::size_t>(j) * 2 + 1] =
                job_.counts.quarter_in_run ? 0 : quarter[j];
        }
    } else {
        for (int j = 0; j < k_; ++j) {
            int* step = &step_[static_cast<std::size_t>(j) * p_];
            const int d = diag[j];
            const int twice = add_mod<false>(d, d, p_);
            int value = d;  // d (2v - 1) at v = 1
            for (int v = 1; v < p_; ++v) {
                step[v] = value;
                value = add_mod<false>(value, twice, p_);
            }
        }
    }
    // Cross terms are doubled for p = 2 so that they count modulo 4.
    std::size_t idx = 0;
    for (int a = 0; a < k_; ++a) {
        for (int b = a + 1; b < k_; ++b) {
            const int c = cross[idx++];
            cross_[static_cast<std::size_t>(a) * k_ + b] = p_ == 2 ? (2 * c) & 3 : c;
        }
    }
}

void RunEvaluator::build_quadratic_phases() {
    if (p_ == 2) {
        build_phases<true>(p_, k_, modulus_, pow_p_, step_, cross_, q_.data(), mu_.data());
    } else {
        build_phases<false>(p_, k_, modulus_, pow_p_, step_, cross_, q_.data(), mu_.data());
    }
}

const double* RunEvaluator::evaluate(std::int64_t run) {
    set_quadratic_digits(run);
    derive_quadratic_terms();
    build_quadratic_phases();

    const double* amp_re = job_.amp_re.data();
    const double* amp_im = job_.amp_im.data();
    const int* q = q_.data();
    for (std::int64_t pos = 0; pos < points_; ++pos) {
        const double cr = conj_table_re_[q[pos]];
        const double ci = conj_table_im_[q[pos]];
        re_[pos] = cr * amp_re[pos] - ci * amp_im[pos];
        im_[pos] = cr * amp_im[pos] + ci * amp_re[pos];
    }
    if (job_.counts.quarter_in_run) {
        quarter_phase_transform(re_.data(), im_.data(), k_);
    } else {
        transform_(re_.data(), im_.data());
    }
    for (std::int64_t l = 0; l < run_length_; ++l) {
        const double a = re_[l] * norm_;
        const double b = im_[l] * norm_;
        fidelity_[l] = a * a + b * b;
    }
    return fidelity_.data();
}

}  // namespace velmar::detail
