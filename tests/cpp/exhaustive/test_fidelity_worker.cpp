/*
 * Checks what fidelity_worker leaves behind after scanning a half-open range of phase indices: the
 * findings it returns, and the running bests, counter and console text in the SearchState it is
 * handed. The expected values come from a plain index-order scan over fidelities that RunEvaluator
 * computed for the same job, so they can be compared with exact equality. Bests and counter
 * accumulate in the state, so each worker call gets a fresh one, while an evaluator may serve
 * several calls on its job.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/exhaustive/fidelity_job.h"
#include "core/exhaustive/fidelity_worker.h"
#include "core/exhaustive/run_evaluator.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using testing::ipow;
using testing::normalised_random_state;
using testing::random_job;
using testing::RandomJob;

// Fidelities of every index of the job, from the evaluator itself, so that
// the worker's bookkeeping is checked on exactly the values it sees.
std::vector<double> all_fidelities(const detail::FidelityJob& job) {
    detail::RunEvaluator evaluator(job);
    std::vector<double> out;
    // Runs are appended in order, so out[a] is the fidelity of phase index a. Each run is copied
    // before the next evaluate call, so nothing depends on how long the returned pointer stays
    // valid.
    for (std::int64_t run = 0; run * job.run_length < job.num_phases; ++run) {
        const double* f = evaluator.evaluate(run);
        out.insert(out.end(), f, f + job.run_length);
    }
    return out;
}

TEST(FidelityWorker, RangesInsideRunsReportOnlyTheirOwnIndices) {
    struct JobCase {
        int n;
        int p;
        int k;
        Enumeration enumeration = Enumeration::kSuperset;
    };
    std::mt19937_64 rng(5);
    // The last case's runs are long enough to be taken by their largest F
    // first and evaluated again only where it matters.
    for (const JobCase& jc : {JobCase{2, 3, 2}, JobCase{3, 2, 3}, JobCase{2, 5, 1},
                              JobCase{4, 2, 4, Enumeration::kEachStateOnce}}) {
        const StateVector target =
            normalised_random_state(static_cast<std::size_t>(ipow(jc.p, jc.n)), rng());
        const RandomJob rj = random_job(jc.n, jc.p, jc.k, rng);
        const detail::FidelityJob job =
            detail::make_fidelity_job(target, jc.n, jc.p, jc.k, rj.basis, rj.offset, jc.enumeration);
        // Keeps both evaluation paths covered: if the run lengths or the threshold change so that
        // the cases no longer straddle it, the test stops here instead of quietly exercising one
        // path.
        ASSERT_EQ(jc.enumeration == Enumeration::kEachStateOnce,
                  job.run_length >= detail::RunEvaluator::kLargestFirstRun);
        const std::vector<double> f = all_fidelities(job);
        const std::int64_t r = job.run_length;
        const std::int64_t z = job.num_phases;
        // Sorts a copy, because f must stay in index order. The median is a value some index
        // attains, so starting from it also tests that equalling the best is not an improvement.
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
        // Covers ranges within a run, across a boundary, exactly one run, the tail, everything and
        // nothing. With r = 9, [10, 25) starts one index into run 1 and stops two short of the end
        // of run 2. f is indexed unchecked, so z must be at least 3r - 2.
        for (const Range range : {Range{0, z}, Range{1, 2}, Range{r - 1, r + 1},
                                  Range{r + 1, 3 * r - 2}, Range{r, 2 * r}, Range{z - 3, z},
                                  Range{2, 2}}) {
            // A fidelity between normalised states is at most 1, so 2.0 cannot be beaten: it
            // freezes one of the two bests while the other still has to rise.
            for (const Initial init :
                 {Initial{0.0, 0.0}, Initial{2.0, 0.0}, Initial{0.0, 2.0}, Initial{median, 0.0}}) {
                SCOPED_TRACE("p=" + std::to_string(jc.p) + " k=" + std::to_string(jc.k) +
                             " range [" + std::to_string(range.start) + "," +
                             std::to_string(range.end) + ") best=" + std::to_string(init.best) +
                             " best_k=" + std::to_string(init.best_k));
                // What index order implies: best_k ends at the range's maximum,
                // a line appears exactly where the running best rises, and the
                // range's own maximum is reported at its first index.
                double expect_best = init.best;
                double expect_best_k = init.best_k;
                // Lies below any fidelity, so the first index always takes over; an empty range
                // keeps -1 for both value and index, which the worker must return too.
                double range_max = -1.0;
                std::int64_t range_argmax = -1;
                std::string expect_lines;
                for (std::int64_t a = range.start; a < range.end; ++a) {
                    expect_best_k = std::max(expect_best_k, f[a]);
                    // Strict, so ties print nothing: from a best of 0.2, the values 0.1, 0.3, 0.3,
                    // 0.5 give two lines, for 0.3 and 0.5.
                    if (f[a] > expect_best) {
                        expect_best = f[a];
                        expect_lines += detail::format_new_best_line(f[a], jc.k);
                    }
                    if (f[a] > range_max) {
                        range_max = f[a];
                        range_argmax = a;
                    }
                }

                detail::SearchState state(jc.n);
                state.best.store(init.best);
                state.best_per_k[jc.k].store(init.best_k);
                // A nonzero start tells adding to the counter apart from overwriting it.
                state.counter.add(1000);
                std::ostringstream console;
                state.new_best_console = &console;
                detail::RunEvaluator evaluator(job);
                const detail::RangeFindings found =
                    detail::fidelity_worker(job, evaluator, range.start, range.end, state);
                EXPECT_EQ(state.best.load(), expect_best);
                EXPECT_EQ(state.best_per_k[jc.k].load(), expect_best_k);
                EXPECT_EQ(state.counter.load(), 1000 + (range.end - range.start));
                EXPECT_EQ(console.str(), expect_lines);
                // The findings describe the range alone, so they must hold even when the initial
                // best of 2.0 suppresses every line.
                EXPECT_EQ(found.fidelity, range_max);
                EXPECT_EQ(found.phase, range_argmax);
                EXPECT_EQ(found.states, range.end - range.start);
            }
        }
    }
}

TEST(FidelityWorker, SilentWithoutAConsoleAndStopsWhenAbandoned) {
    const StateVector target = normalised_random_state(8, 4);
    const std::vector<int> basis = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const detail::FidelityJob job = detail::make_fidelity_job(target, 3, 2, 3, basis, {0, 0, 0});
    detail::RunEvaluator evaluator(job);
    detail::SearchState state(3);
    const detail::RangeFindings all = detail::fidelity_worker(job, evaluator, 0, job.num_phases, state);
    EXPECT_EQ(all.states, job.num_phases);
    EXPECT_EQ(state.best.load(), all.fidelity);

    detail::SearchState abandoned(3);
    std::stop_source source;
    // Requested before the call, so the outcome does not depend on timing: the worker must notice
    // it before counting any state.
    source.request_stop();
    abandoned.stop = source.get_token();
    const detail::RangeFindings none =
        detail::fidelity_worker(job, evaluator, 0, job.num_phases, abandoned);
    EXPECT_EQ(none.states, 0);
    EXPECT_EQ(none.phase, -1);
    EXPECT_EQ(abandoned.counter.load(), 0);
}

TEST(FidelityWorker, CounterAdvancesInBatchesOfOneHundredThousand) {
    // A k = 4 qubit job has 262,144 phase indices; 250,000 of them make two
    // full batches and a remainder added at the end.
    const int n = 4;
    const int p = 2;
    const StateVector target = normalised_random_state(16, 3);
    const std::vector<int> basis = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<int> offset(4, 0);
    const detail::FidelityJob job = detail::make_fidelity_job(target, n, p, 4, basis, offset);
    // The largest start needs this room: 12000 + 250000 = 262000 indices.
    ASSERT_EQ(job.num_phases, 262144);
    detail::RunEvaluator evaluator(job);

    // Whatever another thread sees while the range is being worked on is a
    // whole number of batches; the remainder arrives only at the end.
    for (const std::int64_t start : {std::int64_t{0}, std::int64_t{5}, std::int64_t{12000}}) {
        detail::SearchState state(n);
        std::atomic<bool> watching{false};
        std::atomic<bool> finished{false};
        std::vector<std::int64_t> seen;
        std::thread observer([&] {
            watching.store(true);
            while (!finished.load()) {
                const std::int64_t c = state.counter.load();
                if (seen.empty() || seen.back() != c) {
                    seen.push_back(c);
                }
            }
        });
        // Waits until the observer is running; otherwise the scan could be over before the first
        // reading.
        while (!watching.load()) {
            std::this_thread::yield();
        }
        detail::fidelity_worker(job, evaluator, start, start + 250000, state);
        // Must precede the join, since the observer loops until it sees this flag. Only after the
        // join may seen be read without a lock.
        finished.store(true);
        observer.join();
        EXPECT_EQ(state.counter.load(), 250000);
        for (std::int64_t c : seen) {
            // The observer may miss values, so only membership is checked. 250000 is allowed
            // because a reading can follow the final remainder of 50000.
            EXPECT_TRUE(c == 0 || c == 100000 || c == 200000 || c == 250000)
                << c << " from start " << start;
        }
    }
}

}  // namespace
}  // namespace velmar
