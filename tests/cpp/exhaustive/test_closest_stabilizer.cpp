/*
 * Checks the search for the stabilizer state closest to a target, over an enumeration split into
 * numbered jobs, where a job is a run of phase indices on one affine subspace of dimension k. One
 * test shows that the enumeration repeats no state; others compare whole searches, pruned searches
 * and merged job ranges with a direct sum, with max_stabilizer_fidelity and with one another.
 * Where two runs of this search must agree, equality is exact, because pruning, threads and cuts
 * may change the work but not the answer. Fidelities computed another way are allowed to differ by
 * 1e-12. Generators have fixed seeds, so failures can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exhaustive/closest_stabilizer.h"
#include "core/exhaustive/fidelity_search.h"
#include "core/exhaustive/job_cursor.h"
#include "core/ground/stabilizer_description.h"
#include "cerr_capture.h"
#include "fidelity_oracle.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using testing::CerrCapture;
using testing::ipow;
using testing::normalised_random_state;

// For tests that do not look at the console: default-constructed options print, as
// ConsoleLinesWhenVerboseOnly relies on.
ClosestSearchOptions quiet() {
    ClosestSearchOptions options;
    options.verbose = false;
    return options;
}

// Calls f(k, basis, offset, phase, job) for every state of the closest-state
// enumeration, in job order.
template <class F>
void for_each_state(const SearchLayout& layout, F&& f) {
    detail::JobCursor cursor(layout);
    for (std::int64_t job = 0; job < layout.jobs; ++job) {
        cursor.seek(job);
        // The job size belongs to the dimension, so it is read after seek(); before it, cursor.k()
        // would still describe the previous job.
        const std::int64_t size = layout.dimensions[cursor.k()].states_per_job;
        // The phase index is held in 64 bits, which is enough for the small layouts passed here
        // but not for a dimension such as k=10 of 10 qubits, with its 2^65 indices.
        for (std::int64_t a = cursor.first_phase(); a < cursor.first_phase() + size; ++a) {
            f(cursor.k(), cursor.basis(), cursor.offset(), a, job);
        }
    }
}

// The loop takes its length from a, so b must be at least as long. For a normalised a the squared
// magnitude of the sum is the fidelity, which a global phase on either argument leaves unchanged.
Complex overlap(const StateVector& a, const StateVector& b) {
    Complex sum(0.0, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum += std::conj(a[i]) * b[i];
    }
    return sum;
}

// A stabilizer state drawn from the enumeration, with a random global phase.
StateVector random_stabilizer_state(int n, int p, std::mt19937_64& rng) {
    const SearchLayout layout = *search_layout(n, p, Enumeration::kEachStateOnce);
    detail::JobCursor cursor(layout);
    // A job is drawn first and a phase index within it second, so the draw is uniform over states
    // only where the dimensions share one job size.
    cursor.seek(std::uniform_int_distribution<std::int64_t>(0, layout.jobs - 1)(rng));
    const std::int64_t size = layout.dimensions[cursor.k()].states_per_job;
    const std::int64_t phase =
        cursor.first_phase() + std::uniform_int_distribution<std::int64_t>(0, size - 1)(rng);
    // The phase is an index into the kEachStateOnce enumeration, so the description must be made
    // with the same value as the layout above.
    StateVector state = stabilizer_state(
        describe_stabilizer_state(n, p, cursor.k(), cursor.basis(), cursor.offset(), phase,
                                  Enumeration::kEachStateOnce),
        n, p);
    // Fidelity ignores this factor, but the returned witness must reproduce it: the test against
    // the oracle compares r.state with a stabilizer target amplitude by amplitude.
    const Complex global = std::polar(1.0, std::uniform_real_distribution<double>(0, 6.28)(rng));
    for (Complex& a : state) {
        a *= global;
    }
    return state;
}

// Every state of the enumeration is a normalised stabilizer state, and no two
// are equal up to global phase.
TEST(ClosestStabilizerEnumeration, VisitsEachStabilizerStateOnce) {
    struct Case {
        int n;
        int p;
    };
    for (const Case& c : {Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{1, 3}, Case{2, 3}, Case{1, 5},
                          Case{2, 5}}) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
        const SearchLayout layout = *search_layout(c.n, c.p, Enumeration::kEachStateOnce);
        // Keys are integers in units of 1e-6, two per amplitude, so a state of n=2, p=2 gives 8
        // numbers. Rounding lets amplitudes that differ only in their last bits share a key, so a
        // repeated state leaves the set smaller than the count.
        std::set<std::vector<long long>> seen;
        std::int64_t visited = 0;
        for_each_state(layout, [&](int k, const std::vector<int>& basis,
                                   const std::vector<int>& offset, std::int64_t phase,
                                   std::int64_t) {
            const StabilizerDescription d = describe_stabilizer_state(
                c.n, c.p, k, basis, offset, phase, Enumeration::kEachStateOnce);
            StateVector state = stabilizer_state(d, c.n, c.p);
            // A failure here leaves only the lambda, before the state is counted. It also guards
            // the search below: a state of norm 1 at these sizes has an amplitude above 1e-9, so
            // the iterator is not end().
            ASSERT_NEAR(state_norm(state), 1.0, 1e-12);
            // Fix the global phase by the first nonzero amplitude, then round.
            const auto first = std::find_if(state.begin(), state.end(),
                                            [](const Complex& a) { return std::abs(a) > 1e-9; });
            // Dividing by a number of magnitude 1 changes phases only. For (i, -1)/sqrt(2) the
            // unit is i and the result is (1, i)/sqrt(2), the same as for any other global phase
            // of that state.
            const Complex unit = *first / std::abs(*first);
            std::vector<long long> key;
            for (const Complex& a : state) {
                const Complex b = a / unit;
                key.push_back(std::llround(b.real() * 1e6));
                key.push_back(std::llround(b.imag() * 1e6));
            }
            seen.insert(key);
            ++visited;
        });
        // Both checks are needed: the first shows that the jobs add up to the layout's total, the
        // second that no visited state repeats. For n=1, p=2 both counts are 6.
        EXPECT_EQ(visited, layout.states);
        EXPECT_EQ(static_cast<std::int64_t>(seen.size()), layout.states);
    }
}

// The name does more than label failures: one that begins with "stabilizer" makes the test against
// the oracle demand a maximum fidelity of 1.
struct TargetCase {
    std::string name;
    int n;
    int p;
    StateVector target;
};

std::vector<TargetCase> target_table() {
    // One generator feeds the table in order, so inserting or moving a size changes the targets of
    // the sizes after it.
    std::mt19937_64 rng(404);
    std::vector<TargetCase> cases;
    struct Size {
        int n;
        int p;
    };
    for (const Size s : {Size{1, 2}, Size{2, 2}, Size{3, 2}, Size{4, 2}, Size{5, 2}, Size{1, 3},
                         Size{2, 3}, Size{3, 3}, Size{1, 5}, Size{2, 5}, Size{1, 7}}) {
        const std::string size = " n=" + std::to_string(s.n) + " p=" + std::to_string(s.p);
        cases.push_back({"random" + size, s.n, s.p,
                         normalised_random_state(static_cast<std::size_t>(ipow(s.p, s.n)), rng())});
        cases.push_back({"stabilizer" + size, s.n, s.p, random_stabilizer_state(s.n, s.p, rng)});
    }
    // Many states share the same fidelity with this target, so it exercises ties, which random
    // targets hardly do.
    cases.push_back({"T^4", 4, 2, testing::t_state_power(4)});
    return cases;
}

// The maxima equal those of max_stabilizer_fidelity and, for the smaller
// sizes, those of the direct sum over every state of the enumeration; the
// witness's fidelity is f_max, its phase makes the overlap real and positive,
// and it is the state its description stands for.
TEST(ClosestStabilizerSearch, EqualsTheOracleAndTheSupersetSearch) {
    for (const TargetCase& c : target_table()) {
        SCOPED_TRACE(c.name);
        const ClosestStabilizerResult r = closest_stabilizer_state(c.target, c.n, c.p, quiet());
        ASSERT_EQ(r.f_max_per_k.size(), static_cast<std::size_t>(c.n) + 1);
        EXPECT_EQ(r.extent_lower_bound, 1.0 / r.f_max);
        const bool stabilizer = c.name.rfind("stabilizer", 0) == 0;
        // The superset's 86.6 million states of 5 qubits are searched for the
        // random target only; a stabilizer target's answer is known anyway.
        if (!stabilizer || *count_stabilizer_states(c.n, c.p) < 10000000) {
            SearchOptions options;
            options.verbose = false;
            const FidelitySearchResult superset = max_stabilizer_fidelity(c.target, c.n, c.p, options);
            // Dimensions are compared one by one, so an error in a dimension that does not hold
            // the overall maximum still shows.
            for (int k = 0; k <= c.n; ++k) {
                EXPECT_NEAR(r.f_max_per_k[k], superset.f_max_per_k[k], 1e-12) << "k=" << k;
            }
            EXPECT_NEAR(r.f_max, superset.f_max, 1e-12);
            EXPECT_EQ(r.extent_lb, superset.extent_lb);
        }
        if (stabilizer) {
            EXPECT_NEAR(r.f_max, 1.0, 1e-12);
            EXPECT_EQ(r.extent_lb, 1);
            EXPECT_LT(testing::max_abs_diff(r.state, c.target), 1e-12);
        }

        const Complex o = overlap(r.state, c.target);
        EXPECT_NEAR(std::norm(o), r.f_max, 1e-12);
        EXPECT_NEAR(o.imag(), 0.0, 1e-12);
        // A zero imaginary part alone would also accept the witness turned by half a circle, with
        // a negative overlap.
        EXPECT_GT(o.real(), 0.0);
        const StateVector rebuilt = stabilizer_state(r.description, c.n, c.p);
        // A description fixes the state only up to global phase, while r.state is turned to match
        // the target, hence the absolute value.
        EXPECT_NEAR(std::abs(overlap(rebuilt, r.state)), 1.0, 1e-12);
        EXPECT_EQ(r.description.offset.size(), static_cast<std::size_t>(c.n));
        EXPECT_EQ(r.description.basis.size(), static_cast<std::size_t>(r.description.k));

        const SearchLayout layout = *search_layout(c.n, c.p, Enumeration::kEachStateOnce);
        // The direct sum is slow, so 4 qubits (36720 states), 5 qubits and 3 qutrits (30240
        // states) stop here. Checks meant for every target must stand above this line.
        if (layout.states > 20000) {
            continue;
        }
        std::vector<double> direct(static_cast<std::size_t>(c.n) + 1, 0.0);
        for_each_state(layout, [&](int k, const std::vector<int>& basis,
                                   const std::vector<int>& offset, std::int64_t phase,
                                   std::int64_t) {
            direct[k] = std::max(direct[k], testing::direct_fidelity(c.target, c.n, c.p, k, basis,
                                                                     offset, phase, true));
        });
        for (int k = 0; k <= c.n; ++k) {
            EXPECT_NEAR(r.f_max_per_k[k], direct[k], 1e-12) << "direct, k=" << k;
        }
    }
}

TEST(ClosestStabilizerSearch, WithoutPruningEveryStateIsEvaluated) {
    std::mt19937_64 rng(8);
    for (const auto& [n, p] : {std::pair{4, 2}, std::pair{3, 3}}) {
        // A stabilizer target has a state of fidelity 1, which sets a high bar and so makes sure
        // that some jobs can be cut; the checks on jobs_pruned below depend on that.
        const StateVector target = random_stabilizer_state(n, p, rng);
        ClosestSearchOptions off = quiet();
        off.prune = false;
        const ClosestStabilizerResult all = closest_stabilizer_state(target, n, p, off);
        const std::int64_t distinct = *count_distinct_stabilizer_states(n, p);
        EXPECT_EQ(all.states_evaluated, distinct);
        EXPECT_EQ(all.jobs_pruned, 0);
        const ClosestStabilizerResult pruned = closest_stabilizer_state(target, n, p, quiet());
        EXPECT_GT(pruned.jobs_pruned, 0);
        EXPECT_LT(pruned.states_evaluated, distinct);
        // Pruning changes the counts of work done only.
        EXPECT_EQ(pruned.f_max_per_k, all.f_max_per_k);
        // states_per_k includes the states of cut jobs, so it must agree, while states_evaluated
        // counts only those computed and must drop.
        EXPECT_EQ(pruned.states_per_k, all.states_per_k);
        EXPECT_EQ(pruned.state, all.state);
    }
}

// Cutting against the best of every dimension finds the same maximum and
// witness, ties included; each dimension's entry is then what was found there.
TEST(ClosestStabilizerSearch, TheOverallBarKeepsTheMaximumAndTheWitness) {
    for (const TargetCase& c : target_table()) {
        SCOPED_TRACE(c.name);
        const ClosestStabilizerResult exact = closest_stabilizer_state(c.target, c.n, c.p, quiet());
        // With several threads the order in which jobs finish varies, and with it what can be cut;
        // the answer must still be identical.
        for (const int threads : {1, 3}) {
            ClosestSearchOptions options = quiet();
            options.per_k = false;
            options.threads = threads;
            const ClosestStabilizerResult r = closest_stabilizer_state(c.target, c.n, c.p, options);
            EXPECT_EQ(r.f_max, exact.f_max);
            EXPECT_EQ(r.state, exact.state);
            EXPECT_EQ(r.description.k, exact.description.k);
            EXPECT_EQ(r.description.offset, exact.description.offset);
            EXPECT_EQ(r.states_per_k, exact.states_per_k);
            for (int k = 0; k <= c.n; ++k) {
                EXPECT_LE(r.f_max_per_k[k], exact.f_max_per_k[k]) << "k=" << k;
            }
            // The witness's own dimension must be exact even though the others may fall short,
            // since no other dimension holds a higher fidelity to cut it with.
            EXPECT_EQ(r.f_max_per_k[exact.description.k], exact.f_max);
        }
    }
}

// Ranges cut anywhere, run on any number of threads and with any hints,
// merge to the whole search, witness included.
TEST(ClosestStabilizerRanges, AnyCutMergesToTheWholeSearch) {
    struct Case {
        int n;
        int p;
    };
    std::mt19937_64 rng(77);
    for (const Case& c : {Case{4, 2}, Case{5, 2}, Case{3, 3}}) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
        // T^n has many states of equal fidelity: the tie rule decides.
        const StateVector target =
            c.p == 2 ? testing::t_state_power(c.n)
                     : normalised_random_state(static_cast<std::size_t>(ipow(c.p, c.n)), rng());
        const SearchLayout layout = *search_layout(c.n, c.p, Enumeration::kEachStateOnce);
        const ClosestStabilizerResult whole = closest_stabilizer_state(target, c.n, c.p, quiet());
        // Searching all jobs as one range gives the witness's job and phase index, against which
        // the merged witness is compared below.
        const SearchPartial whole_range =
            closest_stabilizer_state_range(target, c.n, c.p, 0, layout.jobs, quiet());
        ASSERT_TRUE(whole_range.witness.has_value());
        for (int round = 0; round < 3; ++round) {
            // Six sorted cuts make five half-open ranges. The draws include both ends and may
            // coincide, so a range can be empty and must then add nothing.
            std::vector<std::int64_t> cuts = {0, layout.jobs};
            for (int i = 0; i < 4; ++i) {
                cuts.push_back(std::uniform_int_distribution<std::int64_t>(0, layout.jobs)(rng));
            }
            std::sort(cuts.begin(), cuts.end());
            SearchPartial merged = empty_partial(c.n);
            for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
                ClosestSearchOptions options = quiet();
                // The five ranges run on 1, 2, 3, 1 and 2 threads.
                options.threads = 1 + static_cast<int>(i % 3);
                // Round 0 gives no hints. Later hints equal the true maxima, so a state that only
                // reaches its hint must survive the cut, or the merge would lose the witness.
                if (round > 0) {
                    // Hints from the whole search: more pruning, same findings.
                    options.best_per_k = whole.f_max_per_k;
                }
                merge_into(merged, closest_stabilizer_state_range(target, c.n, c.p, cuts[i],
                                                                  cuts[i + 1], options));
            }
            // A gap or an overlap between the ranges would change this sum.
            EXPECT_EQ(merged.jobs, layout.jobs);
            const ClosestStabilizerResult r = closest_result_of(merged);
            EXPECT_EQ(r.f_max_per_k, whole.f_max_per_k);
            EXPECT_EQ(r.states_per_k, whole.states_per_k);
            EXPECT_EQ(r.f_max, whole.f_max);
            ASSERT_TRUE(merged.witness.has_value());
            EXPECT_EQ(merged.witness->job, whole_range.witness->job);
            EXPECT_EQ(merged.witness->phase, whole_range.witness->phase);
            EXPECT_EQ(r.state, whole.state);
            EXPECT_EQ(r.description.basis, whole.description.basis);
            EXPECT_EQ(r.description.cross, whole.description.cross);
        }
    }
}

// The one coset of dimension 10 of 10 qubits has 2^65 phase indices: two jobs
// on either side of index 2^63, whose indices exceed the 64-bit range, are
// searched alike by the tree and by the enumeration, whole or cut, and the
// witness is the state of its indices.
TEST(ClosestStabilizerRanges, PhaseIndicesPast2To63) {
    const int n = 10;
    const StateVector target = testing::t_state_power(n);
    const SearchLayout layout = *search_layout(n, 2, Enumeration::kEachStateOnce);
    // The dimension k=n comes last in the layout, so its jobs are the highest numbered and the
    // final job holds the last phase indices.
    const DimensionLayout& top = layout.dimensions.back();
    ASSERT_EQ(top.phases, StateCount{1} << 65);
    const StateCount half = StateCount{1} << 63;
    // Job middle starts exactly at index 2^63, as states_per_job divides it; job middle - 1 ends
    // just below. Together they cover half - states_per_job up to, but not including, half +
    // states_per_job.
    const std::int64_t middle = top.first_job + static_cast<std::int64_t>(half / top.states_per_job);
    detail::JobCursor cursor(layout);
    cursor.seek(middle);
    EXPECT_EQ(cursor.first_phase(), half);
    cursor.seek(layout.jobs - 1);
    EXPECT_EQ(cursor.first_phase(), top.phases - top.states_per_job);

    ClosestSearchOptions options = quiet();
    options.threads = 2;
    const SearchPartial pruned = closest_stabilizer_state_range(target, n, 2, middle - 1, middle + 1, options);
    // The upper job is searched first and the lower merged into it, so the result must not depend
    // on the order of merging.
    SearchPartial cut = closest_stabilizer_state_range(target, n, 2, middle, middle + 1, options);
    merge_into(cut, closest_stabilizer_state_range(target, n, 2, middle - 1, middle, options));
    // The same options object is reused, so the pruned searches have to come before this line.
    options.prune = false;
    const SearchPartial every = closest_stabilizer_state_range(target, n, 2, middle - 1, middle + 1, options);
    EXPECT_EQ(every.states_evaluated, 2 * top.states_per_job);
    for (const SearchPartial* found : std::initializer_list<const SearchPartial*>{&pruned, &cut, &every}) {
        // The count includes states that pruning skipped, so it is two full jobs for all three
        // searches.
        EXPECT_EQ(found->states_per_k.back(), 2 * top.states_per_job);
        ASSERT_TRUE(found->witness.has_value());
        EXPECT_EQ(found->witness->fidelity, every.witness->fidelity);
        EXPECT_EQ(found->witness->job, every.witness->job);
        EXPECT_TRUE(found->witness->phase == every.witness->phase);
    }
    const Witness& w = *every.witness;
    EXPECT_GE(w.phase, half - top.states_per_job);
    EXPECT_LT(w.phase, half + top.states_per_job);
    // Dividing the index by the job size gives the job within the dimension: index half - 1
    // belongs to middle - 1, and half to middle.
    EXPECT_EQ(w.job, top.first_job + static_cast<std::int64_t>(w.phase / top.states_per_job));
    // This local variable hides the helper of the same name, so the sum is written out.
    // Recomputing it from the stored state ties the reported fidelity to the witness itself.
    Complex overlap = 0.0;
    for (std::size_t x = 0; x < target.size(); ++x) {
        overlap += std::conj(w.state[x]) * target[x];
    }
    EXPECT_NEAR(std::norm(overlap), w.fidelity, 1e-12);
}

TEST(ClosestStabilizerSearch, ArgumentsAreCheckedAsForTheSupersetSearch) {
    const ClosestSearchOptions options = quiet();
    // The inputs isolate one fault each: 16 entries is the right length for n=2, d=4, so only the
    // non-prime d is wrong, and the NaN target has the right length for one qubit.
    EXPECT_THROW(closest_stabilizer_state(StateVector(16), 2, 4, options), std::invalid_argument);
    EXPECT_THROW(closest_stabilizer_state({std::nan(""), 1.0}, 1, 2, options), std::invalid_argument);
    EXPECT_THROW(closest_stabilizer_state(StateVector(3), 1, 2, options), std::invalid_argument);
    const StateVector target = normalised_random_state(4, 1);
    // The range starts validly, but its end lies far beyond the last job of a two-qubit search.
    EXPECT_THROW(closest_stabilizer_state_range(target, 2, 2, 0, 1 << 30, options),
                 std::invalid_argument);
    // Two qubits need three hints, for k = 0, 1 and 2. The first list is too short; the others
    // have the right length but hold a NaN and a negative value.
    for (const std::vector<double>& hints :
         {std::vector<double>{0.5}, std::vector<double>{0.1, std::nan(""), 0.2},
          std::vector<double>{0.1, -0.5, 0.2}}) {
        ClosestSearchOptions with_hints = options;
        with_hints.best_per_k = hints;
        EXPECT_THROW(closest_stabilizer_state_range(target, 2, 2, 0, 1, with_hints),
                     std::invalid_argument);
    }
}

TEST(ClosestStabilizerSearch, ConsoleLinesWhenVerboseOnly) {
    const StateVector target = normalised_random_state(8, 2);
    CerrCapture capture;
    // verbose is left at its default to show that printing is on unless turned off; the thread
    // count is fixed because the first line prints it.
    ClosestSearchOptions options;
    options.threads = 2;
    const ClosestStabilizerResult r = closest_stabilizer_state(target, 3, 2, options);
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    EXPECT_EQ(lines[0], "Closest stabilizer state search (n=3, d=2, threads=2)");
    EXPECT_EQ(lines[1], "  Stabilizer states: 1080 in " +
                            std::to_string(search_layout(3, 2, Enumeration::kEachStateOnce)->jobs) +
                            " jobs");
    // rfind with position 0 tests for a prefix, as the elapsed time that follows varies. The
    // evaluated and pruned counts are taken from the result rather than written as constants.
    EXPECT_EQ(lines[2].rfind("Done. Evaluated " + to_decimal(r.states_evaluated) +
                                 " of 1080 states (" + std::to_string(r.jobs_pruned) +
                                 " jobs pruned) in ",
                             0),
              0u)
        << lines[2];
    CerrCapture silent;
    closest_stabilizer_state(target, 3, 2, quiet());
    EXPECT_EQ(silent.text(), "");
}

TEST(SearchPartial, WitnessTiesGoToTheLowestJobThenPhase) {
    // The leading values are fidelity 0.5, job 3 and phase 7. The cases below change one deciding
    // field at a time: a higher fidelity wins despite a later job, and a lower job wins despite a
    // later phase.
    const Witness a{0.5, 3, 7, {}, {}};
    EXPECT_TRUE(precedes(Witness{0.6, 9, 9, {}, {}}, a));
    EXPECT_TRUE(precedes(Witness{0.5, 2, 9, {}, {}}, a));
    EXPECT_TRUE(precedes(Witness{0.5, 3, 6, {}, {}}, a));
    // The order is strict: a witness does not precede its equal.
    EXPECT_FALSE(precedes(a, a));
    EXPECT_FALSE(precedes(Witness{0.5, 3, 8, {}, {}}, a));
    // Partials for different n have different numbers of dimensions, so merging them must be
    // refused.
    SearchPartial into = empty_partial(1);
    SearchPartial other = empty_partial(2);
    EXPECT_THROW(merge_into(into, other), std::invalid_argument);
}

}  // namespace
}  // namespace velmar
