// Cost of one annealing step against the least-squares solve it is built on.
//
// A step is a move (projection, Clifford gate or fresh random state), a
// column update, one solve and the Metropolis decision; the solve is fixed
// by the design (a fresh Householder QR of the n x k workspace), so the rest
// of the step should add little to it.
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

double seconds_per_step(const StateVector& target, int n, int p, int k, int steps) {
    velmar::SAConfig config;
    config.num_iterations_at_temp = steps;  // one block: 1 -> 0.5 ends the schedule
    config.cooling_rate = 0.5;
    config.min_temperature = 0.6;
    config.early_exit_threshold = 0.0;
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
    std::printf("%-16s %14s %14s %12s\n", "case", "step (us)", "solve (us)", "step/solve");
    for (const Case c : {Case{6, 2, 7}, Case{4, 3, 6}}) {
        std::size_t length = 1;
        for (int q = 0; q < c.n; ++q) length *= static_cast<std::size_t>(c.p);
        const StateVector target = random_target(length, 1);
        double best_step = 1e9, best_solve = 1e9;
        for (int round = 0; round < 5; ++round) {  // best of five against machine noise
            best_step = std::min(best_step, seconds_per_step(target, c.n, c.p, c.k, 5000));
            best_solve = std::min(best_solve, seconds_per_solve(target, c.n, c.p, c.k, 5000));
        }
        char name[32];
        std::snprintf(name, sizeof name, "n=%d p=%d k=%d", c.n, c.p, c.k);
        std::printf("%-16s %14.2f %14.2f %12.2f\n", name, best_step * 1e6, best_solve * 1e6,
                    best_step / best_solve);
    }
    return 0;
}
