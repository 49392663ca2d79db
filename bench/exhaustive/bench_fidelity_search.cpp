// The exhaustive searches against their baselines, on random targets
// (Gaussian amplitudes, seed 1234) unless said otherwise. Modes:
//
//   bench_fidelity_search oracle [rounds]
//       max_stabilizer_fidelity's whole search at 5 qubits and 4 qutrits
//       against the direct per-state sum (the test oracle): core-nanoseconds
//       per state of each. The direct sum is timed on a sample of every
//       dimension's states and weighted by the search's states per
//       dimension. Rounds alternate the two sides; each keeps its best.
//   bench_fidelity_search ratio n p
//       closest_stabilizer_state against max_stabilizer_fidelity on the same
//       target, each run once.
//   bench_fidelity_search closest n p [random|t]
//       one whole closest-state search: time, f_max, states and jobs.
//   bench_fidelity_search simd n p percent rounds [random|t]
//       the closest-state search's kernels on `percent` of the jobs of every
//       dimension, spread evenly, evaluated whole (no pruning) on one thread
//       timed by its CPU clock:
//       core-nanoseconds per state of the baseline and of the set in use (the
//       widest the processor has, or the one VELMAR_SIMD names), rounds
//       alternating, each side keeping its best. Then the whole search's time
//       on every hardware thread, extrapolated from that set's figures per
//       dimension, and the largest F met.
//       With 0 rounds that set runs once, alone.
//
// Everything runs on every hardware thread but the direct sum (one thread);
// the searches' console lines are off. Besides wall times the searches
// report the process's CPU time, which other work on a shared machine
// disturbs less.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/exhaustive/closest_stabilizer.h"
#include "core/exhaustive/fidelity_search.h"
#include "core/exhaustive/job_cursor.h"
#include "core/exhaustive/job_range.h"
#include "core/exhaustive/simd_kernels.h"
#include "fidelity_oracle.h"
#include "search_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of every thread of the process.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// CPU time of the calling thread: what a shared machine's other work
// disturbs least.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

using velmar::testing::normalised_random_state;
using velmar::testing::t_state_power;

std::size_t length(int n, int p) { return static_cast<std::size_t>(velmar::testing::ipow(p, n)); }

// |T>^n, or a random state of n qudits.
velmar::StateVector bench_target(int n, int p, bool t) {
    if (t && p != 2) {
        std::fprintf(stderr, "the T-state target is a qubit state: use p = 2\n");
        std::exit(2);
    }
    return t ? t_state_power(n) : normalised_random_state(length(n, p), 1234);
}

// What a whole search runs on: every hardware thread.
int threads(const velmar::SearchLayout& layout) {
    return velmar::detail::search_threads(0, layout, 0, layout.jobs);
}

// Single-thread nanoseconds per state of the direct sum over up to `budget`
// states of dimension k, taken from jobs spread over the dimension.
double direct_ns_per_state(const velmar::StateVector& target, const velmar::SearchLayout& layout,
                           int k, std::int64_t budget) {
    const velmar::DimensionLayout& d = layout.dimensions[k];
    velmar::detail::JobCursor cursor(layout);
    const std::int64_t jobs = std::min<std::int64_t>(d.jobs, 16);
    const std::int64_t per_job = std::max<std::int64_t>(1, std::min(d.states_per_job, budget / jobs));
    std::int64_t states = 0;
    double best = 0.0;
    const auto start = Clock::now();
    for (std::int64_t j = 0; j < jobs; ++j) {
        cursor.seek(d.first_job + j * (d.jobs / jobs));
        velmar::testing::DirectEvaluator direct(target, layout.n, layout.p, k, cursor.basis(),
                                                cursor.offset());
        for (std::int64_t a = 0; a < per_job; ++a) {
            best = std::max(best, direct(cursor.first_phase() + a));
        }
        states += per_job;
    }
    const double ns = seconds_since(start) * 1e9 / static_cast<double>(states);
    // Printing a figure that depends on `best` keeps the sums from being optimised away.
    if (best < 0.0) {
        std::printf("negative fidelity\n");
    }
    return ns;
}

