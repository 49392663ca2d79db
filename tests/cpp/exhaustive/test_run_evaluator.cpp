#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/exhaustive/fidelity_job.h"
#include "core/exhaustive/phase_tree.h"
#include "core/exhaustive/run_evaluator.h"
#include "fidelity_oracle.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using testing::ipow;
using testing::normalised_random_state;
using testing::random_job;
using testing::RandomJob;

constexpr Enumeration kBoth[] = {Enumeration::kSuperset, Enumeration::kEachStateOnce};


TEST(RunEvaluator, EveryIndexMatchesTheDirectSum) {
    struct Case {
        int n;
        int p;
    };
    std::mt19937_64 rng(2024);
    for (const Enumeration e : kBoth) {
        for (const Case& c : {Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{4, 2}, Case{1, 3},
                              Case{2, 3}, Case{3, 3}, Case{1, 5}, Case{2, 5}, Case{1, 7}}) {
            if (e == Enumeration::kEachStateOnce && c.p != 2) {
                continue;  // the same phase indices as the superset's for odd p
            }
            const StateVector target =
                normalised_random_state(static_cast<std::size_t>(ipow(c.p, c.n)), rng());
            for (int k = 0; k <= c.n; ++k) {
                for (int repeat = 0; repeat < 2; ++repeat) {
                    const RandomJob rj = random_job(c.n, c.p, k, rng);
                    const detail::FidelityJob job =
                        detail::make_fidelity_job(target, c.n, c.p, k, rj.basis, rj.offset, e);
                    ASSERT_EQ(job.points, ipow(c.p, k));
                    detail::RunEvaluator evaluator(job);
                    testing::DirectEvaluator direct(target, c.n, c.p, k, rj.basis, rj.offset,
                                                    e == Enumeration::kEachStateOnce);
                    const std::int64_t runs = job.num_phases / job.run_length;
                    ASSERT_EQ(runs * job.run_length, job.num_phases);
                    double worst = 0.0;
                    std::int64_t worst_index = -1;
                    for (std::int64_t run = 0; run < runs; ++run) {
                        const double* f = evaluator.evaluate(run);
                        for (std::int64_t l = 0; l < job.run_length; ++l) {
                            const std::int64_t a = run * job.run_length + l;
                            const double err = std::abs(f[l] - direct(a));
                            if (!(err <= worst)) {
                                worst = err;
                                worst_index = a;
                            }
                        }
                    }
                    EXPECT_LE(worst, 1e-12) << "n=" << c.n << " p=" << c.p << " k=" << k
                                            << " each state once " << (e == Enumeration::kEachStateOnce) << " index "
                                            << worst_index;
                }
            }
        }
    }
}

// Runs evaluated out of order give the same values: nothing of one run
// leaks into the next, also when the job's amplitudes are gathered again for
// another subspace under the same evaluator.
TEST(RunEvaluator, RunsAreIndependentOfEvaluationOrderAndOfThePreviousSubspace) {
    std::mt19937_64 rng(99);
    for (int p : {2, 3, 5}) {
        const int n = 2;
        const int k = 2;
        const StateVector target = normalised_random_state(static_cast<std::size_t>(ipow(p, n)), rng());
        const RandomJob first = random_job(n, p, k, rng);
        const RandomJob second = random_job(n, p, k, rng);
        detail::FidelityJob job = detail::make_fidelity_job(target, n, p, k, first.basis, first.offset);
        detail::RunEvaluator evaluator(job);
        const std::int64_t runs = job.num_phases / job.run_length;
        for (const RandomJob* rj : {&first, &second}) {
            detail::gather_amplitudes(target, rj->basis, rj->offset, job);
            // Jumps, and steps from a run reached by a jump; the last run
            // is the next subspace's first, so that nothing held of it
            // outlives a new gathering.
            for (std::int64_t run : {runs - 1, std::int64_t{0}, runs / 2, runs / 2 + 1,
                                     runs / 2 + 2, std::int64_t{1}, std::int64_t{2}, runs - 1}) {
                const double* f = evaluator.evaluate(run);
                for (std::int64_t l = 0; l < job.run_length; ++l) {
                    const std::int64_t a = run * job.run_length + l;
                    EXPECT_NEAR(f[l],
                                testing::direct_fidelity(target, n, p, k, rj->basis, rj->offset, a),
                                1e-12)
                        << "p=" << p << " index " << a;
                }
            }
        }
    }
}

