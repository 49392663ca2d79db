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

VELMAR_API LeastSquaresWorkspace make_least_squares_workspace(const StateVector& target, int k);

// Copies v into column i. Requires 0 <= i < k and v.size() == n.
VELMAR_API void set_least_squares_basis_column(LeastSquaresWorkspace& ws, int i,
                                               const StateVector& v);

// min_c |target - sum_j c_j basis_j|. Householder QR when n >= k, BDCSVD when
// n < k. `success` tells whether the residual is within rtol * |target| + atol.
VELMAR_API LeastSquaresResult least_squares_solve(const LeastSquaresWorkspace& ws, double rtol,
                                                  double atol);

// One-shot form. Every basis vector must have the target's length.
VELMAR_API LeastSquaresResult least_squares_solve(const StateVector& target,
                                                  const std::vector<StateVector>& basis_funcs,
                                                  double rtol, double atol);

}  // namespace velmar
