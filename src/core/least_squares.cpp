#include "core/least_squares.h"

#include <cmath>
#include <limits>

namespace velmar {
namespace {

using Eigen::Index;

std::vector<Complex> to_coefficients(const Eigen::VectorXcd& x) {
    return std::vector<Complex>(x.data(), x.data() + x.size());
}

double explicit_residual_norm(const LeastSquaresWorkspace& ws, const Eigen::VectorXcd& x) {
    const Eigen::VectorXcd residual = ws.target - ws.basis * x;
    return state_norm(residual);
}

// The minimum-norm least-squares solution for n < k. Eigen's SVD reads the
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

LeastSquaresResult least_squares_solve(const LeastSquaresWorkspace& ws, double rtol, double atol) {
    const Index n = ws.basis.rows();
    const Index k = ws.basis.cols();
    LeastSquaresResult result;
    if (k == 0) {
        // Deliberately strict and without rtol: an empty span fits only a
        // target that atol alone already covers.
        result.residual_norm = ws.target_norm;
        result.success = atol > ws.target_norm;
        return result;
    }
    const double tolerance = rtol * ws.target_norm + atol;

    if (n < k) {
        const Eigen::VectorXcd x = svd_solve(ws);
        result.residual_norm = explicit_residual_norm(ws, x);
        result.success = result.residual_norm <= tolerance;
        result.coefficients = to_coefficients(x);
        return result;
    }

    const Eigen::HouseholderQR<Eigen::MatrixXcd> qr(ws.basis);
    const Eigen::VectorXcd c = qr.householderQ().adjoint() * ws.target;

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

    if (d_max == 0.0 && !nan_on_diagonal) {
        // Every column is zero: back substitution would divide by zero. The
        // best fit from a zero span is c = 0, which leaves the whole target.
        result.coefficients.assign(static_cast<std::size_t>(k), Complex(0.0, 0.0));
        result.residual_norm = ws.target_norm;
        result.success = false;
        return result;
    }

    const Eigen::VectorXcd x =
        qr.matrixQR().topLeftCorner(k, k).triangularView<Eigen::Upper>().solve(c.head(k));
    if (d_max > 0.0 && d_min < 1e-10 * d_max) {
        // The tail of Q^H b is meaningless for a nearly singular R; measure the
        // residual directly and never call such a fit a success.
        result.residual_norm = explicit_residual_norm(ws, x);
        result.success = false;
    } else {
        result.residual_norm = n > k ? state_norm(c.tail(n - k)) : 0.0;
        result.success = result.residual_norm <= tolerance;
    }
    result.coefficients = to_coefficients(x);
    return result;
}

LeastSquaresResult least_squares_solve(const StateVector& target,
                                       const std::vector<StateVector>& basis_funcs, double rtol,
                                       double atol) {
    if (basis_funcs.empty()) {
        LeastSquaresResult result;
        result.residual_norm = state_norm(target);
        result.success = atol > result.residual_norm;
        return result;
    }
    LeastSquaresWorkspace ws = make_least_squares_workspace(target, static_cast<int>(basis_funcs.size()));
    for (std::size_t i = 0; i < basis_funcs.size(); ++i) {
        set_least_squares_basis_column(ws, static_cast<int>(i), basis_funcs[i]);
    }
    return least_squares_solve(ws, rtol, atol);
}

}  // namespace velmar
