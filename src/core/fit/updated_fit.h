#pragma once

#include <Eigen/Dense>
#include <array>
#include <span>

#include "core/fit/least_squares.h"

namespace velmar {

// What an updated fit computed for the candidate it evaluated last, kept so
// that accepting the candidate repeats none of it.
struct UpdatedFitCandidate {
    int count = 0;              // replaced columns, at most two
    bool fresh = false;         // cost from least_squares_solve: accepting refactorises
    bool orthonormalised = false;  // `added` and `dropped` hold vectors (else only coordinates)
    bool residual_ready = false;   // `residual` holds the candidate's residual (else only `cost`)
    double cost = 0.0;
    std::array<int, 2> column{};         // the replaced basis columns, in order
    Eigen::MatrixXcd removed;            // k x 2, orthonormal: Q removed spans what only they add
    Eigen::MatrixXcd along_span;         // k x 2: Q^H of each new column
    Eigen::Matrix2cd along_added;        // (l, i) = added_l^H new column i for l <= i
    std::array<Complex, 2> along_target{};   // added_i^H target
    std::array<Complex, 2> along_removed{};  // (Q removed_i)^H target
    Eigen::MatrixXcd added;              // n x 2: the new columns orthonormalised against the rest
    Eigen::MatrixXcd dropped;            // n x 2: Q removed
    Eigen::VectorXcd residual;           // target minus its projection on the candidate's span
    Eigen::VectorXcd scratch;            // k entries
    Eigen::MatrixXcd coordinates;        // k x 2: what Q multiplies for the residual and the new column
    Eigen::MatrixXcd g_change;           // k x 2: G times the change of C
    Eigen::MatrixXcd g_rows;             // 2 x k
};

// The least-squares cost of a workspace's basis A (n x k), kept up to date as
// its columns are replaced instead of refitted. It holds Q (n x k, orthonormal
// columns spanning A), C = Q^H A and G = C^-1, Q^H target and the explicit
// residual target - Q Q^H target. Replacing a column costs a few n x k
// products against the O(n k^2) of a fresh QR: conj(row j of G) gives the
// direction that only column j adds to the span (orthogonal to every other
// column), which comes out, and the new column, orthogonalised against what
// stays, goes in; Q changes by a rank-one update and G by Sherman-Morrison.
//
// While the basis is numerically dependent (a column within 1e-6 of its norm
// of the span of the others) or has more columns than rows, the fit holds no
// factorisation and every cost comes from least_squares_solve, until an
// accepted change makes the basis well conditioned again.
struct UpdatedFit {
    Eigen::MatrixXcd q;  // Q in its top n rows; any rows below are padding (updated_fit.cpp)
    Eigen::MatrixXcd c;
    Eigen::MatrixXcd g;
    Eigen::VectorXcd projection;  // Q^H target
    Eigen::VectorXcd residual;    // target - Q projection
    double cost = 0.0;
    bool factored = false;
    int updates = 0;  // accepted updates since the last factorisation
    UpdatedFitCandidate candidate;
};

// Factorises the workspace's basis afresh.
VELMAR_API UpdatedFit make_updated_fit(const LeastSquaresWorkspace& ws, double rtol, double atol);

// The cost of the workspace's basis, whose columns `changed` (at most two,
// distinct) hold a candidate while `fit` still describes the basis before the
// change. Only the fit's candidate is written, so a rejected candidate needs
// nothing undone. rtol and atol go to least_squares_solve when a fresh fit is
// needed.
VELMAR_API double evaluate_candidate(UpdatedFit& fit, const LeastSquaresWorkspace& ws,
                                     std::span<const int> changed, double rtol, double atol);

// Makes the candidate evaluated last, which the workspace holds, the fit's
// basis, and returns its cost. Every so many updates, and whenever the
// candidate needed a fresh fit, the basis is factorised afresh.
VELMAR_API double accept_candidate(UpdatedFit& fit, const LeastSquaresWorkspace& ws, double rtol,
                                   double atol);

}  // namespace velmar
