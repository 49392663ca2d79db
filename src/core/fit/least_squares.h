#pragma once

#include <Eigen/Dense>
#include <vector>

#include "core/ground/api.h"
#include "core/ground/state_vector.h"

namespace velmar {

// The fit of one target by k basis columns, kept so that a caller that
// changes one column at a time pays one column copy plus one solve.
struct LeastSquaresWorkspace {
    Eigen::MatrixXcd basis;  // n x k, column j is basis vector j
    Eigen::VectorXcd target;
    double target_norm = 0.0;
};

struct LeastSquaresResult {
    bool success = false;
    std::vector<Complex> coefficients;
    double residual_norm = 0.0;
};

// What least_squares_solve computes on its way, kept by a caller that fits
// one workspace again and again: a refit of the same shape allocates nothing,
// and the coefficients, a back substitution, are formed only when asked for.
struct LeastSquaresSolver {
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr;
    Eigen::VectorXcd projected;  // Q^H target, when the QR gave the fit
    Eigen::VectorXcd direct;     // the coefficients of a fit the QR did not give
    bool by_qr = false;
    bool success = false;
};

VELMAR_API LeastSquaresWorkspace make_least_squares_workspace(const StateVector& target, int k);

// Copies v into column i. Requires 0 <= i < k and v.size() == n.
VELMAR_API void set_least_squares_basis_column(LeastSquaresWorkspace& ws, int i,
                                               const StateVector& v);

// min_c |target - sum_j c_j basis_j|. Householder QR when n >= k, BDCSVD when
// n < k. `success` tells whether the residual is within rtol * |target| + atol.
VELMAR_API LeastSquaresResult least_squares_solve(const LeastSquaresWorkspace& ws, double rtol,
                                                  double atol);

// The residual norm of least_squares_solve(ws, rtol, atol), the same double,
// with its success in solver.success and what its coefficients need kept in
// the solver.
VELMAR_API double least_squares_residual(LeastSquaresSolver& solver, const LeastSquaresWorkspace& ws,
                                         double rtol, double atol);

// The coefficients of the fit least_squares_residual computed last, the same
// doubles as least_squares_solve's.
VELMAR_API void least_squares_coefficients(const LeastSquaresSolver& solver,
                                           std::vector<Complex>& coefficients);

// One-shot form. Every basis vector must have the target's length.
VELMAR_API LeastSquaresResult least_squares_solve(const StateVector& target,
                                                  const std::vector<StateVector>& basis_funcs,
                                                  double rtol, double atol);

}  // namespace velmar
