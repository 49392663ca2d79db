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

// Q^H b, one reflector at a time. Applying them to a vector segment lets
// Eigen use its vector kernels (a dot product and an axpy per reflector);
// householderQ().adjoint() * b goes through its general matrix path, which
// costs several times more for the thin systems of the annealing search.
Eigen::VectorXcd adjoint_q_times(const Eigen::HouseholderQR<Eigen::MatrixXcd>& qr,
                                 const Eigen::VectorXcd& b) {
    const Index n = qr.matrixQR().rows();
    const Index k = qr.matrixQR().cols();
    Eigen::VectorXcd c = b;
    Complex workspace;
    for (Index i = 0; i < k; ++i) {
        c.tail(n - i).applyHouseholderOnTheLeft(qr.matrixQR().col(i).tail(n - i - 1),
                                                qr.hCoeffs()(i), &workspace);
    }
    return c;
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
        // Eigen's SVD reads the first entry of a matrix without rows; with an
        // empty target the minimum-norm solution is plainly zero.
        const Eigen::VectorXcd x =
            n == 0 ? Eigen::VectorXcd::Zero(k)
                   : Eigen::VectorXcd(Eigen::BDCSVD<Eigen::MatrixXcd>(
                                          ws.basis, Eigen::ComputeThinU | Eigen::ComputeThinV)
                                          .solve(ws.target));
        result.residual_norm = explicit_residual_norm(ws, x);
        result.success = result.residual_norm <= tolerance;
        result.coefficients = to_coefficients(x);
        return result;
    }

    const Eigen::HouseholderQR<Eigen::MatrixXcd> qr(ws.basis);
    const Eigen::VectorXcd c = adjoint_q_times(qr, ws.target);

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
