#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/exhaustive/closest_stabilizer.h"
#include "core/exhaustive/fidelity_job.h"
#include "core/exhaustive/job_cursor.h"
#include "core/exhaustive/phase_tree.h"
#include "core/exhaustive/run_evaluator.h"
#include "core/exhaustive/top_states.h"
#include "search_helpers.h"

namespace velmar {
namespace {

using testing::ipow;
using testing::normalised_random_state;

// Takes every state the tree offers, against a bar that does not move.
class Recorder {
public:
    explicit Recorder(double bar) : bar_(bar) {}
    double bar() { return bar_; }
    void offer(StateCount phase, double fidelity) {
        offered[static_cast<std::int64_t>(phase)].push_back(fidelity);
    }
    bool stopped() { return false; }

    std::map<std::int64_t, std::vector<double>> offered;

private:
    double bar_;
};

// Every F of the job, by the run evaluator, indexed by phase.
std::vector<double> every_fidelity(const detail::FidelityJob& job) {
    detail::RunEvaluator evaluator(job);
    std::vector<double> f(static_cast<std::size_t>(job.num_phases));
    for (std::int64_t run = 0; run * job.run_length < job.num_phases; ++run) {
        const double* values = evaluator.evaluate(run);
        std::copy(values, values + job.run_length, f.begin() + run * job.run_length);
    }
    return f;
}

// Every state of the closest-state enumeration with the run evaluator's F,
// ranked by `precedes`.
std::vector<Witness> every_state_ranked(const StateVector& target, const SearchLayout& layout) {
    std::vector<Witness> ranked;
    detail::JobCursor cursor(layout);
    for (std::int64_t job = 0; job < layout.jobs; ++job) {
        cursor.seek(job);
        const detail::FidelityJob fj = detail::make_fidelity_job(
            target, layout.n, layout.p, cursor.k(), cursor.basis(), cursor.offset(),
            Enumeration::kEachStateOnce);
        const std::vector<double> f = every_fidelity(fj);
        const std::int64_t size = layout.dimensions[cursor.k()].states_per_job;
        for (std::int64_t a = cursor.first_phase(); a < cursor.first_phase() + size; ++a) {
            ranked.push_back({f[static_cast<std::size_t>(a)], job, a, {}, {}});
        }
    }
    std::sort(ranked.begin(), ranked.end(), precedes);
    return ranked;
}

struct CosetCase {
    std::string name;
    int p;
    int k;
    StateVector amplitudes;  // p^k of them
};

std::vector<CosetCase> coset_cases() {
    std::vector<CosetCase> cases;
    for (const auto& [p, k] : {std::pair{2, 1}, std::pair{2, 2}, std::pair{2, 3}, std::pair{3, 1},
                               std::pair{3, 2}, std::pair{5, 2}, std::pair{7, 1}}) {
        const auto size = static_cast<std::size_t>(ipow(p, k));
        const std::string tag = "p=" + std::to_string(p) + " k=" + std::to_string(k);
        cases.push_back({"random " + tag, p, k, normalised_random_state(size, 11 + p + k)});
        // Equal moduli and phases in steps of pi/4: very many ties.
        StateVector even(size);
        for (std::size_t x = 0; x < size; ++x) {
            even[x] = std::polar(1.0, 0.7853981633974483 * static_cast<double>(x % 3));
        }
        cases.push_back({"even " + tag, p, k, even});
        StateVector real = normalised_random_state(size, 3 + p * k);
        for (Complex& a : real) {
            a = Complex(a.real(), 0.0);
        }
        cases.push_back({"real " + tag, p, k, real});
    }
    return cases;
}

detail::FidelityJob coset_job(const CosetCase& c) {
    // The coset is the whole space of k qudits: its amplitudes are the target.
    std::vector<int> basis(static_cast<std::size_t>(c.k * c.k), 0);
    for (int r = 0; r < c.k; ++r) {
        basis[static_cast<std::size_t>(r * c.k + r)] = 1;
    }
    return detail::make_fidelity_job(c.amplitudes, c.k, c.p, c.k, basis,
                                     std::vector<int>(static_cast<std::size_t>(c.k), 0),
                                     Enumeration::kEachStateOnce);
}

// Against every bar that a state of the coset sets, the tree offers every
// state at or above it, each once and with the evaluator's F to rounding:
// no bound of a node lies below a state of its subtree, and no node is cut
// on a tie (the even amplitudes make the largest F a tie of many states).
TEST(PhaseTree, OffersEveryStateThatReachesTheBar) {
    for (const CosetCase& c : coset_cases()) {
        SCOPED_TRACE(c.name);
        const detail::FidelityJob job = coset_job(c);
        const std::vector<double> exact = every_fidelity(job);
        detail::PhaseTree tree(c.p, c.k);
        tree.load(job);
        std::vector<double> bars = exact;
        std::sort(bars.begin(), bars.end());
        bars.erase(std::unique(bars.begin(), bars.end()), bars.end());
        const double top = bars.back();
        EXPECT_LE(top, tree.root_bound() * (1.0 + 1e-12));
        // Every distinct F is a bar for the small cosets; a sample of them
        // for the larger ones.
        const std::size_t stride = std::max<std::size_t>(1, bars.size() / 200);
        for (std::size_t i = 0; i < bars.size(); i += stride) {
            const double bar = bars[i];
            Recorder recorder(bar);
            tree.search_all(0, job.num_phases, recorder);
            for (std::int64_t phase = 0; phase < job.num_phases; ++phase) {
                const auto f = exact[static_cast<std::size_t>(phase)];
                const auto it = recorder.offered.find(phase);
                if (f >= bar) {
                    ASSERT_NE(it, recorder.offered.end()) << "phase " << phase << " F " << f << " bar " << bar;
                }
                if (it != recorder.offered.end()) {
                    ASSERT_EQ(it->second.size(), 1u);
                    EXPECT_NEAR(it->second.front(), f, 1e-12);
                    EXPECT_GE(it->second.front(), bar - tree.margin(bar));
                }
            }
        }
        // A bar above every state cuts everything.
        Recorder above(top * 1.01 + 1e-9);
        tree.search_all(0, job.num_phases, above);
        EXPECT_TRUE(above.offered.empty());
    }
}

// The root's branches, searched one by one, offer what the whole tree does,
// and a range of phase indices gives exactly its own states, the others cut
// before their leaves.
TEST(PhaseTree, BranchesAndRangesCoverTheCoset) {
    for (const auto& [p, k] : {std::pair{3, 2}, std::pair{2, 3}, std::pair{2, 4}}) {
        SCOPED_TRACE("p=" + std::to_string(p) + " k=" + std::to_string(k));
        const CosetCase c{"random", p, k, normalised_random_state(static_cast<std::size_t>(ipow(p, k)), 4)};
        const detail::FidelityJob job = coset_job(c);
        detail::PhaseTree tree(c.p, c.k);
        tree.load(job);
        Recorder whole(0.0);
        EXPECT_EQ(tree.search_all(0, job.num_phases, whole), job.num_phases);
        EXPECT_EQ(static_cast<std::int64_t>(whole.offered.size()), job.num_phases);
        Recorder parts(0.0);
        for (const detail::TreeBranch& branch : tree.root_branches(0.0)) {
            tree.search(branch.code, 0, job.num_phases, parts);
        }
        EXPECT_EQ(parts.offered, whole.offered);
        std::mt19937_64 rng(static_cast<std::uint64_t>(p * 10 + k));
        std::uniform_int_distribution<std::int64_t> index(0, job.num_phases);
        for (int trial = 0; trial < 60; ++trial) {
            std::int64_t lo = index(rng);
            std::int64_t hi = index(rng);
            if (lo > hi) {
                std::swap(lo, hi);
            }
            Recorder range(0.0);
            const std::int64_t evaluated = tree.search_all(lo, hi, range);
            ASSERT_EQ(static_cast<std::int64_t>(range.offered.size()), hi - lo) << lo << " " << hi;
            if (hi > lo) {
                EXPECT_EQ(range.offered.begin()->first, lo);
                EXPECT_EQ(range.offered.rbegin()->first, hi - 1);
            }
            if (hi - lo < job.num_phases / 8) {
                EXPECT_LT(evaluated, job.num_phases / 2);
            }
        }
    }
}

// Whole searches on a table of targets: the tree's closest state, maxima and
// top states are the full enumeration's, bit for bit, whatever the threads.
TEST(PhaseTreeSearches, EqualTheFullEnumeration) {
    struct Case {
        std::string name;
        int n;
        int p;
        StateVector target;
    };
    std::vector<Case> cases;
    std::mt19937_64 rng(3);
    for (const auto& [n, p] : {std::pair{4, 2}, std::pair{3, 3}, std::pair{2, 5}, std::pair{2, 7}}) {
        const auto size = static_cast<std::size_t>(ipow(p, n));
        const std::string tag = " n=" + std::to_string(n) + " p=" + std::to_string(p);
        cases.push_back({"random" + tag, n, p, normalised_random_state(size, 5 + n)});
        StateVector real = normalised_random_state(size, 9 + n);
        for (Complex& a : real) {
            a = Complex(a.real(), 0.0);
        }
        cases.push_back({"real" + tag, n, p, real});
        StateVector basis_state(size);
        basis_state[size / 3] = 1.0;
        cases.push_back({"basis state" + tag, n, p, basis_state});
    }
    cases.push_back({"T^4", 4, 2, testing::t_state_power(4)});
    StateVector w(16);
    for (int i = 0; i < 4; ++i) {
        w[std::size_t{1} << i] = 0.5;
    }
    cases.push_back({"W4", 4, 2, w});
    // |T>^2 (x) (|01> + |10>) / sqrt 2.
    StateVector product(16);
    const StateVector t2 = testing::t_state_power(2);
    for (std::size_t x = 0; x < 16; ++x) {
        const std::size_t low = x & 3;
        product[x] = low == 1 || low == 2 ? t2[x >> 2] / std::sqrt(2.0) : Complex{};
    }
    cases.push_back({"T^2 x W2", 4, 2, product});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClosestSearchOptions full;
        full.verbose = false;
        full.prune = false;
        const ClosestStabilizerResult all = closest_stabilizer_state(c.target, c.n, c.p, full);
        const SearchLayout layout = *search_layout(c.n, c.p, Enumeration::kEachStateOnce);
        const std::vector<Witness> every = every_state_ranked(c.target, layout);
        for (int threads : {1, 3, 8}) {
            ClosestSearchOptions tree = full;
            tree.prune = true;
            tree.threads = threads;
            const ClosestStabilizerResult found = closest_stabilizer_state(c.target, c.n, c.p, tree);
            EXPECT_EQ(found.f_max_per_k, all.f_max_per_k);
            EXPECT_EQ(found.states_per_k, all.states_per_k);
            EXPECT_EQ(found.description.basis, all.description.basis);
            EXPECT_EQ(found.description.offset, all.description.offset);
            EXPECT_EQ(found.state, all.state);
            for (std::int64_t count : {std::int64_t{1}, std::int64_t{5}, std::int64_t{37}}) {
                TopStatesOptions options;
                options.count = count;
                options.threads = threads;
                const TopStatesPartial top =
                    top_stabilizer_states(c.target, c.n, c.p, 0, layout.jobs, options);
                ASSERT_EQ(top.states.size(), static_cast<std::size_t>(count));
                for (std::size_t i = 0; i < top.states.size(); ++i) {
                    EXPECT_EQ(top.states[i].fidelity, every[i].fidelity);
                    EXPECT_EQ(top.states[i].job, every[i].job);
                    EXPECT_EQ(top.states[i].phase, every[i].phase);
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// The real states alone give a real target's f_max (to rounding: a complex
// state can tie with the best real ones), with a real witness, by visiting
// fewer states; the search refuses what the restriction does not hold for.
TEST(PhaseTreeSearches, RealStatesGiveARealTargetsFidelity) {
    std::vector<StateVector> targets;
    for (int n : {3, 4, 5}) {
        StateVector real = normalised_random_state(static_cast<std::size_t>(ipow(2, n)), 20 + n);
        for (Complex& a : real) {
            a = Complex(a.real(), 0.0);
        }
        divide_by_norm(real, state_norm(real));
        targets.push_back(real);
    }
    // cos(pi/8)|0> + sin(pi/8)|1>, the real magic state, to the fourth power.
    StateVector h{Complex(1.0, 0.0)};
    for (int i = 0; i < 4; ++i) {
        StateVector next;
        for (const Complex& a : h) {
            next.push_back(a * 0.9238795325112867);
            next.push_back(a * 0.3826834323650898);
        }
        h = next;
    }
    targets.push_back(h);
    for (const StateVector& target : targets) {
        const int n = std::countr_zero(target.size());
        SCOPED_TRACE("n=" + std::to_string(n));
        ClosestSearchOptions options;
        options.verbose = false;
        options.real_first = false;
        const ClosestStabilizerResult all = closest_stabilizer_state(target, n, 2, options);
        // By default a real target's search goes by the real states first:
        // the same results, and on one thread fewer states evaluated.
        options.real_first = true;
        options.threads = 1;
        const ClosestStabilizerResult first = closest_stabilizer_state(target, n, 2, options);
        EXPECT_EQ(first.f_max_per_k, all.f_max_per_k);
        EXPECT_EQ(first.state, all.state);
        EXPECT_LT(first.states_evaluated, all.states_evaluated);
        options.real_states = true;
        for (int threads : {1, 4}) {
            options.threads = threads;
            const ClosestStabilizerResult real = closest_stabilizer_state(target, n, 2, options);
            EXPECT_NEAR(real.f_max, all.f_max, 1e-12 * all.f_max);
            EXPECT_LE(real.states_evaluated, all.states_evaluated);
            for (int q : real.description.quarter) {
                EXPECT_EQ(q, 0);
            }
            for (const Complex& a : real.state) {
                EXPECT_NEAR(a.imag(), 0.0, 1e-15);
            }
        }
    }
    ClosestSearchOptions options;
    options.verbose = false;
    options.real_states = true;
    StateVector complex_target = targets.front();
    complex_target[1] += Complex(0.0, 1e-9);
    const auto refused = [&](const StateVector& t, int n, int p) {
        try {
            closest_stabilizer_state(t, n, p, options);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(refused(complex_target, 3, 2), "real_states needs a real target.");
    EXPECT_EQ(refused(StateVector(9, Complex(1.0 / 3.0, 0.0)), 2, 3), "real_states needs d = 2.");
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// The qubit pass over the target sums the same moduli as a sum per coset,
// for every basis and offset of the closest-state enumeration, each offset
// at the number the job cursor gives it.
TEST(CosetBounds, OneQubitPassEqualsASumPerCoset) {
    const int n = 5;
    const StateVector target = normalised_random_state(32, 9);
    std::vector<double> moduli;
    for (const Complex& a : target) {
        moduli.push_back(std::abs(a));
    }
    const SearchLayout layout = *search_layout(n, 2, Enumeration::kEachStateOnce);
    detail::JobCursor cursor(layout);
    std::vector<double> sums;
    std::int64_t held = -1;
    int held_k = -1;
    for (std::int64_t job = 0; job < layout.jobs; ++job) {
        cursor.seek(job);
        if (cursor.k() != held_k || cursor.basis_number() != held) {
            detail::qubit_offset_sums(moduli, n, cursor.k(), cursor.basis(), sums);
            held = cursor.basis_number();
            held_k = cursor.k();
            ASSERT_EQ(static_cast<std::int64_t>(sums.size()), layout.dimensions[cursor.k()].offsets);
        }
        // The tree reads a coset's basis and offset numbers off its index.
        const DimensionLayout& d = layout.dimensions[cursor.k()];
        const std::int64_t coset = (job - d.first_job) / (d.phases / d.states_per_job);
        ASSERT_EQ(cursor.basis_number(), coset / d.offsets) << job;
        ASSERT_EQ(cursor.offset_number(), coset % d.offsets) << job;
        const double per_coset =
            detail::coset_modulus_sum(moduli, n, 2, cursor.k(), cursor.basis(), cursor.offset());
        EXPECT_NEAR(sums[static_cast<std::size_t>(cursor.offset_number())], per_coset, 1e-12) << job;
    }
}

}  // namespace
}  // namespace velmar
