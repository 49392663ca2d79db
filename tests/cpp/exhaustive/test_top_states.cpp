/*
 * Checks the search for the best-fitting stabilizer states against a brute-force ranking that
 * builds and scores each enumerated state from its amplitudes. A state is identified by its job
 * and phase index, and that pair links a kept state to its place in the ranking. The tests run the
 * search over whole and split job ranges, merge the parts and compare them with the whole result.
 * They also vary thread count, pruning floor and filters, rebuild states from their indices, and
 * expect exceptions for bad arguments. Each test builds its own targets and layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/exhaustive/job_cursor.h"
#include "core/ground/stabilizer_description.h"
#include "core/exhaustive/top_states.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using testing::ipow;
using testing::normalised_random_state;

// The fidelity is not divided by the target's squared norm, so it can exceed 1 when the target is
// longer than a unit vector.
struct Scored {
    double fidelity;
    std::int64_t job;
    std::int64_t phase;
};

// |<phi|target>|^2 of every state of the closest-state enumeration, from its
// amplitudes, best first.
std::vector<Scored> every_state_ranked(const StateVector& target, int n, int p) {
    const SearchLayout layout = *search_layout(n, p, Enumeration::kEachStateOnce);
    detail::JobCursor cursor(layout);
    std::vector<Scored> all;
    for (std::int64_t job = 0; job < layout.jobs; ++job) {
        // The cursor has to be moved first, because k, basis, offset and first phase below are all
        // read for its current job.
        cursor.seek(job);
        // The number of phases depends on the dimension k, so it is looked up again for each job.
        const std::int64_t size = layout.dimensions[cursor.k()].states_per_job;
        // The index runs from the job's own first phase and is stored unshifted, so that it can be
        // compared directly with the phase of a Witness.
        for (std::int64_t a = cursor.first_phase(); a < cursor.first_phase() + size; ++a) {
            const StateVector phi = stabilizer_state(
                describe_stabilizer_state(n, p, cursor.k(), cursor.basis(), cursor.offset(), a,
                                          Enumeration::kEachStateOnce),
                n, p);
            Complex overlap(0.0, 0.0);
            for (std::size_t i = 0; i < phi.size(); ++i) {
                overlap += std::conj(phi[i]) * target[i];
            }
            // std::norm is the squared magnitude: an overlap of 0.3+0.4i scores 0.25, not 0.5.
            all.push_back({std::norm(overlap), job, a});
        }
    }
    // Stability leaves equal fidelities in the order they were pushed, by job and then by phase: a
    // tie between (0, 3) and (2, 1) keeps (0, 3) first.
    std::stable_sort(all.begin(), all.end(),
                     [](const Scored& a, const Scored& b) { return a.fidelity > b.fidelity; });
    return all;
}

// Fields other than these two stay at their defaults; tests that need a floor or a filter set it
// on the returned copy.
TopStatesOptions keep(std::int64_t count, int threads) {
    TopStatesOptions options;
    options.count = count;
    options.threads = threads;
    return options;
}

// The kept states are the count best of the brute-force ranking (their
// fidelities agree to rounding; the states are those scored so), each with
// amplitudes of its description aligned to the target, whatever the threads.
// The targets are not normalised, as the dual vectors of column generation.
TEST(TopStabilizerStates, KeepTheBestOfEveryState) {
    struct Case {
        int n;
        int p;
        std::int64_t count;
    };
    for (const Case c : {Case{2, 2, 7}, Case{3, 2, 40}, Case{4, 2, 100}, Case{2, 3, 30},
                         Case{1, 5, 5}, Case{2, 5, 50}}) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
        StateVector target = normalised_random_state(static_cast<std::size_t>(ipow(c.p, c.n)), 7);
        for (Complex& a : target) {
            // Scaling by 1.7 multiplies each fidelity by 1.7 squared, 2.89, so agreement here
            // cannot rest on the target having unit norm.
            a *= 1.7;
        }
        const std::vector<Scored> ranked = every_state_ranked(target, c.n, c.p);
        const SearchLayout layout = *search_layout(c.n, c.p, Enumeration::kEachStateOnce);
        for (int threads : {1, 3}) {
            const TopStatesPartial found =
                top_stabilizer_states(target, c.n, c.p, 0, layout.jobs, keep(c.count, threads));
            // Fatal on mismatch, because the loop below uses the same index into the ranking.
            ASSERT_EQ(found.states.size(), static_cast<std::size_t>(c.count));
            EXPECT_EQ(found.jobs, layout.jobs);
            EXPECT_EQ(found.states_covered, layout.states);
            // Only an upper bound, since pruning may settle a job without scoring its states,
            // while the covered count above must still reach the full total.
            EXPECT_LE(found.states_evaluated, layout.states);
            for (std::size_t i = 0; i < found.states.size(); ++i) {
                const Witness& w = found.states[i];
                // Ranks are compared by fidelity alone, because rounding may swap two nearly equal
                // states; the lookup by job and phase then checks that the state itself has the
                // score claimed.
                EXPECT_NEAR(w.fidelity, ranked[i].fidelity, 1e-12);
                const auto same = std::find_if(ranked.begin(), ranked.end(), [&](const Scored& s) {
                    return s.job == w.job && s.phase == w.phase;
                });
                // Must stop the test on failure, as the iterator is dereferenced next.
                ASSERT_NE(same, ranked.end());
                EXPECT_NEAR(same->fidelity, w.fidelity, 1e-12);
                Complex overlap(0.0, 0.0);
                for (std::size_t x = 0; x < target.size(); ++x) {
                    overlap += std::conj(w.state[x]) * target[x];
                }
                // Alignment fixes the free global phase so that the overlap is real and not
                // negative: a fidelity of 0.25 must give 0.5+0i, not -0.5 or 0.5i.
                EXPECT_NEAR(overlap.real(), std::sqrt(w.fidelity), 1e-12);
                EXPECT_NEAR(overlap.imag(), 0.0, 1e-12);
            }
        }
    }
}

// Ranges of any cut, merged, give the very states of the whole search, ties
// included (|T>^3 has many states of equal fidelity), and pruning against a
// known fidelity changes only the work done.
TEST(TopStabilizerStates, RangesMergeToTheWholeSearch) {
    const StateVector target = testing::t_state_power(3);
    const SearchLayout layout = *search_layout(3, 2, Enumeration::kEachStateOnce);
    const std::int64_t count = 25;
    const TopStatesPartial whole = top_stabilizer_states(target, 3, 2, 0, layout.jobs, keep(count, 2));
    // The kept states are ordered best first, so the last one holds the lowest fidelity that still
    // makes the list.
    const double floor = whole.states.back().fidelity;
    for (std::int64_t cut : {std::int64_t{1}, layout.jobs / 3, layout.jobs - 1}) {
        TopStatesOptions options = keep(count, 1);
        // The cut after one job runs without a floor; the other two prune the second range at
        // exactly the last kept fidelity, so states that tie with it must survive.
        options.known = cut == 1 ? 0.0 : floor;
        TopStatesPartial merged = top_stabilizer_states(target, 3, 2, 0, cut, keep(count, 1));
        // Job ranges are half open, so starting the second at the cut neither repeats nor skips a
        // job. The merge works in place and needs the count to trim the joined list.
        merge_top_states(merged, top_stabilizer_states(target, 3, 2, cut, layout.jobs, options), count);
        ASSERT_EQ(merged.states.size(), whole.states.size());
        for (std::size_t i = 0; i < whole.states.size(); ++i) {
            EXPECT_EQ(merged.states[i].job, whole.states[i].job);
            EXPECT_EQ(merged.states[i].phase, whole.states[i].phase);
            // Exact equality is intended: a state's fidelity may not depend on the cut, the floor
            // or the threads.
            EXPECT_EQ(merged.states[i].fidelity, whole.states[i].fidelity);
        }
        EXPECT_EQ(merged.states_covered, layout.states);
    }
    TopStatesOptions seeded = keep(count, 1);
    seeded.known = floor;
    const TopStatesPartial pruned = top_stabilizer_states(target, 3, 2, 0, layout.jobs, seeded);
    EXPECT_GT(pruned.jobs_pruned, 0);
    EXPECT_EQ(pruned.states.front().job, whole.states.front().job);
}

// With `above`, the states kept are the count best of those ranked at least
// that high, whatever the threads and the cut of the jobs: all of them below
// the count, none above the largest; with `real_states`, for a real target,
// the count best of the real states (whose amplitudes, aligned to the
// target, are real to rounding).
TEST(TopStabilizerStates, KeepOnlyThoseAboveOrReal) {
    const int n = 4;
    const SearchLayout layout = *search_layout(n, 2, Enumeration::kEachStateOnce);
    StateVector real_target = normalised_random_state(16, 5);
    for (Complex& a : real_target) {
        // Dropping the imaginary parts makes the target valid for the real-state search, and its
        // norm is no longer 1.
        a = Complex(a.real() * 1.3, 0.0);
    }
    const StateVector complex_target = normalised_random_state(16, 9);
    for (const bool real : {false, true}) {
        SCOPED_TRACE(real ? "real states" : "every state");
        const StateVector& target = real ? real_target : complex_target;
        std::vector<Scored> ranked = every_state_ranked(target, n, 2);
        if (real) {
            // The real states are those without quarter terms.
            detail::JobCursor cursor(layout);
            // Erasing keeps the remaining order, so the ranking stays sorted. It is ordered by
            // fidelity and not by job, hence a seek for each entry.
            std::erase_if(ranked, [&](const Scored& s) {
                cursor.seek(s.job);
                const StabilizerDescription d = describe_stabilizer_state(
                    n, 2, cursor.k(), cursor.basis(), cursor.offset(), s.phase, Enumeration::kEachStateOnce);
                // A quarter value of 1 puts a factor i on some amplitudes. With no quarter terms
                // at all the test is false and the state is kept.
                return std::any_of(d.quarter.begin(), d.quarter.end(), [](auto q) { return q != 0; });
            });
        }
        // Midway between two ranked fidelities, so that rounding decides nothing.
        for (const std::size_t rank : {std::size_t{0}, std::size_t{29}, std::size_t{400}}) {
            // Exactly rank states lie above this threshold. Rank 0 has no predecessor to average
            // with, so twice the best fidelity is used to exclude everything.
            const double above = rank == 0 ? 2.0 * ranked[0].fidelity
                                           : (ranked[rank - 1].fidelity + ranked[rank].fidelity) / 2;
            for (const std::int64_t count : {std::int64_t{50}, std::int64_t{1000}}) {
                TopStatesOptions options = keep(count, 3);
                options.above = above;
                options.real_states = real;
                const TopStatesPartial whole = top_stabilizer_states(target, n, 2, 0, layout.jobs, options);
                // Only the thread count changes, so both parts of the cut search use the same
                // threshold and filter as the whole one.
                options.threads = 1;
                TopStatesPartial cut = top_stabilizer_states(target, n, 2, 0, layout.jobs / 3, options);
                merge_top_states(cut, top_stabilizer_states(target, n, 2, layout.jobs / 3, layout.jobs, options),
                                 count);
                // Either limit may bind: rank 400 gives 50 states with count 50 but 400 with count
                // 1000, while rank 29 gives 29 with both.
                const std::size_t expected = std::min(rank, static_cast<std::size_t>(count));
                ASSERT_EQ(whole.states.size(), expected);
                ASSERT_EQ(cut.states.size(), expected);
                EXPECT_EQ(whole.states_covered, layout.states);
                for (std::size_t i = 0; i < expected; ++i) {
                    EXPECT_NEAR(whole.states[i].fidelity, ranked[i].fidelity, 1e-12);
                    EXPECT_EQ(cut.states[i].job, whole.states[i].job);
                    EXPECT_EQ(cut.states[i].phase, whole.states[i].phase);
                    for (const Complex& a : whole.states[i].state) {
                        EXPECT_TRUE(!real || std::abs(a.imag()) <= 1e-15);
                    }
                }
            }
        }
    }
}

TEST(TopStabilizerStates, RefusesBadArguments) {
    const StateVector target = testing::t_state_power(2);
    EXPECT_THROW(top_stabilizer_states(target, 2, 2, 0, 1, keep(0, 1)), std::invalid_argument);
    TopStatesOptions negative = keep(1, 1);
    negative.known = -1.0;
    EXPECT_THROW(top_stabilizer_states(target, 2, 2, 0, 1, negative), std::invalid_argument);
    // Two qubits have only 60 stabilizer states, so a range ending at 1048576 runs far past the
    // last job.
    EXPECT_THROW(top_stabilizer_states(target, 2, 2, 0, 1 << 20, keep(1, 1)), std::invalid_argument);
    EXPECT_THROW(top_stabilizer_states(target, 2, 4, 0, 1, keep(1, 1)), std::invalid_argument);
    // NaN needs its own case because it compares false with everything, so a plain test for a
    // negative value would not catch it.
    for (const double above : {-0.5, std::nan("")}) {
        TopStatesOptions bad = keep(1, 1);
        bad.above = above;
        EXPECT_THROW(top_stabilizer_states(target, 2, 2, 0, 1, bad), std::invalid_argument);
    }
    TopStatesOptions real = keep(1, 1);
    real.real_states = true;
    EXPECT_THROW(top_stabilizer_states(target, 2, 2, 0, 1, real), std::invalid_argument);  // complex
    // Nine real amplitudes fit n=2, p=3, so the refusal comes from asking for real states with p
    // other than 2.
    EXPECT_THROW(top_stabilizer_states(StateVector(9, Complex(1.0, 0.0)), 2, 3, 0, 1, real), std::invalid_argument);
}

// States saved by their indices alone come back as the search returned them,
// bit for bit, for qubits and qutrits; indices not of the enumeration are refused.
TEST(TopStabilizerStates, DescribedFromTheirIndices) {
    for (const auto& [n, p] : {std::pair{3, 2}, std::pair{2, 3}}) {
        const StateVector target = normalised_random_state(ipow(p, n), 11);
        const SearchLayout layout = *search_layout(n, p, Enumeration::kEachStateOnce);
        const TopStatesPartial found = top_stabilizer_states(target, n, p, 0, layout.jobs, keep(40, 2));
        std::vector<Witness> saved;
        for (const Witness& w : found.states) {
            // Only fidelity, job and phase are carried over; state and description start empty and
            // have to be filled in by the call below.
            saved.push_back(Witness{w.fidelity, w.job, w.phase, {}, {}});
        }
        // The target is passed again because the amplitudes depend on it through their alignment.
        describe_top_states(saved, target, n, p);
        for (std::size_t i = 0; i < saved.size(); ++i) {
            const StabilizerDescription& a = saved[i].description;
            const StabilizerDescription& b = found.states[i].description;
            EXPECT_TRUE(a.k == b.k && a.offset == b.offset && a.basis == b.basis && a.linear == b.linear &&
                        a.diagonal == b.diagonal && a.cross == b.cross && a.quarter == b.quarter);
            EXPECT_EQ(saved[i].state, found.states[i].state);
        }
        // Jobs count from zero, so layout.jobs is the first index out of range.
        std::vector<Witness> no_job{Witness{0.0, layout.jobs, 0, {}, {}}};
        EXPECT_THROW(describe_top_states(no_job, target, n, p), std::invalid_argument);
        // Job 0 exists, so here the refusal has to come from the phase index.
        std::vector<Witness> no_phase{Witness{0.0, 0, layout.dimensions[0].states_per_job, {}, {}}};
        EXPECT_THROW(describe_top_states(no_phase, target, n, p), std::invalid_argument);
    }
}

}  // namespace
}  // namespace velmar
