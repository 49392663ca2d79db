/*
 * Checks a search for the largest fidelity between a target state and an enumerated set of
 * stabilizer states, from state counts and argument checks through the per-job evaluator, the
 * range worker and the progress reporter up to whole searches. The fast evaluator is compared with
 * a direct sum from the test support code, the worker with the fast evaluator, and the maxima per
 * dimension with a separate enumeration. Random targets and jobs come from fixed seeds, so a
 * failure can be repeated. Console output is part of the tested behaviour, and the tests that read
 * it hold a CerrCapture while the code runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/fidelity_search.h"
#include "core/fidelity_worker.h"
#include "core/progress_reporter.h"
#include "cerr_capture.h"
#include "fidelity_oracle.h"

namespace velmar {
namespace {

using velmar::testing::CerrCapture;

constexpr double kPi = 3.14159265358979323846;
constexpr int kIntMax = std::numeric_limits<int>::max();

// Draws independent Gaussian real and imaginary parts and divides by the norm, so one seed gives
// one fixed target. The stop test relies on this when it builds random_state(4, 3) twice and
// expects equal results.
StateVector random_state(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    StateVector state(size);
    for (Complex& a : state) {
        a = Complex(normal(rng), normal(rng));
    }
    divide_by_norm(state, state_norm(state));
    return state;
}

// Repeated multiplication with no overflow check, so callers must keep the power below 2^63. An
// exponent of 0 skips the loop and gives 1, which is the run length for k = 0 and the target size
// for n = 0.
std::int64_t ipow(std::int64_t base, int exponent) {
    std::int64_t v = 1;
    for (int i = 0; i < exponent; ++i) {
        v *= base;
    }
    return v;
}

// hardware_concurrency may return 0 when the count is unknown, hence the fallback of 4. The result
// has to equal the thread count the search prints in its header, because the console test compares
// that line as a whole.
int hardware_threads() {
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 4 : static_cast<int>(h);
}

// A job on the subspace offset + span(basis) with digits drawn at random, so
// rows are generally not in pivot form and may even be dependent.
struct RandomJob {
    // Row-major, k rows of n digits: entry (row, col) sits at row * n + col. It is empty for k =
    // 0.
    std::vector<int> basis;
    std::vector<int> offset;
};

// Takes the generator by reference so that successive calls give different jobs while the whole
// sequence stays fixed by the caller's seed.
RandomJob random_job(int n, int p, int k, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> digit(0, p - 1);
    RandomJob job{std::vector<int>(static_cast<std::size_t>(k) * n), std::vector<int>(n)};
    for (int& v : job.basis) {
        v = digit(rng);
    }
    for (int& v : job.offset) {
        v = digit(rng);
    }
    return job;
}

// ---------------------------------------------------------------------------
// Counts

struct CountCase {
    int n;
    int p;
    std::int64_t total;
    // Entry k counts the phase indices visited over the jobs of dimension k, and the entries add
    // up to total. For n = 2, p = 2 that is 4 + 64 + 128 = 196, where the 64 comes from 8 jobs
    // with 2 * 4 = 8 phase indices each (one linear digit, one quarter digit).
    std::vector<std::int64_t> per_k;
};

TEST(FidelitySearchCount, TotalsAndPerDimensionCountsOfSmallSearches) {
    const std::vector<CountCase> cases = {
        {0, 2, 1, {1}},
        {0, 3, 1, {1}},
        {0, 5, 1, {1}},
        {1, 2, 10, {2, 8}},
        {1, 3, 12, {3, 9}},
        {2, 2, 196, {4, 64, 128}},
        {2, 3, 414, {9, 162, 243}},
        {3, 2, 7560, {8, 384, 3072, 4096}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
        ASSERT_EQ(count_stabilizer_states(c.n, c.p), c.total);
        // The search needs exactly p^n amplitudes: 1 for n = 0, 8 for n = 3, p = 2. Their values
        // have no bearing on the counts, so one seed serves for these cases.
        const StateVector target = random_state(static_cast<std::size_t>(ipow(c.p, c.n)), 7);
        CerrCapture capture;
        const FidelitySearchResult r = max_stabilizer_fidelity(target, c.n, c.p);
        EXPECT_EQ(r.total_states, c.total);
        EXPECT_EQ(r.states_per_k, c.per_k);
        ASSERT_EQ(r.f_max_per_k.size(), static_cast<std::size_t>(c.n) + 1);
        // Compared exactly, since the overall maximum must be one of the per-dimension maxima and
        // not a value recomputed with other rounding.
        EXPECT_EQ(r.f_max, *std::max_element(r.f_max_per_k.begin(), r.f_max_per_k.end()));
    }
}

TEST(FidelitySearchCount, OverflowAndInvalidArgumentsGiveNoCount) {
    // Held in 64 bits because the expected count for n = 1 is p + p * p, and that product would
    // overflow an int. The sum is just above 2^62, so it still fits.
    const std::int64_t big_prime = 2147483647;
    struct Case {
        int n;
        int p;
        std::optional<std::int64_t> expected;
    };
    // For n = 2, p = 65537 the k = 2 job alone has p^5 phase indices, more than 2^80, so no count
    // exists. The last three cases are invalid arguments, which must give the same empty result as
    // an overflow.
    for (const Case& c : {
             Case{8, 2, 17963512677531904},  // largest qubit count that fits
             Case{9, 2, std::nullopt},        // its k = 9 term alone is 2^63
             Case{1, 2147483647, big_prime + big_prime * big_prime},
             Case{2, 65537, std::nullopt},
             Case{-1, 2, std::nullopt},
             Case{2, 1, std::nullopt},
             Case{2, 0, std::nullopt},
         }) {
        EXPECT_EQ(count_stabilizer_states(c.n, c.p), c.expected) << "n=" << c.n << " p=" << c.p;
    }
}

TEST(FidelitySearchCount, ArgumentsThatCannotBeSearchedAreNamed) {
    struct Case {
        std::size_t size;
        int n;
        int p;
        const char* expected;  // nullptr: accepted
    };
    const char* length = "target must have d**n entries.";
    // The length is tested from both sides, 3 and 9 entries where 2^2 = 4 are needed, and an empty
    // target fails even for n = 0 because 2^0 = 1. The 512 case has the right length, 2^9, so only
    // the state count can refuse it.
    for (const Case& c : {
             Case{4, 2, 2, nullptr},
             Case{1, 0, 7, nullptr},
             Case{4, -1, 2, "n must be non-negative."},
             Case{4, 2, 1, "d must be at least 2."},
             Case{1, 0, 0, "d must be at least 2."},
             Case{3, 2, 2, length},
             Case{0, 0, 2, length},
             Case{9, 2, 2, length},
             Case{8, 64, 2, length},  // 2^64 itself overflows
             Case{512, 9, 2,
                  "n and d give more stabilizer states than a signed 64-bit count can hold."},
         }) {
        const char* got = fidelity_search_argument_error(c.size, c.n, c.p);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << c.size << " " << c.n << " " << c.p;
        } else {
            ASSERT_NE(got, nullptr) << c.size << " " << c.n << " " << c.p;
            EXPECT_STREQ(got, c.expected);
            // The core refuses the same input rather than reading outside it.
            const StateVector target(std::min<std::size_t>(c.size, 16));
            // The target above is capped at 16 entries, so the 512 case does not match its size
            // and is checked by message alone. The other refused sizes are at most 9 and go
            // through to the throw.
            if (target.size() == c.size) {
                EXPECT_THROW(max_stabilizer_fidelity(target, c.n, c.p), std::invalid_argument);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Fast evaluation against the direct sum

TEST(FidelitySearchFastPath, EveryIndexMatchesTheDirectSum) {
    struct Case {
        int n;
        int p;
    };
    // One generator feeds targets and jobs alike, so adding or reordering a case changes the
    // random input of the cases after it.
    std::mt19937_64 rng(2024);
    for (const Case& c : {Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{4, 2}, Case{1, 3}, Case{2, 3},
                          Case{3, 3}, Case{1, 5}, Case{2, 5}, Case{1, 7}}) {
        const StateVector target =
            random_state(static_cast<std::size_t>(ipow(c.p, c.n)), rng());
        for (int k = 0; k <= c.n; ++k) {
            for (int repeat = 0; repeat < 2; ++repeat) {
                const RandomJob rj = random_job(c.n, c.p, k, rng);
                const detail::FidelityJob job =
                    detail::make_fidelity_job(target, c.n, c.p, k, rj.basis, rj.offset);
                // A run covers the p^k values of the linear digits, which are the least
                // significant ones, with the remaining digits fixed. For p = 3, k = 2 a run has 9
                // entries and the job 3^5 = 243 indices, which makes 27 runs.
                ASSERT_EQ(job.run_length, ipow(c.p, k));
                detail::RunEvaluator evaluator(job);
                // Keeps a reference to target, so the target must outlive it. Basis and offset are
                // copied in, and the phase table is built once for the whole job.
                testing::DirectEvaluator direct(target, c.n, c.p, k, rj.basis, rj.offset);
                const std::int64_t runs = job.num_phases / job.run_length;
                // Guards the division above: a remainder would mean trailing phase indices that
                // the loop over runs never compares.
                ASSERT_EQ(runs * job.run_length, job.num_phases);
                // The largest error is gathered over the job and checked once, so a mismatch gives
                // one message with the index where it occurred instead of thousands of lines.
                double worst = 0.0;
                std::int64_t worst_index = -1;
                for (std::int64_t run = 0; run < runs; ++run) {
                    const double* f = evaluator.evaluate(run);
                    for (std::int64_t l = 0; l < job.run_length; ++l) {
                        // Run number and position combine to the phase index that the direct sum
                        // decodes: run 2, position 4 with runs of 9 is index 22.
                        const std::int64_t a = run * job.run_length + l;
                        const double expected = direct(a);
                        const double err = std::abs(f[l] - expected);
                        if (!(err <= worst)) {
                            worst = err;
                            worst_index = a;
                        }
                    }
                }
                EXPECT_LE(worst, 1e-12) << "n=" << c.n << " p=" << c.p << " k=" << k
                                        << " index " << worst_index;
            }
        }
    }
}

// Runs evaluated out of order give the same values: nothing of one run
// leaks into the next.
TEST(FidelitySearchFastPath, RunsAreIndependentOfEvaluationOrder) {
    std::mt19937_64 rng(99);
    for (int p : {2, 3, 5}) {
        const int n = 2;
        const int k = 2;
        const StateVector target = random_state(static_cast<std::size_t>(ipow(p, n)), rng());
        const RandomJob rj = random_job(n, p, k, rng);
        const detail::FidelityJob job = detail::make_fidelity_job(target, n, p, k, rj.basis, rj.offset);
        detail::RunEvaluator evaluator(job);
        // For p = 3 there are 243 / 9 = 27 runs, visited in the order 26, 0, 13, 14, 15, 1, 2. An
        // evaluator that updates its state from the previous run must therefore rebuild it after a
        // jump and still step correctly from there.
        const std::int64_t runs = job.num_phases / job.run_length;
        // Jumps, and steps from a run reached by a jump.
        for (std::int64_t run : {runs - 1, std::int64_t{0}, runs / 2, runs / 2 + 1, runs / 2 + 2,
                                 std::int64_t{1}, std::int64_t{2}}) {
            const double* f = evaluator.evaluate(run);
            for (std::int64_t l = 0; l < job.run_length; ++l) {
                const std::int64_t a = run * job.run_length + l;
                // Builds a new direct evaluator for each index, so the reference value cannot
                // carry anything over from an earlier index either.
                EXPECT_NEAR(f[l], testing::direct_fidelity(target, n, p, k, rj.basis, rj.offset, a),
                            1e-12)
                    << "p=" << p << " index " << a;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Worker: ranges, maxima, counter and new-best lines

// Fidelities of every index of the job, from the evaluator itself, so that
// the worker's bookkeeping is checked on exactly the values it sees.
std::vector<double> all_fidelities(const detail::FidelityJob& job) {
    detail::RunEvaluator evaluator(job);
    std::vector<double> out;
    for (std::int64_t run = 0; run * job.run_length < job.num_phases; ++run) {
        const double* f = evaluator.evaluate(run);
        // Copies the run before the next evaluate call, so the result does not depend on how long
        // the returned pointer stays valid. Appending in run order makes the position in out equal
        // to the phase index.
        out.insert(out.end(), f, f + job.run_length);
    }
    return out;
}

TEST(FidelitySearchWorker, RangesInsideRunsReportOnlyTheirOwnIndices) {
    struct JobCase {
        int n;
        int p;
        int k;
    };
    std::mt19937_64 rng(5);
    for (const JobCase& jc : {JobCase{2, 3, 2}, JobCase{3, 2, 3}, JobCase{2, 5, 1}}) {
        const StateVector target = random_state(static_cast<std::size_t>(ipow(jc.p, jc.n)), rng());
        const RandomJob rj = random_job(jc.n, jc.p, jc.k, rng);
        const detail::FidelityJob job =
            detail::make_fidelity_job(target, jc.n, jc.p, jc.k, rj.basis, rj.offset);
        const std::vector<double> f = all_fidelities(job);
        // The three jobs have runs of 9, 8 and 5 and totals of 243, 4096 and 25 indices, so the
        // ranges below, written in terms of r and z, cut the runs at different places.
        const std::int64_t r = job.run_length;
        const std::int64_t z = job.num_phases;
        // Starting the best at the middle of the sorted values leaves some indices below it and
        // some above, so the worker has to tell apart values that print a line from values that do
        // not. The copy keeps f itself in index order.
        const double median = [&] {
            std::vector<double> sorted(f);
            std::sort(sorted.begin(), sorted.end());
            return sorted[sorted.size() / 2];
        }();

        struct Range {
            std::int64_t start;
            std::int64_t end;
        };
        struct Initial {
            double best;
            double best_k;
        };
        // The ranges are half-open. With r = 5 and z = 25, [4, 6) straddles a run boundary, [6,
        // 13) starts and ends inside runs, [5, 10) is exactly one run, [22, 25) is the tail of the
        // job, and [2, 2) is empty and must change nothing.
        for (const Range range : {Range{0, z}, Range{1, 2}, Range{r - 1, r + 1},
                                  Range{r + 1, 3 * r - 2}, Range{r, 2 * r}, Range{z - 3, z},
                                  Range{2, 2}}) {
            // The starts of 2.0 preset one maximum and leave the other at 0, which shows that best
            // and best_k are raised separately: new-best lines follow best alone.
            for (const Initial init :
                 {Initial{0.0, 0.0}, Initial{2.0, 0.0}, Initial{0.0, 2.0}, Initial{median, 0.0}}) {
                SCOPED_TRACE("p=" + std::to_string(jc.p) + " k=" + std::to_string(jc.k) +
                             " range [" + std::to_string(range.start) + "," +
                             std::to_string(range.end) + ") best=" + std::to_string(init.best) +
                             " best_k=" + std::to_string(init.best_k));
                // What index order implies: best_k ends at the range's maximum,
                // and a line appears exactly where the running best rises.
                double expect_best = init.best;
                double expect_best_k = init.best_k;
                std::string expect_lines;
                for (std::int64_t a = range.start; a < range.end; ++a) {
                    expect_best_k = std::max(expect_best_k, f[a]);
                    // Strictly greater, so a value that only equals the running best prints no
                    // line. This matters for the median start, which is itself one of the values
                    // of f.
                    if (f[a] > expect_best) {
                        expect_best = f[a];
                        expect_lines += detail::format_new_best_line(f[a], jc.k);
                    }
                }

                std::atomic<double> best{init.best};
                std::atomic<double> best_k{init.best_k};
                // Starts at 1000 rather than 0 so that a worker which stored its count, instead of
                // adding to it, would fail.
                std::atomic<std::int64_t> counter{1000};
                std::mutex console;
                CerrCapture capture;
                detail::fidelity_worker(job, range.start, range.end, best, best_k, counter,
                                        console);
                // These comparisons are exact although the worker may begin in the middle of the
                // job while f was filled from run 0. The evaluator must therefore return identical
                // doubles whichever run it starts from.
                EXPECT_EQ(best.load(), expect_best);
                EXPECT_EQ(best_k.load(), expect_best_k);
                EXPECT_EQ(counter.load(), 1000 + (range.end - range.start));
                EXPECT_EQ(capture.text(), expect_lines);
            }
        }
    }
}

TEST(FidelitySearchWorker, CounterAdvancesInBatchesOfOneHundredThousand) {
    // A k = 4 qubit job has 262,144 phase indices; 250,000 of them make two
    // full batches and a remainder added at the end.
    const int n = 4;
    const int p = 2;
    const StateVector target = random_state(16, 3);
    // The four unit vectors as rows, so the subspace is the whole space and the job has 2^4 * 2^6
    // * 4^4 = 262144 phase indices: linear, cross and quarter digits.
    const std::vector<int> basis = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<int> offset(4, 0);
    const detail::FidelityJob job = detail::make_fidelity_job(target, n, p, 4, basis, offset);
    ASSERT_EQ(job.num_phases, 262144);

    std::atomic<double> best{0.0};
    std::atomic<double> best_k{0.0};
    std::atomic<std::int64_t> counter{0};
    std::mutex console;
    // Whatever another thread sees while the range is being worked on is a
    // whole number of batches; the remainder arrives only at the end.
    for (const std::int64_t start : {std::int64_t{0}, std::int64_t{5}, std::int64_t{12000}}) {
        // Only the counter is reset between starts; best and best_k carry on, as the checks here
        // concern the counter alone. Start 5 puts the batch boundary inside a run of 16: index
        // 100005 is 6250 * 16 + 5. The largest start still ends at 262000, within the job.
        counter.store(0);
        std::atomic<bool> watching{false};
        std::atomic<bool> finished{false};
        // Written by the observer thread alone and read here only after join, so it needs no lock.
        std::vector<std::int64_t> seen;
        std::thread observer([&] {
            watching.store(true);
            while (!finished.load()) {
                const std::int64_t c = counter.load();
                // Records changes only; the loop spins without a pause and would otherwise fill
                // memory with repeated values.
                if (seen.empty() || seen.back() != c) {
                    seen.push_back(c);
                }
            }
        });
        // Waits until the observer is running, otherwise a fast worker could finish before
        // anything had been watched.
        while (!watching.load()) {
            std::this_thread::yield();
        }
        {
            CerrCapture capture;
            detail::fidelity_worker(job, start, start + 250000, best, best_k, counter, console);
        }
        finished.store(true);
        observer.join();
        EXPECT_EQ(counter.load(), 250000);
        for (std::int64_t c : seen) {
            // The observer may miss a value between two loads, so this restricts which values can
            // be seen and does not demand that each one was.
            EXPECT_TRUE(c == 0 || c == 100000 || c == 200000 || c == 250000)
                << c << " from start " << start;
        }
    }
}

// The maximum per dimension does not depend on how the affine subspaces and
// their phase polynomials are parametrised, so an enumeration built
// differently (every rank-k set of rows, every offset of Z_p^n, the direct
// sum for each state) must reach the same maxima.
TEST(FidelitySearchWorked, PerDimensionMaximaMatchAnIndependentEnumeration) {
    // Several random targets per size, every other one reversed: that moves
    // whatever sits near index 0 to the points with the largest digits, so
    // no part of the enumeration can go missing unnoticed by luck.
    struct Case {
        int n;
        int p;
        bool reversed;
    };
    std::mt19937_64 rng(11);
    for (const Case& c : {Case{2, 2, false}, Case{2, 2, true}, Case{3, 2, false},
                          Case{3, 2, true}, Case{2, 3, false}, Case{2, 3, true},
                          Case{2, 3, false}, Case{2, 3, true}, Case{2, 5, false},
                          Case{2, 5, true}, Case{2, 5, false}, Case{2, 5, true}}) {
        const std::int64_t size = ipow(c.p, c.n);
        StateVector target = random_state(static_cast<std::size_t>(size), rng());
        if (c.reversed) {
            // For p = 5, n = 2 the amplitude at index 0, digits 00, moves to index 24, digits 44.
            std::reverse(target.begin(), target.end());
        }
        CerrCapture capture;
        const FidelitySearchResult r = max_stabilizer_fidelity(target, c.n, c.p);
        for (int k = 0; k <= c.n; ++k) {
            std::vector<std::vector<int>> bases;
            if (k == c.n) {
                // One basis of the whole space is enough: a change of
                // variables maps quadratic phases onto quadratic phases.
                std::vector<int> identity(static_cast<std::size_t>(k) * c.n, 0);
                for (int i = 0; i < k; ++i) {
                    identity[static_cast<std::size_t>(i) * c.n + i] = 1;
                }
                bases.push_back(identity);
            } else {
                // Every k x n matrix whose rows span k dimensions.
                const std::int64_t matrices = ipow(c.p, k * c.n);
                for (std::int64_t code = 0; code < matrices; ++code) {
                    std::vector<int> rows(static_cast<std::size_t>(k) * c.n);
                    std::int64_t rest = code;
                    for (int& v : rows) {
                        v = static_cast<int>(rest % c.p);
                        rest /= c.p;
                    }
                    // Rank test by counting: the rows are independent exactly when the p^k
                    // coefficient vectors reach p^k different points. For n = 3, p = 2, k = 2
                    // there are 64 matrices, of which 7 * 6 = 42 pass.
                    std::vector<char> hit(static_cast<std::size_t>(size), 0);
                    std::int64_t distinct = 0;
                    for (std::int64_t m = 0; m < ipow(c.p, k); ++m) {
                        std::int64_t digits = m;
                        std::int64_t index = 0;
                        std::vector<int> t(k);
                        for (int& v : t) {
                            v = static_cast<int>(digits % c.p);
                            digits /= c.p;
                        }
                        for (int col = 0; col < c.n; ++col) {
                            int x = 0;
                            for (int row = 0; row < k; ++row) {
                                x += t[row] * rows[static_cast<std::size_t>(row) * c.n + col];
                            }
                            // The first column becomes the most significant digit. The entries of
                            // t and rows are not negative, so x % p is already in range.
                            index = index * c.p + x % c.p;
                        }
                        distinct += hit[index] ? 0 : 1;
                        hit[index] = 1;
                    }
                    if (distinct == ipow(c.p, k)) {
                        bases.push_back(rows);
                    }
                }
            }
            // A proper subspace is tried at each point of Z_p^n as offset, which repeats each
            // coset p^k times: for n = 2, p = 5, k = 1 the 25 offsets cover 5 cosets. The repeats
            // cost time but cannot change a maximum. For k = n, moving the origin is again a
            // change of variables, so one offset will do.
            const std::int64_t offsets = k == c.n ? 1 : size;
            // This job is built only to read its number of phase indices, which depends on p and k
            // and not on the basis or offset.
            const std::int64_t phases = detail::make_fidelity_job(
                target, c.n, c.p, k, bases.front(), std::vector<int>(c.n, 0)).num_phases;
            // Fidelities are squared magnitudes, so 0 is a valid lower start.
            double best = 0.0;
            for (const std::vector<int>& basis : bases) {
                for (std::int64_t o = 0; o < offsets; ++o) {
                    std::vector<int> offset(c.n);
                    std::int64_t rest = o;
                    for (int& v : offset) {
                        v = static_cast<int>(rest % c.p);
                        rest /= c.p;
                    }
                    testing::DirectEvaluator direct(target, c.n, c.p, k, basis, offset);
                    for (std::int64_t a = 0; a < phases; ++a) {
                        best = std::max(best, direct(a));
                    }
                }
            }
            EXPECT_NEAR(r.f_max_per_k[k], best, 1e-12)
                << "n=" << c.n << " p=" << c.p << " k=" << k << " reversed=" << c.reversed;
        }
    }
}

// ---------------------------------------------------------------------------
// Whole searches with known answers

struct WorkedCase {
    const char* name;
    int n;
    int p;
    StateVector target;
    double f_max;
    // Largest fidelity for each dimension k, n + 1 entries; f_max is the largest of them.
    std::vector<double> per_k;
    // The expected ceil(1 / f_max), limited to the largest int, and 0 when f_max is 0. A target
    // with f_max above 1 gives 1.
    int extent_lb;
};

std::vector<WorkedCase> worked_cases() {
    const double s = 1.0 / std::sqrt(2.0);
    const Complex t_phase = std::polar(1.0, kPi / 4);
    // Best overlap of the T state with a k = 1 state: |(1 + e^(i pi/4)) / 2|^2 = (1 + cos(pi/4)) /
    // 2 = 0.8536. The inverse is 1.17, which rounds up to 2.
    const double cos2 = std::pow(std::cos(kPi / 8), 2);  // 0.853553...
    StateVector uniform_qutrits(9, Complex(1.0 / 3.0, 0.0));
    StateVector uniform_doubled(9, Complex(2.0 / 3.0, 0.0));
    // The x2 rows show that the target is not normalised first: doubling the amplitudes multiplies
    // each fidelity by 4. For the basis state one amplitude is spread over p^k points, giving 1,
    // 1/2, 1/4. For uniform qutrits, 3 amplitudes of 1/3 over sqrt(3) give 1/3 at k = 1.
    return {
        {"T state", 1, 2, {s, s * t_phase}, cos2, {0.5, cos2}, 2},
        {"T state x2", 1, 2, {2 * s, 2 * s * t_phase}, 4 * cos2, {2.0, 4 * cos2}, 1},
        {"basis state", 2, 2, {1, 0, 0, 0}, 1.0, {1.0, 0.5, 0.25}, 1},
        {"basis state x2", 2, 2, {2, 0, 0, 0}, 4.0, {4.0, 2.0, 1.0}, 1},
        {"uniform qutrits", 2, 3, uniform_qutrits, 1.0, {1.0 / 9, 1.0 / 3, 1.0}, 1},
        {"uniform qutrits x2", 2, 3, uniform_doubled, 4.0, {4.0 / 9, 4.0 / 3, 4.0}, 1},
        // No qudits: the one state is the target's single amplitude, for any d
        // (the largest d must not make the search build d-sized tables).
        {"no qudits", 0, 5, {Complex(0.5, 0)}, 0.25, {0.25}, 4},
        {"no qudits, largest d", 0, kIntMax, {Complex(0, -0.5)}, 0.25, {0.25}, 4},
        // ceil(1/F) = 10^12 does not fit in 32 bits.
        {"tiny", 1, 2, {1e-6, 0}, 1e-12, {1e-12, 0.5e-12}, kIntMax},
        {"zero", 1, 3, {0, 0, 0}, 0.0, {0.0, 0.0}, 0},
        // A NaN fidelity never raises a maximum; every k = 1 state touches
        // the NaN entry.
        {"nan entry", 1, 2, {std::nan(""), 1.0}, 1.0, {1.0, 0.0}, 1},
    };
}

TEST(FidelitySearchWorked, FidelitiesPerDimensionAndExtent) {
    for (const WorkedCase& c : worked_cases()) {
        SCOPED_TRACE(c.name);
        CerrCapture capture;
        const FidelitySearchResult r = max_stabilizer_fidelity(c.target, c.n, c.p);
        // The tolerance is absolute up to 1 and relative above, so the scaled targets are held to
        // the same precision as the others.
        EXPECT_NEAR(r.f_max, c.f_max, 1e-12 * std::max(1.0, c.f_max));
        ASSERT_EQ(r.f_max_per_k.size(), c.per_k.size());
        for (std::size_t k = 0; k < c.per_k.size(); ++k) {
            EXPECT_NEAR(r.f_max_per_k[k], c.per_k[k], 1e-12 * std::max(1.0, c.per_k[k]))
                << "k=" << k;
        }
        EXPECT_EQ(r.extent_lb, c.extent_lb);
        EXPECT_EQ(r.total_states, *count_stabilizer_states(c.n, c.p));
        EXPECT_GE(r.elapsed_seconds, 0.0);

        // Every new-best line reports a value that raised the best: none above
        // the final maximum, and the final maximum among them (none at all
        // when nothing beat 0).
        const std::regex new_best(R"(  New best F=(\S+) \(k=(\d+)\) => chi>=(\d+))");
        double largest = 0.0;
        int lines = 0;
        for (const std::string& line : capture.lines()) {
            std::smatch m;
            if (std::regex_match(line, m, new_best)) {
                ++lines;
                // Takes the maximum instead of the last line, so the check does not depend on the
                // order in which lines from several threads are printed.
                largest = std::max(largest, std::stod(m[1]));
            }
            EXPECT_EQ(line.find("  ["), std::string::npos) << "progress line in a small search";
        }
        if (c.f_max == 0.0) {
            EXPECT_EQ(lines, 0);
        } else {
            EXPECT_GE(lines, 1);
            EXPECT_NEAR(largest, c.f_max, 1e-5 * c.f_max);  // printed with 6 digits
        }
    }
}

TEST(FidelitySearchWorked, ConsoleLinesOfTheBasisStateSearch) {
    CerrCapture capture;
    const FidelitySearchResult r = max_stabilizer_fidelity({1, 0, 0, 0}, 2, 2);
    const std::vector<std::string> lines = capture.lines();
    const std::vector<std::string> expected = {
        "Exhaustive stabilizer fidelity search (n=2, d=2, threads=" +
            std::to_string(hardware_threads()) + ")",
        "  Total states to check: 196",
        // The first state (k = 0, offset 00) already has F = 1; nothing later
        // beats it, so this is the only new-best line.
        "  New best F=1 (k=0) => chi>=1",
        "  k=0 done (4 states, best F=1)",
        "  k=1 done (64 states, best F=0.5)",
        "  k=2 done (128 states, best F=0.25)",
    };
    // One more than the expected list, because the closing line contains the elapsed time and is
    // matched by a pattern further down. ASSERT stops here on a wrong count, before the loop
    // indexes into lines.
    ASSERT_EQ(lines.size(), expected.size() + 1) << capture.text();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i], expected[i]);
    }
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex(R"(Done\. Checked 196 states in \d+s\. F_max=1 => xi>=1)")))
        << lines.back();
    EXPECT_LT(r.elapsed_seconds, 5.0);  // no reporter to wait for
}

TEST(FidelitySearchWorked, TinyFidelityLineReportsLargestThirtyTwoBitChi) {
    CerrCapture capture;
    max_stabilizer_fidelity({1e-6, 0}, 1, 2);
    EXPECT_NE(capture.text().find("  New best F=1e-12 (k=0) => chi>=2147483647\n"),
              std::string::npos)
        << capture.text();
    // 1 / 0.3 = 3.33 rounds up to 4. 1 / 4e-10 = 2.5e9 exceeds an int, and the inverse of the
    // smallest subnormal is infinite, so the limit has to apply before any conversion to int.
    EXPECT_EQ(detail::ceil_inverse_clamped(0.25), 4);
    EXPECT_EQ(detail::ceil_inverse_clamped(0.3), 4);
    EXPECT_EQ(detail::ceil_inverse_clamped(1.0 / 2147483647.0), kIntMax);
    EXPECT_EQ(detail::ceil_inverse_clamped(4e-10), kIntMax);
    EXPECT_EQ(detail::ceil_inverse_clamped(std::numeric_limits<double>::denorm_min()), kIntMax);
}

// ---------------------------------------------------------------------------
// Progress reporter

TEST(FidelitySearchReporter, ProgressLineFormat) {
    struct Case {
        std::int64_t checked;
        std::int64_t total;
        double elapsed;
        double best;
        const char* expected;
    };
    // The first case traced: 1200000 states in 5 s is 240000 per second, and the remaining 8800000
    // take 36.7 s, shown as 0m36s, so the time is cut and not rounded. With rate 0 the 1000001
    // remaining states count as seconds: 16666 * 60 + 41.
    for (const Case& c : {
             Case{1200000, 10000000, 5.0, 0.5,
                  "  [12%] 1200000/10000000  240000 states/s  ETA 0m36s  best F=0.5\n"},
             // Before the first batch arrives: rate 0, so the ETA divisor is 1.
             Case{0, 1000001, 5.0, 0.0,
                  "  [0%] 0/1000001  0 states/s  ETA 16666m41s  best F=0\n"},
             Case{2000000, 2000000, 4.0, 0.123456789,
                  "  [100%] 2000000/2000000  500000 states/s  ETA 0m0s  best F=0.123457\n"},
             Case{25000000, 25844826176, 10.0, 1e-05,
                  "  [0%] 25000000/25844826176  2500000 states/s  ETA 172m7s  best F=1e-05\n"},
         }) {
        EXPECT_EQ(detail::format_progress_line(c.checked, c.total, c.elapsed, c.best), c.expected);
    }
}

TEST(FidelitySearchReporter, PrintsUntilDoneAndNothingOnceDone) {
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> counter{1200000};
    std::atomic<double> best{0.5};
    std::mutex console;
    CerrCapture capture;
    // Set five seconds back so that the first line already has a settled rate, 1200000 / 5 =
    // 240000, without the test waiting for it.
    const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    // std::thread copies its arguments, and atomics and mutexes cannot be copied, hence std::cref
    // and std::ref. These locals must outlive the thread, which the join below ensures.
    std::thread reporter(detail::progress_reporter, std::cref(done), std::cref(counter), start,
                         std::int64_t{10000000}, std::cref(best), std::ref(console),
                         std::chrono::nanoseconds(std::chrono::milliseconds(20)), nullptr);
    // The reporter writes under the console mutex, so reading under it is safe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t lines = 0;
    // The deadline keeps a silent reporter from hanging the test; the size check after the join
    // then reports the failure.
    while (lines < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(console);
        lines = capture.lines().size();
    }
    done.store(true);
    reporter.join();
    const std::vector<std::string> out = capture.lines();
    ASSERT_GE(out.size(), 2u);
    // The digits left open allow for the time that passes while the reporter runs: rates from
    // 230000 up fit, which corresponds to an elapsed time of at most about 5.2 s.
    const std::regex line(R"(  \[12%\] 1200000/10000000  2[34]\d{4} states/s  ETA 0m3\ds  best F=0\.5)");
    for (const std::string& l : out) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    }

    // Already done: returns at once without sleeping or printing.
    CerrCapture quiet;
    const auto before = std::chrono::steady_clock::now();
    // done is still true from above. The interval of 3 s against a limit of 1 s means that even
    // one full sleep would fail.
    detail::progress_reporter(done, counter, start, 10000000, best, console,
                              std::chrono::seconds(3));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(quiet.text(), "");
}

TEST(FidelitySearchStop, AbandonedSearchReturnsPromptlyWithoutTheFinalLine) {
    // n = 4, p = 2 visits about 4.6 million states; asking to stop after the
    // third question ends it long before that, reporter included.
    const StateVector target = random_state(16, 3);
    // A plain int is enough only as long as the search asks from one thread at a time. The exact
    // count of 3 below also requires that it does not ask again once the answer was yes.
    int asked = 0;
    CerrCapture capture;
    const auto before = std::chrono::steady_clock::now();
    const FidelitySearchResult r =
        max_stabilizer_fidelity(target, 4, 2, [&asked] { return ++asked >= 3; });
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(asked, 3);
    EXPECT_LT(r.total_states, *count_stabilizer_states(4, 2));
    EXPECT_EQ(capture.text().find("Done."), std::string::npos);

    // A question that never says stop changes nothing.
    CerrCapture again;
    const FidelitySearchResult full = max_stabilizer_fidelity(random_state(4, 3), 2, 2, [] { return false; });
    CerrCapture plain_capture;
    const FidelitySearchResult plain = max_stabilizer_fidelity(random_state(4, 3), 2, 2);
    // Exact equality between two threaded searches holds because a maximum does not depend on the
    // order in which threads reach the states. Elapsed time and new-best lines may differ and are
    // not compared.
    EXPECT_EQ(full.f_max, plain.f_max);
    EXPECT_EQ(full.f_max_per_k, plain.f_max_per_k);
    EXPECT_EQ(full.states_per_k, plain.states_per_k);
}

TEST(FidelitySearchStop, LongJobIsAbandonedWhileItRuns) {
    // n = 2, p = 31: 2883 short jobs of dimension 0 and 1, then a single job of
    // 31^5 (28.6 million) phase polynomials, which takes seconds. The question
    // asked while that job runs must stop it.
    const StateVector target = random_state(31 * 31, 5);
    int asked = 0;
    // One job for each of the 961 points at k = 0, plus 2 * 31 * 31 = 1922 jobs at k = 1. With one
    // question per job, the 2884th is the first to be answered yes.
    const int short_jobs = 31 * 31 + 2 * 31 * 31;
    CerrCapture capture;
    const auto before = std::chrono::steady_clock::now();
    const FidelitySearchResult r =
        max_stabilizer_fidelity(target, 2, 31, [&] { return ++asked > short_jobs; });
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(asked, short_jobs + 1);
    // The short jobs contribute 961 + 1922 * 961 = 1848003 states. A larger total proves that the
    // long job had begun and that its partial work was counted; the next check proves that it did
    // not finish.
    EXPECT_GT(r.total_states, 961 + 2 * 31 * 31 * 31 * 31);
    EXPECT_LT(r.total_states, *count_stabilizer_states(2, 31));
}

TEST(FidelitySearchStop, ReporterNoticesAnAbandonDuringItsSleep) {
    const std::atomic<bool> done{false};
    const std::atomic<bool> abandoned{true};
    const std::atomic<std::int64_t> counter{0};
    const std::atomic<double> best{0.0};
    std::mutex console;
    CerrCapture capture;
    const auto before = std::chrono::steady_clock::now();
    // done stays false, so the abandoned flag is the only way out. The reporter must notice it
    // well within its 5 s interval and leave without printing a line.
    detail::progress_reporter(done, counter, before, 10, best, console, std::chrono::seconds(5),
                              &abandoned);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace velmar