void oracle(int rounds) {
    struct Size {
        int n;
        int p;
    };
    for (const Size s : {Size{5, 2}, Size{4, 3}}) {
        const velmar::StateVector target = normalised_random_state(length(s.n, s.p), 1234);
        const velmar::SearchLayout layout = *velmar::search_layout(s.n, s.p, velmar::Enumeration::kSuperset);
        double search_best = 1e300;
        double direct_best = 1e300;
        velmar::FidelitySearchResult r;
        for (int round = 0; round < rounds; ++round) {
            velmar::SearchOptions options;
            options.verbose = false;
            const auto start = Clock::now();
            r = velmar::max_stabilizer_fidelity(target, s.n, s.p, options);
            const double core_ns = seconds_since(start) * 1e9 * threads(layout) / static_cast<double>(r.total_states);
            search_best = std::min(search_best, core_ns);
            double direct_total = 0.0;
            for (int k = 0; k <= s.n; ++k) {
                direct_total += direct_ns_per_state(target, layout, k, 300000) *
                                static_cast<double>(r.states_per_k[k]);
            }
            direct_best = std::min(direct_best, direct_total / static_cast<double>(r.total_states));
        }
        std::printf(
            "max_stabilizer_fidelity n=%d p=%d: %lld states, f_max %.12g; whole search %.2f "
            "core-ns/state (%d threads), direct sum %.1f core-ns/state; ratio %.0fx (best of %d "
            "rounds each)\n",
            s.n, s.p, static_cast<long long>(r.total_states), r.f_max, search_best, threads(layout),
            direct_best, direct_best / search_best, rounds);
    }
}

velmar::ClosestStabilizerResult run_closest(const velmar::StateVector& target, int n, int p,
                                            double& seconds, double& cpu) {
    velmar::ClosestSearchOptions options;
    options.verbose = false;
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    velmar::ClosestStabilizerResult r = velmar::closest_stabilizer_state(target, n, p, options);
    seconds = seconds_since(start);
    cpu = cpu_seconds() - cpu_start;
    const velmar::SearchLayout layout = *velmar::search_layout(n, p, velmar::Enumeration::kEachStateOnce);
    std::printf(
        "closest_stabilizer_state n=%d p=%d: %.1f s (CPU %.1f s), f_max %.12g, %lld of %lld states "
        "evaluated (%.1f%%), %lld of %lld jobs pruned, %.1f M states/s evaluated on %d threads\n",
        n, p, seconds, cpu, r.f_max, static_cast<long long>(r.states_evaluated),
        static_cast<long long>(layout.states),
        100.0 * static_cast<double>(r.states_evaluated) / static_cast<double>(layout.states),
        static_cast<long long>(r.jobs_pruned), static_cast<long long>(layout.jobs),
        static_cast<double>(r.states_evaluated) / seconds / 1e6, threads(layout));
    for (int k = 0; k <= n; ++k) {
        std::printf("    k=%d: %lld states, best F %.12g\n", k,
                    static_cast<long long>(r.states_per_k[k]), r.f_max_per_k[k]);
    }
    std::fflush(stdout);
    return r;
}

void ratio(int n, int p) {
    const velmar::StateVector target = normalised_random_state(length(n, p), 1234);
    double closest_seconds = 0.0;
    double closest_cpu = 0.0;
    const velmar::ClosestStabilizerResult c = run_closest(target, n, p, closest_seconds, closest_cpu);
    velmar::SearchOptions options;
    options.verbose = false;
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    const velmar::FidelitySearchResult m = velmar::max_stabilizer_fidelity(target, n, p, options);
    const double max_seconds = seconds_since(start);
    const double max_cpu = cpu_seconds() - cpu_start;
    std::printf(
        "max_stabilizer_fidelity n=%d p=%d: %.1f s (CPU %.1f s), f_max %.12g, %lld states "
        "(%.1f M states/s)\n"
        "ratio max / closest: %.1fx in wall time, %.1fx in CPU time; f_max differ by %.2g\n",
        n, p, max_seconds, max_cpu, m.f_max, static_cast<long long>(m.total_states),
        static_cast<double>(m.total_states) / max_seconds / 1e6, max_seconds / closest_seconds,
        max_cpu / closest_cpu, std::abs(m.f_max - c.f_max));
}

// The jobs of one dimension that `percent` of them, spread evenly, makes.
std::vector<std::int64_t> sampled_jobs(const velmar::DimensionLayout& d, double percent) {
    const auto count = std::max<std::int64_t>(
        1, std::min<std::int64_t>(d.jobs, static_cast<std::int64_t>(std::ceil(
                                              static_cast<double>(d.jobs) * percent / 100.0))));
    std::vector<std::int64_t> jobs;
    for (std::int64_t i = 0; i < count; ++i) {
        jobs.push_back(d.first_job + static_cast<std::int64_t>(static_cast<double>(i) *
                                                               static_cast<double>(d.jobs) /
                                                               static_cast<double>(count)));
    }
    return jobs;
}

struct SampleTimes {
    std::vector<double> ns_per_state;  // per dimension
    std::vector<std::int64_t> states;  // evaluated per dimension
    double best_f = -1.0;
};

