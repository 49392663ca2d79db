#include "core/fit/least_squares.h"

#include <cmath>
#include <limits>

#include "core/ground/power_of_two_scale.h"

namespace velmar {
namespace {

using Eigen::Index;

double explicit_residual_norm(const LeastSquaresWorkspace& ws,
                              const Eigen::Ref<const Eigen::VectorXcd>& x) {
    const Eigen::VectorXcd residual = ws.target - ws.basis * x;
    return state_norm(residual);
}

// The minimum-norm least-squares solution, for n < k and for bases whose QR
// factorisation is unreliable (dependent or zero columns). Eigen's SVD reads the
// first entry even of a matrix without rows, and after refusing a matrix with
// NaN or infinite entries it has no singular values to solve with (solving
// would read past them): an empty target is fitted by zero, a refused matrix
// gives NaN coefficients, which the explicit residual then carries.
Eigen::VectorXcd svd_solve(const LeastSquaresWorkspace& ws) {
    const Index k = ws.basis.cols();
    if (ws.basis.rows() == 0) {
        return Eigen::VectorXcd::Zero(k);
    }
    const Eigen::BDCSVD<Eigen::MatrixXcd> svd(ws.basis, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success && svd.info() != Eigen::NoConvergence) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return Eigen::VectorXcd::Constant(k, Complex(nan, nan));
    }
    return svd.solve(ws.target);
}

// Complex numbers as (re, im) pairs in one SIMD register. The products below
// are multiply() done for both parts at once: each part is the same two
// rounded products and one rounded sum (negating a factor or a product is
// exact, and a + (-b) is a - b), so they give its doubles at about half the
// instructions.
using Pair = Eigen::Array2d;

Pair load(const Complex& z) { return Eigen::Map<const Pair>(reinterpret_cast<const double*>(&z)); }

void store(const Pair& a, Complex& z) { Eigen::Map<Pair>(reinterpret_cast<double*>(&z)) = a; }

Pair swapped(const Pair& a) { return Pair(a[1], a[0]); }

// multiply(conj(v), x).
Pair adjoint_product(const Complex& v, const Pair& x) {
    return Pair::Constant(v.real()) * x + Pair(v.imag(), -v.imag()) * swapped(x);
}

// multiply(a, b), with a held as (re, re) and (-im, im).
Pair product(const Pair& a_real, const Pair& a_imag, const Pair& b) {
    return a_real * b + a_imag * swapped(b);
}

// v^H x for the essential part v of a reflector, summed as Eigen sums it with
// one complex number per SIMD packet: even and odd rows in two running sums
// that are added at the end, then the last row of an odd count.
Complex reflector_dot(const Complex* v, const Complex* x, Index size) {
    Pair even = adjoint_product(v[0], load(x[0]));
    Complex sum;
    if (size == 1) {
        store(even, sum);
        return sum;
    }
    Pair odd = adjoint_product(v[1], load(x[1]));
    Index r = 2;
    for (; r + 1 < size; r += 2) {
        even += adjoint_product(v[r], load(x[r]));
        odd += adjoint_product(v[r + 1], load(x[r + 1]));
    }
    even += odd;
    if (r < size) {
        even += adjoint_product(v[r], load(x[r]));
    }
    store(even, sum);
    return sum;
}

// c = Q^H b: the reflectors H_i = I - tau_i v_i v_i^H that reduced the basis
// to R, applied to b in the same order, i = 0 ... k-1 (v_i is 1 followed by
// the entries of column i below the diagonal, tau_i the i-th Householder
// coefficient). This is the arithmetic of Eigen's householderQ().adjoint() * b,
// operation for operation and with its special cases, so the result is the
// same double; at a few dozen rows the product's general dispatch costs as
// much again as the arithmetic.
void adjoint_q_times(const Eigen::HouseholderQR<Eigen::MatrixXcd>& qr, const Eigen::VectorXcd& b,
                     Eigen::VectorXcd& c) {
    const Eigen::MatrixXcd& factors = qr.matrixQR();
    const Index n = factors.rows();
    c = b;
    for (Index i = 0; i < factors.cols(); ++i) {
        const Complex tau = qr.hCoeffs().coeff(i);
        const Index below = n - i - 1;
        if (below == 0) {
            c[i] *= Complex(1.0, 0.0) - tau;
            continue;
        }
        if (tau == Complex(0.0, 0.0)) {
            continue;  // H_i = I
        }
        const Complex* v = &factors.coeffRef(i + 1, i);
        Complex* tail = c.data() + i + 1;
        const Complex w = reflector_dot(v, tail, below) + c[i];
        c[i] = c[i] - multiply(tau, w);
        const Pair tau_real = Pair::Constant(tau.real());
        const Pair tau_imag(-tau.imag(), tau.imag());
        const Pair w_real = Pair::Constant(w.real());
        const Pair w_imag(-w.imag(), w.imag());
        for (Index r = 0; r < below; ++r) {
            const Pair scaled = product(tau_real, tau_imag, load(v[r]));
            store(load(tail[r]) - product(w_real, w_imag, scaled), tail[r]);
        }
    }
}

}  // namespace

LeastSquaresWorkspace make_least_squares_workspace(const StateVector& target, int k) {
    const int n = static_cast<int>(target.size());
    LeastSquaresWorkspace ws;
    ws.basis.resize(n, k);  // throws bad_alloc when n * k overflows
    ws.target = Eigen::Map<const Eigen::VectorXcd>(target.data(), n);
    ws.target_norm = state_norm(target);
    return ws;
}

void set_least_squares_basis_column(LeastSquaresWorkspace& ws, int i, const StateVector& v) {
    ws.basis.col(i) = Eigen::Map<const Eigen::VectorXcd>(v.data(), ws.basis.rows());
}

