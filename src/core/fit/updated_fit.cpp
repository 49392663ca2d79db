#include "core/fit/updated_fit.h"

#include <algorithm>
#include <cmath>

#include "core/fit/thin_products.h"

namespace velmar {
namespace {

using Eigen::Index;

// A column whose distance from the span of the other columns is at most this
// fraction of its norm makes the basis numerically dependent. Rounding errors
// of the updates grow like the inverse of that distance; the bound keeps a
// cost within about 1e-12 of a fresh fit's.
constexpr double kDependence = 1e-6;

// Gram-Schmidt repeats a pass that removed more than this fraction of a
// column's norm: one more pass then restores orthogonality to rounding
// ("twice is enough"). The single-column shortcut, which takes the new
// column's distance from inner products, is used only when that distance is
// at least this fraction of its norm, where the inner products lose nothing.
constexpr double kReorthogonalise = 0.7071067811865476;

// Every update loses a little orthogonality and accuracy of G; a fresh
// factorisation after this many keeps the loss at rounding level.
constexpr int kUpdatesPerFactorisation = 256;

// A cost taken as the root of a difference of squares loses the digits the
// difference cancels; below this ratio of the squares the residual is formed
// explicitly. The error is then at most about 1e3 roundings of the larger
// residual's norm.
constexpr double kCancellation = 1e-6;

// The rows fit.q gives each column of Q: n, and one cache line more when
// n entries fill a whole number of 4 KiB pages. Columns 4 KiB apart fall
// into the same sets of the first-level cache (eight lines each on the
// processors the kernels are written for), and Q x, which reads the k
// columns side by side, then evicts its own operands: 1.45x slower at 256
// rows and 12 columns than at 252 or 260.
Index padded_rows(Index n) {
    constexpr Index kPage = 4096 / sizeof(Complex);
    return n % kPage == 0 ? n + 64 / static_cast<Index>(sizeof(Complex)) : n;
}

// Q, the top rows of fit.q, as many as the target has (the residual's length).
Eigen::Block<Eigen::MatrixXcd> factor(UpdatedFit& fit) {
    return fit.q.topRows(fit.residual.rows());
}

// Row j of G = C^-1 is orthogonal to every other column of C and has inner
// product 1 with column j, so its norm is the inverse of the distance of
// column j from the span of the others.
bool independent(const UpdatedFit& fit, Index j) {
    return fit.g.row(j).norm() * fit.c.col(j).norm() <= 1.0 / kDependence;
}

// Q, C = R and G of the workspace's basis by Householder QR, with the
// projection and the residual of the target. False, holding no
// factorisation, when the basis has more columns than rows or is dependent.
bool factorise(UpdatedFit& fit, const LeastSquaresWorkspace& ws) {
    const Index n = ws.basis.rows();
    const Index k = ws.basis.cols();
    fit.updates = 0;
    fit.factored = false;
    if (n < k) {
        return false;
    }
    const Eigen::HouseholderQR<Eigen::MatrixXcd> qr(ws.basis);
    fit.q.setZero(padded_rows(n), k);
    fit.residual = ws.target;
    factor(fit).setIdentity();
    factor(fit).applyOnTheLeft(qr.householderQ());
    fit.c = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
    fit.g.setIdentity(k, k);
    fit.c.triangularView<Eigen::Upper>().solveInPlace(fit.g);
    for (Index j = 0; j < k; ++j) {
        if (!independent(fit, j)) {
            return false;
        }
    }
    fit.projection.resize(k);
    adjoint_times(factor(fit), ws.target, fit.projection);
    add_times(factor(fit), -fit.projection, fit.residual);
    fit.cost = state_norm(fit.residual);
    fit.factored = true;
    return true;
}

// For a single-column candidate whose coordinates project_single has found:
// the explicit residual r - (alpha/nu) v + Q (gamma w + (alpha/nu)(c - delta w))
// unless it is ready, and with `change` the change of the removed column of
// Q, v / nu - Q ((c - delta w) / nu + w) (the new unit column less Q w), in
// the same pass over Q.
void single_column_vectors(UpdatedFit& fit, const Eigen::Ref<const Eigen::VectorXcd>& v,
                           bool change) {
    UpdatedFitCandidate& c = fit.candidate;
    const auto w = c.removed.col(0);
    const double nu = c.along_added(0, 0).real();
    const Complex a = c.along_target[0] / nu;
    const bool residual = !c.residual_ready;
    c.scratch = c.along_span.col(0);
    c.scratch -= w * w.dot(c.scratch);
    auto residual_coordinates = c.coordinates.col(0);
    auto change_coordinates = c.coordinates.col(1);
    if (residual) {
        residual_coordinates = c.scratch * a + w * c.along_removed[0];
        c.residual = fit.residual - v * a;
    }
    if (change) {
        change_coordinates = -(c.scratch / nu + w);
        c.added.col(0) = v / nu;
    }
    if (residual && change) {
        add_times(factor(fit), residual_coordinates, c.residual, change_coordinates, c.added.col(0));
    } else if (residual) {
        add_times(factor(fit), residual_coordinates, c.residual);
    } else if (change) {
        add_times(factor(fit), change_coordinates, c.added.col(0));
    }
    if (residual) {
        c.cost = state_norm(c.residual);
        c.residual_ready = true;
    }
}

// One new column v for column j, far from the span of the others. With w the
// removed direction's coordinates in Q, c = Q^H v, gamma = w^H Q^H target and
// delta = w^H c, the new column lies nu = sqrt(|v|^2 - |c|^2 + |delta|^2) from
// the kept span, and its unit direction meets the residual of the kept span,
// r + gamma Q w, in alpha = (v^H r + conj(delta) gamma) / nu: the cost is
// sqrt(|r|^2 + |gamma|^2 - |alpha|^2), for one product with Q. Where that
// difference cancels (a move that removes most of the residual, such as one
// that completes an exact fit) it would lose digits, and the residual is
// formed explicitly instead, r - (alpha/nu) v + Q (gamma w + (alpha/nu)(c - delta w)).
// False, computing nothing, when v is close enough to the kept span for nu
// to lose digits.
bool project_single(UpdatedFit& fit, const LeastSquaresWorkspace& ws) {
    UpdatedFitCandidate& c = fit.candidate;
    const auto v = ws.basis.col(c.column[0]);
    const auto w = c.removed.col(0);
    auto coords = c.along_span.col(0);
    adjoint_times(factor(fit), v, coords);
    const double v_norm2 = v.squaredNorm();
    const Complex delta = w.dot(coords);
    const double nu2 = v_norm2 - coords.squaredNorm() + std::norm(delta);
    if (!(nu2 >= kReorthogonalise * kReorthogonalise * v_norm2)) {
        return false;
    }
    const double nu = std::sqrt(nu2);
    const Complex gamma = w.dot(fit.projection);
    const Complex alpha = (v.dot(fit.residual) + std::conj(delta) * gamma) / nu;
    c.along_added(0, 0) = nu;
    c.along_target[0] = alpha;
    c.along_removed[0] = gamma;
    c.orthonormalised = false;
    const double kept2 = fit.cost * fit.cost + std::norm(gamma);
    const double cost2 = kept2 - std::norm(alpha);
    c.residual_ready = false;
    if (!(cost2 >= kCancellation * kept2)) {
        single_column_vectors(fit, v, false);
    } else {
        c.cost = std::sqrt(cost2);
    }
    return true;
}

// Any number of new columns, by Gram-Schmidt with the vectors at hand: the
// removed directions Q w_i come out of the target's residual, each new
// column is orthogonalised against the kept span and the new columns before
// it (twice when the first pass removed most of it), and comes out of the
// residual in turn. False when a new column is nearly dependent.
bool project_general(UpdatedFit& fit, const LeastSquaresWorkspace& ws) {
    UpdatedFitCandidate& c = fit.candidate;
    const int count = c.count;
    c.residual = fit.residual;
    c.dropped.setZero();
    if (count == 2) {
        add_times(factor(fit), c.removed.col(0), c.dropped.col(0), c.removed.col(1), c.dropped.col(1));
    } else {
        add_times(factor(fit), c.removed.col(0), c.dropped.col(0));
    }
    for (int i = 0; i < count; ++i) {
        c.along_removed[i] = c.removed.col(i).dot(fit.projection);
        c.residual += c.dropped.col(i) * c.along_removed[i];
    }
    for (int i = 0; i < count; ++i) {
        auto v = c.added.col(i);
        v = ws.basis.col(c.column[i]);
        c.along_span.col(i).setZero();
        c.along_added.col(i).setZero();
        const double norm = v.norm();
        double after = norm;
        for (int pass = 0; pass < 2; ++pass) {
            const double before = after;
            adjoint_times(factor(fit), v, c.scratch);
            c.along_span.col(i) += c.scratch;
            for (int l = 0; l < count; ++l) {
                c.scratch -= c.removed.col(l) * c.removed.col(l).dot(c.scratch);
            }
            c.scratch = -c.scratch;
            add_times(factor(fit), c.scratch, v);
            for (int l = 0; l < i; ++l) {
                const Complex d = c.added.col(l).dot(v);
                c.along_added(l, i) += d;
                v -= c.added.col(l) * d;
            }
            after = v.norm();
            if (after >= kReorthogonalise * before) {
                break;
            }
        }
        if (!(after > kDependence * norm)) {
            return false;
        }
        c.along_added(i, i) = after;
        v /= after;
    }
    for (int i = 0; i < count; ++i) {
        c.along_target[i] = c.added.col(i).dot(c.residual);
        c.residual -= c.added.col(i) * c.along_target[i];
    }
    c.cost = state_norm(c.residual);
    c.orthonormalised = true;
    c.residual_ready = true;
    return true;
}

// The removed directions, conj(row j of G) for each replaced column j,
// orthonormalised. False when a replaced column was nearly dependent.
bool removed_directions(UpdatedFit& fit) {
    UpdatedFitCandidate& c = fit.candidate;
    for (int i = 0; i < c.count; ++i) {
        if (!independent(fit, c.column[i])) {
            return false;
        }
        auto w = c.removed.col(i);
        w = fit.g.row(c.column[i]).adjoint();
        for (int pass = 0; pass < 2; ++pass) {
            for (int l = 0; l < i; ++l) {
                w -= c.removed.col(l) * c.removed.col(l).dot(w);
            }
        }
        w /= w.norm();
    }
    return true;
}

// Q' = Q + (added - Q removed) removed^H swaps the removed directions for the
// new ones and keeps the columns orthonormal; the kept columns keep their
// columns of C, and G follows the replaced columns of C by the
// Sherman-Morrison-Woodbury formula.
void apply_candidate(UpdatedFit& fit, const LeastSquaresWorkspace& ws) {
    UpdatedFitCandidate& c = fit.candidate;
    const int count = c.count;
    const Index k = fit.q.cols();
    if (c.orthonormalised) {
        c.added.leftCols(count) -= c.dropped.leftCols(count);
    } else {
        single_column_vectors(fit, ws.basis.col(c.column[0]), true);
    }
    for (int i = 0; i < count; ++i) {
        add_outer(factor(fit), c.added.col(i), c.removed.col(i));
    }
    for (int i = 0; i < count; ++i) {
        fit.projection += c.removed.col(i) * (c.along_target[i] - c.along_removed[i]);
    }

    // New column i of C: Q'^H v_i = (I - W W^H) Q^H v_i + W (added^H v_i).
    for (int i = 0; i < count; ++i) {
        auto column = c.along_span.col(i);
        for (int l = 0; l < count; ++l) {
            column += c.removed.col(l) * (c.along_added(l, i) - c.removed.col(l).dot(column));
        }
        c.scratch = column - fit.c.col(c.column[i]);
        c.g_change.col(i).noalias() = fit.g * c.scratch;
    }
    Eigen::Matrix2cd s = Eigen::Matrix2cd::Identity();
    for (int a = 0; a < count; ++a) {
        for (int b = 0; b < count; ++b) {
            s(a, b) += c.g_change(c.column[a], b);
        }
        c.g_rows.row(a) = fit.g.row(c.column[a]);
    }
    const Eigen::Matrix2cd s_inverse = s.inverse();  // the identity pads a single column
    for (int a = 0; a < count; ++a) {
        for (int b = 0; b < count; ++b) {
            for (Index l = 0; l < k; ++l) {
                fit.g.col(l) -= c.g_change.col(a) * (s_inverse(a, b) * c.g_rows(b, l));
            }
        }
        fit.c.col(c.column[a]) = c.along_span.col(a);
    }
    fit.residual.swap(c.residual);
    fit.cost = c.cost;
}

}  // namespace

UpdatedFit make_updated_fit(const LeastSquaresWorkspace& ws, double rtol, double atol) {
    const Index n = ws.basis.rows();
    const Index k = ws.basis.cols();
    UpdatedFit fit;
    UpdatedFitCandidate& c = fit.candidate;
    c.removed.resize(k, 2);
    c.along_span.resize(k, 2);
    c.added.resize(n, 2);
    c.dropped.resize(n, 2);
    c.residual.resize(n);
    c.scratch.resize(k);
    c.coordinates.resize(k, 2);
    c.g_change.resize(k, 2);
    c.g_rows.resize(2, k);
    if (!factorise(fit, ws)) {
        fit.cost = least_squares_solve(ws, rtol, atol).residual_norm;
    }
    return fit;
}

double evaluate_candidate(UpdatedFit& fit, const LeastSquaresWorkspace& ws,
                          std::span<const int> changed, double rtol, double atol) {
    UpdatedFitCandidate& c = fit.candidate;
    c.count = static_cast<int>(changed.size());
    std::copy(changed.begin(), changed.end(), c.column.begin());
    c.fresh = false;
    if (c.count == 0) {
        c.cost = fit.cost;
        return c.cost;
    }
    c.fresh = !fit.factored || !removed_directions(fit) ||
              !((c.count == 1 && project_single(fit, ws)) || project_general(fit, ws));
    if (c.fresh) {
        c.cost = least_squares_solve(ws, rtol, atol).residual_norm;
    }
    return c.cost;
}

double accept_candidate(UpdatedFit& fit, const LeastSquaresWorkspace& ws, double rtol,
                        double atol) {
    const UpdatedFitCandidate& c = fit.candidate;
    if (c.count == 0) {
        return fit.cost;
    }
    if (c.fresh) {
        // The fresh fit has measured this basis already; its cost stands
        // while the basis is too dependent to factorise.
        if (!factorise(fit, ws)) {
            fit.cost = c.cost;
        }
        return fit.cost;
    }
    if (++fit.updates >= kUpdatesPerFactorisation) {
        if (!factorise(fit, ws)) {
            fit.cost = least_squares_solve(ws, rtol, atol).residual_norm;
        }
        return fit.cost;
    }
    apply_candidate(fit, ws);
    return fit.cost;
}

}  // namespace velmar