// One thread evaluates the sampled jobs whole with the kernels in use.
SampleTimes time_sample(const velmar::StateVector& target, const velmar::SearchLayout& layout,
                        double percent) {
    using namespace velmar::detail;
    SampleTimes times;
    SearchState state(layout.n);
    JobCursor cursor(layout);
    for (const velmar::DimensionLayout& d : layout.dimensions) {
        FidelityJob job = empty_fidelity_job(layout.n, layout.p, d.k, layout.enumeration);
        RunEvaluator evaluator(job);
        std::int64_t states = 0;
        const double start = thread_cpu_seconds();
        for (const std::int64_t j : sampled_jobs(d, percent)) {
            cursor.seek(j);
            gather_amplitudes(target, cursor.basis(), cursor.offset(), job);
            const RangeFindings f = fidelity_worker(job, evaluator, cursor.first_phase(),
                                                    cursor.first_phase() + d.states_per_job, state);
            states += f.states;
            times.best_f = std::max(times.best_f, f.fidelity);
        }
        times.ns_per_state.push_back((thread_cpu_seconds() - start) * 1e9 /
                                     static_cast<double>(states));
        times.states.push_back(states);
    }
    return times;
}

void simd(int n, int p, double percent, int rounds, bool t) {
    using velmar::detail::SimdTarget;
    const velmar::StateVector target = bench_target(n, p, t);
    const velmar::SearchLayout layout = *velmar::search_layout(n, p, velmar::Enumeration::kEachStateOnce);
    const SimdTarget sides[2] = {SimdTarget::kBaseline, velmar::detail::simd_target()};
    std::vector<double> best[2];
    double total_best[2] = {1e300, 1e300};
    SampleTimes last;
    for (int round = 0; round < std::max(rounds, 1); ++round) {
        for (int side = rounds == 0 ? 1 : 0; side < 2; ++side) {
            velmar::detail::use_simd_target(sides[side]);
            last = time_sample(target, layout, percent);
            double weighted = 0.0;
            for (const velmar::DimensionLayout& d : layout.dimensions) {
                weighted += last.ns_per_state[d.k] * static_cast<double>(d.states);
            }
            const double per_state = weighted / static_cast<double>(layout.states);
            std::printf("  round %d %-8s %.3f core-ns/state\n", round,
                        velmar::detail::simd_target_name(sides[side]), per_state);
            std::fflush(stdout);
            if (per_state < total_best[side]) {
                total_best[side] = per_state;
                best[side] = last.ns_per_state;
            }
        }
    }
    std::int64_t sampled = 0;
    for (const std::int64_t s : last.states) {
        sampled += s;
    }
    std::printf(
        "closest-state kernels n=%d p=%d (%s target): %lld of %lld states sampled (%.2f%%), "
        "largest F met %.12g\n",
        n, p, t ? "T-state" : "random", static_cast<long long>(sampled),
        static_cast<long long>(layout.states),
        100.0 * static_cast<double>(sampled) / static_cast<double>(layout.states), last.best_f);
    const char* wide = velmar::detail::simd_target_name(sides[1]);
    for (const velmar::DimensionLayout& d : layout.dimensions) {
        if (rounds == 0) {
            std::printf("    k=%d: %.3f core-ns/state (%s)\n", d.k, best[1][d.k], wide);
        } else {
            std::printf("    k=%d: %.3f / %.3f core-ns/state (baseline / %s)\n", d.k, best[0][d.k],
                        best[1][d.k], wide);
        }
    }
    if (rounds > 0) {
        std::printf("  best of %d rounds: baseline %.3f, %s %.3f core-ns/state: ratio %.3f\n",
                    rounds, total_best[0], wide, total_best[1], total_best[1] / total_best[0]);
    }
    std::printf("  whole search unpruned on %d threads: %.0f s with %s (%.3f core-ns/state)\n",
                threads(layout), total_best[1] * static_cast<double>(layout.states) / 1e9 / threads(layout),
                wide, total_best[1]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "oracle";
    if (mode == "oracle") {
        oracle(argc > 2 ? std::atoi(argv[2]) : 3);
    } else if (mode == "ratio" && argc > 3) {
        ratio(std::atoi(argv[2]), std::atoi(argv[3]));
    } else if (mode == "closest" && argc > 3) {
        const int n = std::atoi(argv[2]);
        const int p = std::atoi(argv[3]);
        const bool t = argc > 4 && std::string(argv[4]) == "t";
        double seconds = 0.0;
        double cpu = 0.0;
        run_closest(bench_target(n, p, t), n, p, seconds, cpu);
    } else if (mode == "simd" && argc > 5) {
        simd(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]),
             argc > 6 && std::string(argv[6]) == "t");
    } else {
        std::fprintf(stderr,
                     "usage: %s oracle [rounds] | ratio n p | closest n p [random|t] | simd n p "
                     "percent rounds [random|t]\n",
                     argv[0]);
        return 2;
    }
    return 0;
}
