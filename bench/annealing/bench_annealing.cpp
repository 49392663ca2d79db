// Cost of one annealing step against the least-squares solve it is built on,
// for both ways of computing the step's cost.
//
// A step is a move (projection, Clifford gate or fresh random state), a
// column update, the cost of the changed basis and the Metropolis decision.
// With fit "qr" the cost is a fresh Householder QR of the n x k workspace, so
// the rest of the step should add little to it; with fit "update" it comes
// from a factorisation updated for the changed columns, which a rejected move
// leaves alone, so the share of accepted moves matters: steps are timed at
// the start of the schedule, late in it and over a whole (shortened) one.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "core/annealing/annealing.h"
#include "core/fit/least_squares.h"
#include "core/moves/stabilizer_sampler.h"

namespace {


// Processor time of the process: on a machine shared with other work it does
// not count the time the benchmark waits for a core.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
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

struct Schedule {
    const char* name;
    double initial_temperature;
    double cooling_rate;
    double min_temperature;
    int num_iterations_at_temp;
    long steps;  // of the whole schedule
};

// One block at T = 1, where almost every move is accepted; one at T = 1e-3,
// where most are rejected; the default schedule's temperatures, 1 down to
// 1e-5 in 1146 blocks, with 100 steps a block; and the default schedule
// itself, 1000 steps a block, as a search runs it.
constexpr Schedule kSchedules[] = {
    {"T=1", 1.0, 0.5, 0.6, 5000, 5000},
    {"T=1e-3", 1e-3, 0.5, 6e-4, 5000, 5000},
    {"schedule", 1.0, 0.99, 1e-5, 100, 114600},
    {"default", 1.0, 0.99, 1e-5, 1000, 1146000},
};

double seconds_per_step(const StateVector& target, int n, int p, int k, const Schedule& schedule,
                        velmar::FitMethod fit) {
    velmar::SAConfig config;
    config.initial_temperature = schedule.initial_temperature;
    config.cooling_rate = schedule.cooling_rate;
    config.min_temperature = schedule.min_temperature;
    config.num_iterations_at_temp = schedule.num_iterations_at_temp;
    config.early_exit_threshold = 0.0;
    config.fit = fit;
    std::ostringstream sink;
    std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
    const double start = cpu_seconds();
    velmar::run_sa_pauli_expansion(config, target, n, p, k, {}, 42,
                                   velmar::make_random_state_generator(n, p, -1));
    const double elapsed = cpu_seconds() - start;
    std::cerr.rdbuf(saved);
    return elapsed / static_cast<double>(schedule.steps);
}

double seconds_per_solve(const StateVector& target, int n, int p, int k, int repeats) {
    velmar::Mt19937_64 rng(7);
    const auto generator = velmar::make_random_state_generator(n, p, -1);
    velmar::LeastSquaresWorkspace ws = velmar::make_least_squares_workspace(target, k);
    for (int j = 0; j < k; ++j) velmar::set_least_squares_basis_column(ws, j, generator(rng));
    double sink = 0.0;
    const double start = cpu_seconds();
    for (int r = 0; r < repeats; ++r) sink += velmar::least_squares_solve(ws, 1e-5, 1e-8).residual_norm;
    const double elapsed = cpu_seconds() - start;
    if (sink < 0) std::puts("");
    return elapsed / repeats;
}

// `bench_annealing one N P K qr|update T=1|T=1e-3|schedule|default` runs one
// timed schedule, for a profiler.
int run_one(char** argv) {
    const int n = std::atoi(argv[2]), p = std::atoi(argv[3]), k = std::atoi(argv[4]);
    const auto fit = std::string(argv[5]) == "update" ? velmar::FitMethod::kUpdate : velmar::FitMethod::kQr;
    std::size_t length = 1;
    for (int q = 0; q < n; ++q) length *= static_cast<std::size_t>(p);
    for (const Schedule& schedule : kSchedules) {
        if (std::string(argv[6]) == schedule.name) {
            const double step = seconds_per_step(random_target(length, 1), n, p, k, schedule, fit);
            std::printf("%.3f us per step\n", step * 1e6);
            return 0;
        }
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "one") {
        return run_one(argv);
    }
    struct Case { int n, p, k; };
    std::printf("%-14s %-9s %10s %12s %10s %11s\n", "case", "steps", "qr (us)", "update (us)",
                "update/qr", "solve (us)");
    for (const Case c : {Case{6, 2, 7}, Case{4, 3, 6}}) {
        std::size_t length = 1;
        for (int q = 0; q < c.n; ++q) length *= static_cast<std::size_t>(c.p);
        const StateVector target = random_target(length, 1);
        for (const Schedule& schedule : kSchedules) {
            double best_qr = 1e9, best_update = 1e9, best_solve = 1e9;
            // Rounds alternate so that a burst of load slows every side alike;
            // the best round of each is kept.
            for (int round = 0; round < 5; ++round) {
                best_qr = std::min(best_qr, seconds_per_step(target, c.n, c.p, c.k, schedule,
                                                             velmar::FitMethod::kQr));
                best_update = std::min(best_update, seconds_per_step(target, c.n, c.p, c.k, schedule,
                                                                     velmar::FitMethod::kUpdate));
                best_solve = std::min(best_solve, seconds_per_solve(target, c.n, c.p, c.k, 5000));
            }
            char name[32];
            std::snprintf(name, sizeof name, "n=%d p=%d k=%d", c.n, c.p, c.k);
            std::printf("%-14s %-9s %10.2f %12.2f %10.2f %11.2f\n", name, schedule.name,
                        best_qr * 1e6, best_update * 1e6, best_update / best_qr, best_solve * 1e6);
        }
    }
    return 0;
}
