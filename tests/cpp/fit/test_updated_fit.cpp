#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/annealing/annealing_chain.h"
#include "core/fit/least_squares.h"
#include "core/ground/random_draws.h"
#include "core/moves/stabilizer_sampler.h"
#include "core/fit/updated_fit.h"
#include "state_helpers.h"

namespace velmar {
namespace {

using velmar::testing::ipow;
using velmar::testing::random_state;

double fresh_cost(const LeastSquaresWorkspace& ws) {
    return least_squares_solve(ws, 1e-5, 1e-8).residual_norm;
}

StateVector normalised(StateVector state) {
    divide_by_norm(state, state_norm(state));
    return state;
}

struct WalkCase {
    int n, p, k;
    bool becomes_dependent;  // the walk must meet bases the fit cannot factorise
};

// A seeded walk of annealing moves (Pauli-string projections, Clifford gates,
// fresh random states; one or two columns), each accepted or rejected by a
// coin: every evaluated and every accepted cost must match a fresh fit of the
// same basis.
TEST(UpdatedFit, EveryCostOfALongWalkMatchesAFreshFit) {
    const std::vector<WalkCase> cases = {
        // qubits: tall, square (k = 4 and 8 amplitudes) and wide (k > 2^n)
        {1, 2, 1, false}, {2, 2, 1, false}, {2, 2, 2, true}, {2, 2, 3, true}, {2, 2, 4, true},
        {2, 2, 5, true}, {3, 2, 3, true}, {3, 2, 5, true}, {3, 2, 8, true}, {4, 2, 6, false},
        {6, 2, 7, false}, {6, 2, 8, false},
        // qutrits
        {1, 3, 3, true}, {2, 3, 4, true}, {2, 3, 8, true}, {3, 3, 5, false}, {4, 3, 6, false},
        // p = 5
        {1, 5, 2, false}, {1, 5, 5, true}, {1, 5, 7, true}, {2, 5, 4, false}, {2, 5, 8, false},
    };
    SAConfig moves;
    moves.clifford_ratio = 0.3;
    for (const WalkCase& wc : cases) {
        SCOPED_TRACE("n=" + std::to_string(wc.n) + " p=" + std::to_string(wc.p) +
                     " k=" + std::to_string(wc.k));
        const std::size_t dim = static_cast<std::size_t>(ipow(wc.p, wc.n));
        Mt19937_64 rng(1000 + 10 * wc.n + wc.p + 100 * wc.k);
        const RandomStateGenerator generator = make_random_state_generator(wc.n, wc.p, -1);
        const StateVector target = normalised(random_state(dim, wc.k));
        std::vector<StateVector> basis;
        LeastSquaresWorkspace ws = make_least_squares_workspace(target, wc.k);
        for (int j = 0; j < wc.k; ++j) {
            basis.push_back(generator(rng));
            set_least_squares_basis_column(ws, j, basis.back());
        }
        UpdatedFit fit = make_updated_fit(ws, 1e-5, 1e-8);
        EXPECT_NEAR(fit.cost, fresh_cost(ws), 1e-12);

        double worst = 0.0;
        int unfactored = 0;
        int accepted = 0;
        for (int step = 0; step < 3000; ++step) {
            const int count = wc.k > 1 && uniform_real(rng) < 0.3 ? 2 : 1;
            int changed[2];
            int placed = 0;
            std::vector<StateVector> saved;
            for (int i = 0; i < count; ++i) {
                int j = static_cast<int>(uniform_int(rng, 0, wc.k - 1));
                while (i == 1 && j == changed[0]) j = static_cast<int>(uniform_int(rng, 0, wc.k - 1));
                StateVector candidate;
                if (uniform_real(rng) < 0.1) {
                    candidate = generator(rng);
                } else {
                    perturb_basis_state(moves, wc.n, wc.p, rng, basis[j], candidate);
                }
                if (!(state_norm(candidate) > 1e-9)) continue;
                saved.push_back(basis[j]);
                basis[j] = normalised(std::move(candidate));
                set_least_squares_basis_column(ws, j, basis[j]);
                changed[placed++] = j;
            }
            const double cost = evaluate_candidate(fit, ws, std::span<const int>(changed, placed), 1e-5, 1e-8);
            worst = std::max(worst, std::abs(cost - fresh_cost(ws)));
            if (uniform_real(rng) < 0.5) {
                const double current = accept_candidate(fit, ws, 1e-5, 1e-8);
                worst = std::max(worst, std::abs(current - fresh_cost(ws)));
                ++accepted;
            } else {
                for (int i = 0; i < placed; ++i) {
                    basis[changed[i]] = saved[i];
                    set_least_squares_basis_column(ws, changed[i], basis[changed[i]]);
                }
            }
            unfactored += !fit.factored;
        }
        EXPECT_LE(worst, 1e-12);
        EXPECT_GT(accepted, 1000);
        if (wc.becomes_dependent) {
            EXPECT_GT(unfactored, 0);
        }
    }
}

// A target in the span of k stabilizer states, a basis with one or two of
// them replaced: the candidate that puts them back is an exact fit, and both
// its evaluated and its accepted cost come out at rounding level.
TEST(UpdatedFit, ExactFitsReachRoundingLevel) {
    struct Case { int n, p, k, replaced; };
    // 8 qubits: Q held with rows below it (a column of 256 entries fills a page).
    for (const Case tc : {Case{3, 2, 3, 1}, Case{6, 2, 7, 1}, Case{6, 2, 7, 2}, Case{4, 3, 6, 1},
                          Case{4, 3, 6, 2}, Case{2, 5, 4, 2}, Case{8, 2, 12, 2}}) {
        SCOPED_TRACE("n=" + std::to_string(tc.n) + " p=" + std::to_string(tc.p) +
                     " k=" + std::to_string(tc.k) + " replaced=" + std::to_string(tc.replaced));
        Mt19937_64 rng(5);
        const RandomStateGenerator generator = make_random_state_generator(tc.n, tc.p, -1);
        const std::size_t dim = static_cast<std::size_t>(ipow(tc.p, tc.n));
        std::vector<StateVector> exact;
        StateVector target(dim);
        for (int j = 0; j < tc.k; ++j) {
            exact.push_back(generator(rng));
            const Complex weight(uniform_real(rng) - 0.5, uniform_real(rng) - 0.5);
            for (std::size_t i = 0; i < dim; ++i) target[i] += weight * exact.back()[i];
        }
        target = normalised(target);
        LeastSquaresWorkspace ws = make_least_squares_workspace(target, tc.k);
        for (int j = 0; j < tc.k; ++j) {
            set_least_squares_basis_column(ws, j, j < tc.replaced ? generator(rng) : exact[j]);
        }
        UpdatedFit fit = make_updated_fit(ws, 1e-5, 1e-8);
        ASSERT_TRUE(fit.factored);
        EXPECT_GT(fit.cost, 1e-3);
        const int order[] = {1, 0};  // a two-function move may list its columns either way
        const std::span<const int> changed(order + (2 - tc.replaced), tc.replaced);
        for (const int j : changed) set_least_squares_basis_column(ws, j, exact[j]);
        // A fresh fit gives 1.5e-16 to 8e-16 for these systems.
        EXPECT_LT(evaluate_candidate(fit, ws, changed, 1e-5, 1e-8), 2e-15);
        EXPECT_LT(accept_candidate(fit, ws, 1e-5, 1e-8), 2e-15);
        EXPECT_TRUE(fit.factored);
        EXPECT_LT(fit.residual.norm(), 2e-15);
    }
}

}  // namespace
}  // namespace velmar
