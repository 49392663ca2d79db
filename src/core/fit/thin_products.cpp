#include "core/fit/thin_products.h"

#include <array>

#include "core/ground/state_vector.h"

namespace velmar {
namespace {

using Eigen::Array2d;
using Eigen::Index;

// A complex number as the pair (re, im) in one SIMD register.
Array2d load(const Complex& z) { return Eigen::Map<const Array2d>(reinterpret_cast<const double*>(&z)); }

// With a = sum z re(x) = (zr xr, zi xr) and b = sum z im(x) = (zr xi, zi xi):
// sum z x = (a0 - b1, a1 + b0) and sum conj(z) x = (a0 + b1, b0 - a1).
Complex product_sum(const Array2d& a, const Array2d& b) { return {a[0] - b[1], a[1] + b[0]}; }
Complex adjoint_product_sum(const Array2d& a, const Array2d& b) { return {a[0] + b[1], b[0] - a[1]}; }

}  // namespace

// The loops read and write through raw pointers taken up front: a store
// through an Eigen expression may, as far as the compiler knows, change the
// matrix's own size and data fields, which it would then reload every time.

void adjoint_times(const Eigen::MatrixXcd& q, const Eigen::Ref<const Eigen::VectorXcd>& v,
                   Eigen::Ref<Eigen::VectorXcd> out) {
    const Index n = q.rows();
    const Index k = q.cols();
    const Complex* const entries = q.data();
    const Complex* const vector = v.data();
    Complex* const result = out.data();
    Index l = 0;
    // Two columns at a time: four independent running sums keep the adders busy.
    for (; l + 1 < k; l += 2) {
        const Complex* const first = entries + l * n;
        const Complex* const second = first + n;
        Array2d a = Array2d::Zero(), b = Array2d::Zero(), c = Array2d::Zero(), d = Array2d::Zero();
        for (Index i = 0; i < n; ++i) {
            const double vr = vector[i].real();
            const double vi = vector[i].imag();
            a += load(first[i]) * vr;
            b += load(first[i]) * vi;
            c += load(second[i]) * vr;
            d += load(second[i]) * vi;
        }
        result[l] = adjoint_product_sum(a, b);
        result[l + 1] = adjoint_product_sum(c, d);
    }
    if (l < k) {
        const Complex* const column = entries + l * n;
        Array2d a = Array2d::Zero(), b = Array2d::Zero();
        for (Index i = 0; i < n; ++i) {
            a += load(column[i]) * vector[i].real();
            b += load(column[i]) * vector[i].imag();
        }
        result[l] = adjoint_product_sum(a, b);
    }
}

namespace {

// out.col(j) += Q x.col(j) for j < M, two rows at a time: 4M independent
// running sums, and every entry of Q loaded once for all M products.
template <int M>
void add_times_columns(const Eigen::MatrixXcd& q, const Complex* const* factors,
                       Complex* const* results) {
    const Index n = q.rows();
    const Index k = q.cols();
    const Complex* const entries = q.data();
    Index i = 0;
    for (; i + 1 < n; i += 2) {
        std::array<Array2d, 2 * M> first_sums, second_sums;
        first_sums.fill(Array2d::Zero());
        second_sums.fill(Array2d::Zero());
        for (Index l = 0; l < k; ++l) {
            const Array2d first = load(entries[l * n + i]);
            const Array2d second = load(entries[l * n + i + 1]);
            for (int j = 0; j < M; ++j) {
                const double xr = factors[j][l].real();
                const double xi = factors[j][l].imag();
                first_sums[2 * j] += first * xr;
                first_sums[2 * j + 1] += first * xi;
                second_sums[2 * j] += second * xr;
                second_sums[2 * j + 1] += second * xi;
            }
        }
        for (int j = 0; j < M; ++j) {
            results[j][i] += product_sum(first_sums[2 * j], first_sums[2 * j + 1]);
            results[j][i + 1] += product_sum(second_sums[2 * j], second_sums[2 * j + 1]);
        }
    }
    if (i < n) {
        for (int j = 0; j < M; ++j) {
            Array2d a = Array2d::Zero(), b = Array2d::Zero();
            for (Index l = 0; l < k; ++l) {
                a += load(entries[l * n + i]) * factors[j][l].real();
                b += load(entries[l * n + i]) * factors[j][l].imag();
            }
            results[j][i] += product_sum(a, b);
        }
    }
}

}  // namespace

void add_times(const Eigen::MatrixXcd& q, const Eigen::Ref<const Eigen::VectorXcd>& x,
               Eigen::Ref<Eigen::VectorXcd> out) {
    const Complex* const factors = x.data();
    Complex* const results = out.data();
    add_times_columns<1>(q, &factors, &results);
}

void add_times(const Eigen::MatrixXcd& q, const Eigen::Ref<const Eigen::VectorXcd>& x,
               Eigen::Ref<Eigen::VectorXcd> out, const Eigen::Ref<const Eigen::VectorXcd>& y,
               Eigen::Ref<Eigen::VectorXcd> other) {
    const std::array<const Complex*, 2> factors{x.data(), y.data()};
    const std::array<Complex*, 2> results{out.data(), other.data()};
    add_times_columns<2>(q, factors.data(), results.data());
}

void add_outer(Eigen::MatrixXcd& q, const Eigen::Ref<const Eigen::VectorXcd>& a,
               const Eigen::Ref<const Eigen::VectorXcd>& w) {
    const Index n = q.rows();
    const Index k = q.cols();
    Complex* const entries = q.data();
    const Complex* const left = a.data();
    const Complex* const right = w.data();
    // a conj(w) = (re a, im a) re(w) + (im a, re a) (im w, -im w).
    for (Index l = 0; l < k; ++l) {
        const Array2d real = Array2d::Constant(right[l].real());
        const Array2d imaginary(right[l].imag(), -right[l].imag());
        double* const column = reinterpret_cast<double*>(entries + l * n);
        for (Index i = 0; i < n; ++i) {
            const Array2d turned(left[i].imag(), left[i].real());
            Eigen::Map<Array2d>(column + 2 * i) += load(left[i]) * real + turned * imaginary;
        }
    }
}

}  // namespace velmar
