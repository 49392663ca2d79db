// Cost of one annealing step against the least-squares solve it is built on,
// for both ways of computing the step's cost.
//
// A step is a move (projection, Clifford gate or fresh random state), a
// column update, the cost of the changed basis and the Metropolis decision.
// With fit "qr" the cost is a fresh Householder QR of the n x k workspace, so
// the rest of the step should add little to it; with fit "update" it comes
// from a factorisation updated for the changed columns. Steps are timed at
// the start of the schedule (T = 1, where almost every move is accepted) and
// late in it (T = 1e-3, where most are rejected).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>

#include "core/annealing.h"
#include "core/least_squares.h"
#include "core/stabilizer_sampler.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmar::StateVector;

StateVector random_target(std::size_t length, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    StateVector target(length);
    for (auto& a : target) a = {normal(rng), normal(rng)};
    const double norm = velmar::state_norm(target);
    velmar::divide_by_norm(target, norm);
    return target;
}

double seconds_per_step(const StateVector& target, int n, int p, int k, int steps,
                        velmar::FitMethod fit, double temperature) {
    velmar::SAConfig config;
    config.num_iterations_at_temp = steps;  // one block: T -> T / 2 ends the schedule
    config.initial_temperature = temperature;
    config.cooling_rate = 0.5;
    config.min_temperature = 0.6 * temperature;
    config.early_exit_threshold = 0.0;
    config.fit = fit;
    std::ostringstream sink;
    std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
    const auto start = Clock::now();
    velmar::run_sa_pauli_expansion(config, target, n, p, k, {}, 42,
                                   velmar::make_random_state_generator(n, p, -1));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::cerr.rdbuf(saved);
    return elapsed / steps;
}

double seconds_per_solve(const StateVector& target, int n, int p, int k, int repeats) {
    velmar::Mt19937_64 rng(7);
    const auto generator = velmar::make_random_state_generator(n, p, -1);
    velmar::LeastSquaresWorkspace ws = velmar::make_least_squares_workspace(target, k);
    for (int j = 0; j < k; ++j) velmar::set_least_squares_basis_column(ws, j, generator(rng));
    double sink = 0.0;
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r) sink += velmar::least_squares_solve(ws, 1e-5, 1e-8).residual_norm;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (sink < 0) std::puts("");
    return elapsed / repeats;
}

}  // namespace

int main() {
    struct Case { int n, p, k; };
    std::printf("%-16s %8s %12s %12s %10s %12s\n", "case", "T", "qr (us)", "update (us)",
                "update/qr", "solve (us)");
    for (const Case c : {Case{6, 2, 7}, Case{4, 3, 6}}) {
        std::size_t length = 1;
        for (int q = 0; q < c.n; ++q) length *= static_cast<std::size_t>(c.p);
        const StateVector target = random_target(length, 1);
        for (const double temperature : {1.0, 1e-3}) {
            double best_qr = 1e9, best_update = 1e9, best_solve = 1e9;
            // Rounds alternate so that a burst of load slows every side alike;
            // the best round of each is kept.
            for (int round = 0; round < 7; ++round) {
                best_qr = std::min(best_qr, seconds_per_step(target, c.n, c.p, c.k, 5000,
                                                             velmar::FitMethod::kQr, temperature));
                best_update = std::min(best_update,
                                       seconds_per_step(target, c.n, c.p, c.k, 5000,
                                                        velmar::FitMethod::kUpdate, temperature));
                best_solve = std::min(best_solve, seconds_per_solve(target, c.n, c.p, c.k, 5000));
            }
            char name[32];
            std::snprintf(name, sizeof name, "n=%d p=%d k=%d", c.n, c.p, c.k);
            std::printf("%-16s %8g %12.2f %12.2f %10.2f %12.2f\n", name, temperature, best_qr * 1e6,
                        best_update * 1e6, best_update / best_qr, best_solve * 1e6);
        }
    }
    return 0;
}