double least_squares_residual(LeastSquaresSolver& solver, const LeastSquaresWorkspace& ws,
                              double rtol, double atol) {
    const Index n = ws.basis.rows();
    const Index k = ws.basis.cols();
    solver.by_qr = false;
    if (k == 0) {
        // Deliberately strict and without rtol: an empty span fits only a
        // target that atol alone already covers.
        solver.direct.resize(0);
        solver.success = atol > ws.target_norm;
        return ws.target_norm;
    }
    const double tolerance = rtol * ws.target_norm + atol;

    if (n < k) {
        solver.direct = svd_solve(ws);
        const double residual_norm = explicit_residual_norm(ws, solver.direct);
        solver.success = residual_norm <= tolerance;
        return residual_norm;
    }

    solver.qr.compute(ws.basis);
    const Eigen::HouseholderQR<Eigen::MatrixXcd>& qr = solver.qr;
    adjoint_q_times(qr, ws.target, solver.projected);

    double d_max = 0.0;
    double d_min = std::numeric_limits<double>::infinity();
    bool nan_on_diagonal = false;
    for (Index i = 0; i < k; ++i) {
        const double d = std::abs(qr.matrixQR()(i, i));
        if (std::isnan(d)) {
            nan_on_diagonal = true;
            continue;
        }
        d_max = std::max(d_max, d);
        d_min = std::min(d_min, d);
    }

    if (!nan_on_diagonal && (d_max == 0.0 || d_min < 1e-10 * d_max)) {
        // A zero or nearly dependent column: back substitution would divide
        // by (nearly) zero and give huge or infinite coefficients. The
        // minimum-norm solution from the SVD fits as well as any, stays
        // bounded, and its residual is measured directly. Such a fit is never
        // called a success.
        solver.direct = svd_solve(ws);
        solver.success = false;
        return explicit_residual_norm(ws, solver.direct);
    }

    solver.by_qr = true;
    const double residual_norm = n > k ? state_norm(solver.projected.tail(n - k)) : 0.0;
    solver.success = residual_norm <= tolerance;
    return residual_norm;
}

void least_squares_coefficients(const LeastSquaresSolver& solver,
                                std::vector<Complex>& coefficients) {
    if (!solver.by_qr) {
        coefficients.assign(solver.direct.data(), solver.direct.data() + solver.direct.size());
        return;
    }
    // Back substitution straight into the coefficients.
    const Index k = solver.qr.matrixQR().cols();
    coefficients.assign(solver.projected.data(), solver.projected.data() + k);
    Eigen::Map<Eigen::VectorXcd> x(coefficients.data(), k);
    solver.qr.matrixQR().topLeftCorner(k, k).triangularView<Eigen::Upper>().solveInPlace(x);
}

LeastSquaresResult least_squares_solve(const LeastSquaresWorkspace& ws, double rtol, double atol) {
    LeastSquaresSolver solver;
    LeastSquaresResult result;
    result.residual_norm = least_squares_residual(solver, ws, rtol, atol);
    result.success = solver.success;
    least_squares_coefficients(solver, result.coefficients);
    return result;
}

namespace {

// The fit of target * 2^-a by the columns basis_funcs[j] * 2^-b[j], for
// amplitudes whose squares would overflow or underflow; scaled back, its
// coefficients are those of the unscaled fit times 2^(a - b[j]) and its
// residual times 2^a, and success is judged in the scaled units.
LeastSquaresResult scaled_solve(const StateVector& target,
                                const std::vector<StateVector>& basis_funcs, double rtol,
                                double atol, int a, const std::vector<int>& b) {
    StateVector scaled_target = target;
    scale_by_power_of_two(scaled_target, -a);
    LeastSquaresWorkspace ws =
        make_least_squares_workspace(scaled_target, static_cast<int>(basis_funcs.size()));
    for (std::size_t j = 0; j < basis_funcs.size(); ++j) {
        StateVector column = basis_funcs[j];
        scale_by_power_of_two(column, -b[j]);
        set_least_squares_basis_column(ws, static_cast<int>(j), column);
    }
    LeastSquaresResult result = least_squares_solve(ws, rtol, std::ldexp(atol, -a));
    for (std::size_t j = 0; j < b.size(); ++j) {
        Complex& c = result.coefficients[j];
        c = Complex(std::ldexp(c.real(), a - b[j]), std::ldexp(c.imag(), a - b[j]));
    }
    result.residual_norm = std::ldexp(result.residual_norm, a);
    return result;
}

}  // namespace

LeastSquaresResult least_squares_solve(const StateVector& target,
                                       const std::vector<StateVector>& basis_funcs, double rtol,
                                       double atol) {
    const int a = scale_exponent(target);
    if (basis_funcs.empty()) {
        LeastSquaresResult result;
        StateVector scaled = target;
        scale_by_power_of_two(scaled, -a);
        result.residual_norm = std::ldexp(state_norm(scaled), a);
        result.success = atol > result.residual_norm;
        return result;
    }
    std::vector<int> b(basis_funcs.size());
    bool scaled = a != 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
        b[j] = scale_exponent(basis_funcs[j]);
        scaled = scaled || b[j] != 0;
    }
    if (scaled) {
        return scaled_solve(target, basis_funcs, rtol, atol, a, b);
    }
    LeastSquaresWorkspace ws = make_least_squares_workspace(target, static_cast<int>(basis_funcs.size()));
    for (std::size_t i = 0; i < basis_funcs.size(); ++i) {
        set_least_squares_basis_column(ws, static_cast<int>(i), basis_funcs[i]);
    }
    return least_squares_solve(ws, rtol, atol);
}

}  // namespace velmar