// largest_of gives the evaluated run's largest F to the bit, and writes
// nothing that a later evaluation of another run would see: interleaved
// with evaluations, every run still gives the values of a fresh evaluator.
// Qubit jobs of both enumerations (runs through the quarter transform and
// through the Walsh-Hadamard one), qutrits and p = 5.
TEST(RunEvaluator, LargestOfIsTheEvaluatedRunsLargest) {
    struct Case {
        int n;
        int p;
        int k;
        Enumeration enumeration;
    };
    std::mt19937_64 rng(404);
    for (const Case& c : {Case{3, 2, 3, Enumeration::kEachStateOnce}, Case{4, 2, 4, Enumeration::kEachStateOnce},
                          Case{3, 2, 2, Enumeration::kSuperset}, Case{3, 3, 2, Enumeration::kSuperset},
                          Case{2, 5, 2, Enumeration::kSuperset}}) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) + " k=" + std::to_string(c.k));
        const StateVector target = normalised_random_state(static_cast<std::size_t>(ipow(c.p, c.n)), rng());
        const RandomJob rj = random_job(c.n, c.p, c.k, rng);
        const detail::FidelityJob job =
            detail::make_fidelity_job(target, c.n, c.p, c.k, rj.basis, rj.offset, c.enumeration);
        const std::int64_t runs = job.num_phases / job.run_length;
        detail::RunEvaluator reference(job);
        detail::RunEvaluator evaluator(job);
        for (std::int64_t run = 0; run < runs; ++run) {
            const double* expected = reference.evaluate(run);
            const std::vector<double> expect(expected, expected + job.run_length);
            const double expect_top = reference.run_largest();
            // The next run's largest first, so that this run's evaluation
            // follows a run whose F were never stored.
            evaluator.largest_of((run + 1) % runs);
            const double top = evaluator.largest_of(run);
            const double* f = evaluator.evaluate(run);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(top), std::bit_cast<std::uint64_t>(expect_top))
                << "run " << run << ": " << top << " against " << expect_top;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(evaluator.run_largest()),
                      std::bit_cast<std::uint64_t>(expect_top));
            for (std::int64_t l = 0; l < job.run_length; ++l) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(f[l]), std::bit_cast<std::uint64_t>(expect[l]))
                    << "run " << run << " entry " << l;
            }
        }
    }
}

// The same for qubit runs whose values leave the normal range of doubles,
// where the largest F of an even dimension is not the largest |y|^2 scaled:
// amplitudes far below and far above 1, and a mix of tiny and plain ones.
TEST(RunEvaluator, LargestOfHoldsOutsideTheNormalRange) {
    std::mt19937_64 rng(405);
    for (const int k : {2, 3, 4}) {
        for (const double scale : {0x1p-520, 0x1p-600, 0x1p460, 1.0}) {
            SCOPED_TRACE("k=" + std::to_string(k) + " scale " + std::to_string(std::log2(scale)));
            const int n = k;
            const StateVector target = normalised_random_state(static_cast<std::size_t>(ipow(2, n)), rng());
            const RandomJob rj = random_job(n, 2, k, rng);
            detail::FidelityJob job =
                detail::make_fidelity_job(target, n, 2, k, rj.basis, rj.offset, Enumeration::kEachStateOnce);
            for (std::size_t i = 0; i < job.amp_re.size(); ++i) {
                // Scale 1: every other amplitude tiny, the rest plain.
                const double s = scale == 1.0 && i % 2 == 1 ? 0x1p-560 : scale;
                job.amp_re[i] *= s;
                job.amp_im[i] *= s;
            }
            detail::RunEvaluator reference(job);
            detail::RunEvaluator evaluator(job);
            for (std::int64_t run = 0; run < job.num_phases / job.run_length; ++run) {
                reference.evaluate(run);
                const double top = evaluator.largest_of(run);
                ASSERT_EQ(std::bit_cast<std::uint64_t>(top), std::bit_cast<std::uint64_t>(reference.run_largest()))
                    << "run " << run << ": " << top << " against " << reference.run_largest();
            }
        }
    }
}

// The phase tree's bound of a whole coset.
double root_bound(const detail::FidelityJob& job) {
    detail::PhaseTree tree(job.p, job.k);
    tree.load(job);
    return tree.root_bound();
}

// The coset's bound holds for every phase of a job and is reached by the
// phases that match the target's own phases, which a target with
// equal-modulus amplitudes on the subspace and a stabilizer phase pattern has.
TEST(PhaseTree, RootBoundHoldsForEveryPhaseAndIsReachedByStabilizerPhases) {
    std::mt19937_64 rng(17);
    for (int p : {2, 3, 5}) {
        const int n = 2;
        for (int k = 0; k <= n; ++k) {
            const StateVector target = normalised_random_state(static_cast<std::size_t>(ipow(p, n)), rng());
            const RandomJob rj = random_job(n, p, k, rng);
            const detail::FidelityJob job = detail::make_fidelity_job(
                target, n, p, k, rj.basis, rj.offset, Enumeration::kEachStateOnce);
            detail::RunEvaluator evaluator(job);
            const double bound = root_bound(job);
            for (std::int64_t run = 0; run * job.run_length < job.num_phases; ++run) {
                const double* f = evaluator.evaluate(run);
                for (std::int64_t l = 0; l < job.run_length; ++l) {
                    EXPECT_LE(f[l], bound * (1 + 1e-12)) << "p=" << p << " k=" << k;
                }
            }
        }
    }
    // |+>|0> on the subspace {00, 10}: the bound 1 is attained.
    const StateVector plus_zero = {Complex(std::sqrt(0.5), 0), 0, Complex(std::sqrt(0.5), 0), 0};
    const detail::FidelityJob job =
        detail::make_fidelity_job(plus_zero, 2, 2, 1, {1, 0}, {0, 0}, Enumeration::kEachStateOnce);
    EXPECT_NEAR(root_bound(job), 1.0, 1e-15);
}

}  // namespace
}  // namespace velmar
