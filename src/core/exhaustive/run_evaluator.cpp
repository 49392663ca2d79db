#include "core/exhaustive/run_evaluator.h"

#include <algorithm>
#include <cmath>

#include "core/ground/state_vector.h"
#include "core/ground/unit_roots.h"

namespace velmar::detail {
namespace {

// x + y modulo T for x, y in [0, T). Unsigned, so that the sum cannot
// overflow whatever 32-bit T is.
int add_mod(int x, int y, int modulus) {
    const unsigned s = static_cast<unsigned>(x) + static_cast<unsigned>(y);
    const unsigned m = static_cast<unsigned>(modulus);
    return static_cast<int>(s >= m ? s - m : s);
}

}  // namespace

RunEvaluator::RunEvaluator(const FidelityJob& job)
    : job_(job),
      p_(job.p),
      k_(job.k),
      modulus_(job.p == 2 ? 4 : job.p),
      points_(job.points),
      run_length_(job.run_length),
      runs_(static_cast<std::int64_t>(job.num_phases / job.run_length)),
      norm_(1.0 / std::sqrt(static_cast<double>(job.points))),
      kernels_(&simd_kernels()),
      transform_(job.p, job.points),
      lanes_(job.p != 2 && job.k >= 1 && job.points * kernels_->lanes <= kMaxLaneDoubles
                 ? kernels_->lanes
                 : 1) {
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
    const auto lanes = static_cast<std::size_t>(lanes_);
    const auto points = static_cast<std::size_t>(points_) * lanes;
    q_.assign(points, 0);
    mu_.assign(points, 0);
    re_.assign(static_cast<std::size_t>(run_length_) * lanes, 0.0);
    im_.assign(static_cast<std::size_t>(run_length_) * lanes, 0.0);
    fidelity_.assign(static_cast<std::size_t>(run_length_) * lanes, 0.0);
    if (lanes_ > 1) {
        lane_step_.assign(step_.size() * lanes, 0);
        lane_cross_.assign(cross_.size() * lanes, 0);
        held_top_.assign(lanes, -1.0);
    }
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
            const int twice = add_mod(d, d, p_);
            int value = d;  // d (2v - 1) at v = 1
            for (int v = 1; v < p_; ++v) {
                step[v] = value;
                value = add_mod(value, twice, p_);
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
    kernels_->build_phases(p_, k_, modulus_, pow_p_.data(), step_.data(), cross_.data(), q_.data(),
                           mu_.data(), 1);
}

void RunEvaluator::twist(std::int64_t lanes) {
    kernels_->twist(job_.amp_re.data(), job_.amp_im.data(), q_.data(), conj_table_re_.data(),
                    conj_table_im_.data(), std::ssize(conj_table_re_), re_.data(), im_.data(),
                    points_, lanes);
}

double RunEvaluator::compute(std::int64_t run, double* f) {
    set_quadratic_digits(run);
    derive_quadratic_terms();
    build_quadratic_phases();

    twist(1);
    if (job_.counts.quarter_in_run) {
        if (f == nullptr && k_ % 2 == 0) {
            // norm = 2^(-k/2): (y norm)^2 is |y|^2 norm^2 to the bit while
            // no value leaves the normal range, and what leaves it is far
            // below a largest F of 2^-900 or more. So the largest |y|^2,
            // scaled, is the largest F, without two products an entry;
            // outside that range the run is taken again with the norm.
            const double top =
                kernels_->quarter_fidelities(re_.data(), im_.data(), k_, 1.0, nullptr) * norm_ *
                norm_;
            if (top >= 0x1p-900 && top <= 0x1p900) {
                return top;
            }
            twist(1);
        }
        return kernels_->quarter_fidelities(re_.data(), im_.data(), k_, norm_, f);
    }
    transform_(re_.data(), im_.data());
    return kernels_->fidelities(re_.data(), im_.data(), norm_, f, run_length_);
}

double RunEvaluator::compute_lanes(std::int64_t run, bool store) {
    const std::int64_t first = run - run % lanes_;
    const bool held = held_first_ == first && held_generation_ == job_.generation &&
                      (held_stored_ || !store);
    if (!held) {
        for (std::int64_t l = 0; l < lanes_; ++l) {
            // Lanes past the job's last run repeat it; no one reads them.
            set_quadratic_digits(std::min(first + l, runs_ - 1));
            derive_quadratic_terms();
            for (std::size_t i = 0; i < step_.size(); ++i) {
                lane_step_[i * lanes_ + l] = step_[i];
            }
            for (std::size_t i = 0; i < cross_.size(); ++i) {
                lane_cross_[i * lanes_ + l] = cross_[i];
            }
        }
        kernels_->build_phases(p_, k_, modulus_, pow_p_.data(), lane_step_.data(),
                               lane_cross_.data(), q_.data(), mu_.data(), lanes_);
        twist(lanes_);
        transform_(re_.data(), im_.data(), lanes_);
        kernels_->lane_fidelities(re_.data(), im_.data(), norm_,
                                  store ? fidelity_.data() : nullptr, points_, held_top_.data());
        held_first_ = first;
        held_generation_ = job_.generation;
        held_stored_ = store;
    }
    return held_top_[run - first];
}

const double* RunEvaluator::evaluate(std::int64_t run) {
    if (lanes_ > 1) {
        largest_ = compute_lanes(run, true);
        return fidelity_.data() + (run % lanes_) * run_length_;
    }
    largest_ = compute(run, fidelity_.data());
    return fidelity_.data();
}

double RunEvaluator::largest_of(std::int64_t run) {
    return lanes_ > 1 ? compute_lanes(run, false) : compute(run, nullptr);
}

RunEvaluator::RunTop RunEvaluator::largest_in(std::int64_t run, std::int64_t lo, std::int64_t hi) {
    const bool whole = hi - lo == run_length_;
    if (whole && largest_first()) {
        return {nullptr, largest_of(run)};
    }
    const double* f = evaluate(run);
    return {f, whole ? largest_ : simd_kernels().largest(f + lo, hi - lo)};
}

}  // namespace velmar::detail
