#pragma once

// The fidelity of one enumerated stabilizer state computed directly, point by
// point over the subspace, the way the search would without its Fourier
// transforms. The tests use it as the reference and the benchmark as the
// baseline; the searches never call it. With `each_state_once` the phase
// index follows the closest-state search's layout (for p = 2: linear
// digits, then quarter digits in base 2, then cross digits); otherwise
// max_stabilizer_fidelity's (linear, diagonal, cross, then quarter digits in
// base 4).

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/ground/state_vector.h"
#include "state_helpers.h"

namespace velmar::testing {

// States of one job of dimension k on the subspace offset + span(basis)
// (basis: k rows of n entries, row-major). The phase table and buffers are
// set up once, so that timing it measures the per-state sum alone.
class DirectEvaluator {
public:
    DirectEvaluator(const StateVector& target, int n, int p, int k, std::vector<int> basis,
                    std::vector<int> offset, bool each_state_once = false)
        : target_(target),
          n_(n),
          p_(p),
          k_(k),
          cross_count_(k * (k - 1) / 2),
          each_state_once_(each_state_once),
          basis_(std::move(basis)),
          offset_(std::move(offset)),
          l_(k),
          d_(k),
          w_(k),
          c_(cross_count_ > 0 ? cross_count_ : 1),
          t_(k) {
        points_ = ipow(p, k);
        norm_ = 1.0 / std::sqrt(static_cast<double>(points_));
        const int modulus = p == 2 ? 4 : p;
        table_.resize(modulus);
        for (int h = 0; h < modulus; ++h) {
            const double theta = (h * 6.283185307179586) / modulus;
            table_[h] = Complex(std::cos(theta), std::sin(theta));
        }
    }

    // F of phase index a.
    double operator()(std::int64_t a) {
        const int p = p_;
        const int k = k_;
        // Least significant first: linear, diagonal (odd p), cross, quarter (p = 2).
        for (int i = 0; i < k; ++i) {
            l_[i] = static_cast<int>(a % p);
            a /= p;
        }
        if (p == 2 && each_state_once_) {
            for (int i = 0; i < k; ++i) {
                w_[i] = static_cast<int>(a % 2);
                a /= 2;
            }
        }
        if (p > 2) {
            for (int i = 0; i < k; ++i) {
                d_[i] = static_cast<int>(a % p);
                a /= p;
            }
        }
        for (int i = 0; i < cross_count_; ++i) {
            c_[i] = static_cast<int>(a % p);
            a /= p;
        }
        if (p == 2 && !each_state_once_) {
            for (int i = 0; i < k; ++i) {
                w_[i] = static_cast<int>(a % 4);
                a /= 4;
            }
        }

        Complex acc(0.0, 0.0);
        for (std::int64_t m = 0; m < points_; ++m) {
            std::int64_t rest = m;
            for (int i = k - 1; i >= 0; --i) {  // t_{k-1} least significant
                t_[i] = static_cast<int>(rest % p);
                rest /= p;
            }
            std::int64_t index = 0;
            for (int col = 0; col < n_; ++col) {
                std::int64_t x = offset_[col];
                for (int r = 0; r < k; ++r) {
                    x += static_cast<std::int64_t>(t_[r]) *
                         basis_[static_cast<std::size_t>(r) * n_ + col];
                }
                index = index * p + ((x % p) + p) % p;
            }
            int s = 0;
            int h = 0;
            if (p == 2) {
                for (int i = 0; i < k; ++i) {
                    s += 2 * l_[i] * t_[i] + w_[i] * t_[i];
                }
                for (int i = 0, pair = 0; i < k; ++i) {
                    for (int j = i + 1; j < k; ++j, ++pair) {
                        s += 2 * c_[pair] * t_[i] * t_[j];
                    }
                }
                h = s & 3;
            } else {
                for (int i = 0; i < k; ++i) {
                    s += l_[i] * t_[i] + d_[i] * t_[i] * t_[i];
                }
                for (int i = 0, pair = 0; i < k; ++i) {
                    for (int j = i + 1; j < k; ++j, ++pair) {
                        s += c_[pair] * t_[i] * t_[j];
                    }
                }
                h = ((s % p) + p) % p;
            }
            acc += std::conj(table_[h]) * target_[static_cast<std::size_t>(index)];
        }
        const double re = acc.real() * norm_;
        const double im = acc.imag() * norm_;
        return re * re + im * im;
    }

private:
    const StateVector& target_;
    int n_;
    int p_;
    int k_;
    int cross_count_;
    bool each_state_once_;
    std::vector<int> basis_;
    std::vector<int> offset_;
    std::vector<int> l_, d_, w_, c_, t_;
    std::vector<Complex> table_;
    std::int64_t points_ = 1;
    double norm_ = 1.0;
};

inline double direct_fidelity(const StateVector& target, int n, int p, int k,
                              const std::vector<int>& basis, const std::vector<int>& offset,
                              std::int64_t a, bool each_state_once = false) {
    return DirectEvaluator(target, n, p, k, basis, offset, each_state_once)(a);
}

}  // namespace velmar::testing
