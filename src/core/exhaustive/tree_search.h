#pragma once

// Runs the branch and bound of phase_tree.h over a range of one dimension's
// jobs on a worker pool: the closest-state and top-states searches' engine.
// The tree's figures decide what is cut and which states are kept for a
// second look; each state kept is evaluated again by the run evaluator, so
// that every fidelity a search reports is the double the full enumeration
// computes, and a tie is decided as it decides it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/exhaustive/fidelity_job.h"
#include "core/exhaustive/job_cursor.h"
#include "core/exhaustive/phase_tree.h"
#include "core/exhaustive/run_evaluator.h"
#include "core/ground/stabilizer_count.h"
#include "core/ground/state_vector.h"
#include "core/runtime/worker_pool.h"

namespace velmar::detail {

// A tree search is called with a sink, a type of its caller's that it takes
// as a template parameter so that the calls of the tree's hot loops inline:
// what it shares between its threads, and where its states go.
//   double bar(int slot);
//     The F a state must reach to matter to the thread `slot`; it only grows.
//   void seen(int slot, double fidelity);
//     A state's F as the tree computes it (within rounding of its own),
//     offered as soon as it is seen so that the bars rise early.
//   void keep(int slot, std::int64_t job, StateCount phase, double fidelity);
//     A state's F as the run evaluator computes it, with its job and phase
//     index, for the states whose tree figure reached the bar less the
//     margin.
//   bool skips_vanishing_cosets() const;
//     Whether a coset on which the target vanishes (every state's F exactly
//     0) may be cut whatever the bar: true where such states can change
//     nothing, false where they may still be kept (a list of the best states
//     is filled with them).

struct TreeWork {
    StateCount states_evaluated = 0;
    std::int64_t jobs_pruned = 0;  // jobs whose whole coset the root bound cut
};

// The early bar of a dimension of many cosets near the largest: the cosets
// of the largest root bounds searched before the others (kFirst), alone
// (kOnly, to raise a bar shared with a larger dimension searched next), or
// skipped as searched already by a kOnly call of the same range (kDone).
// Elsewhere every coset is searched, whatever the choice.
enum class EarlyBar { kFirst, kOnly, kDone };

// The parts of tree_search.

// Contenders are thinned to those still near the bar once there are this
// many: early in a search, before the bar has risen, most states are.
inline constexpr std::size_t kContenderThinning = 4096;

// The early bar's reach: the dimensions n - 1 ... n - kEarlyDimensions (and
// n), and at least this many cosets, or one in kEarlyShare of them.
inline constexpr int kEarlyDimensions = 3;
inline constexpr std::int64_t kEarlyCosets = 16;
inline constexpr std::int64_t kEarlyShare = 200;
inline constexpr double kEarlySpread = 1e-9;

// The early bar's figures for a range of one dimension: the modulus sums of
// its cosets, which then serve their root bounds too, and the cosets it
// marks first. A kOnly call leaves them for the kDone call of the same range,
// which then neither sums nor ranks again.
struct EarlyCosets {
    std::vector<double> sums;  // of the range's cosets in order; empty until summed
    std::vector<char> first;   // empty, or 1 for the cosets searched first
    bool ranked = false;
};

// Unless `early` holds them already: sums the modulus sums of the `cosets`
// cosets from first_coset on (by `sum(from, to, slot, sums)`, in groups of
// `group` aligned cosets, which a call may sum together), then marks those
// of the largest and, when `searched_here`, searches them by
// `search(coset, slot)`, largest first.
void early_cosets(std::int64_t cosets, const std::function<void(std::int64_t, std::int64_t, int, double*)>& sum,
                  std::int64_t first_coset, std::int64_t group, WorkerPool& pool, std::stop_token stop,
                  bool searched_here, const std::function<void(std::int64_t, int)>& search, EarlyCosets& early);

// One thread's coset: its table, tree and evaluator, and the states its
// tree offered that wait for the evaluator.
template <class Sink>
struct TreeThread {
    TreeThread(const SearchLayout& layout, int k, bool real, double widening, int slot,
               Sink& sink, std::stop_token stop)
        : cursor(layout),
          job(empty_fidelity_job(layout.n, layout.p, k, Enumeration::kEachStateOnce)),
          evaluator(job),
          tree(layout.p, k, real, widening),
          slot(slot),
          sink(sink),
          stop(std::move(stop)) {}

    double bar() { return sink.bar(slot); }
    void offer(StateCount phase, double fidelity) {
        contenders.emplace_back(phase, fidelity);
        sink.seen(slot, fidelity);
        if (contenders.size() >= kContenderThinning) {
            thin();
        }
    }
    bool stopped() { return stop.stop_requested(); }

    void thin() {
        const double b = bar();
        const double cut = b - tree.margin(b);
        std::erase_if(contenders, [cut](const auto& c) { return c.second < cut; });
    }

    // Gathers the coset that holds `job_number` unless it is the one loaded.
    void load(std::int64_t coset, std::int64_t job_number, const StateVector& target) {
        if (coset == loaded) {
            return;
        }
        cursor.seek(job_number);
        gather_amplitudes(target, cursor.basis(), cursor.offset(), job);
        tree.load(job);
        loaded = coset;
    }

    // The contenders still near the bar, evaluated again run by run.
    void flush(std::int64_t first_job, std::int64_t states_per_job) {
        thin();
        std::sort(contenders.begin(), contenders.end());
        std::int64_t held = -1;
        const double* f = nullptr;
        for (const auto& [phase, figure] : contenders) {
            const auto run = static_cast<std::int64_t>(phase / job.run_length);
            if (run != held) {
                f = evaluator.evaluate(run);
                held = run;
            }
            sink.keep(slot, first_job + static_cast<std::int64_t>(phase / states_per_job), phase,
                      f[static_cast<std::int64_t>(phase % job.run_length)]);
        }
        contenders.clear();
    }

    JobCursor cursor;
    FidelityJob job;  // the evaluator keeps its address: a thread is never moved
    RunEvaluator evaluator;
    PhaseTree tree;
    std::int64_t loaded = -1;
    int slot;
    Sink& sink;
    std::stop_token stop;
    std::vector<std::pair<StateCount, double>> contenders;
    TreeWork work;
    // For p = 2: the modulus sums of every offset of the basis numbered
    // sums_basis, from one pass over the target.
    std::int64_t sums_basis = -1;
    std::vector<double> offset_sums;
};

// A root branch of a coset searched as one task, with its share of the
// coset's states for the progress count.
struct TreeUnit {
    std::int64_t coset = 0;
    std::int64_t code = 0;
    StateCount share = 0;
};

// Searches the jobs [begin, end) of dimension d (kEachStateOnce) on the
// pool, over the real states only when `real` (p = 2). `counter`, when given, grows by the states covered, for progress
// lines. Once `stop` is requested the search returns as soon as it can.
// `kept`, when given, holds the early bar's figures from a kOnly call to a
// kDone call of the same range.
template <class Sink>
TreeWork tree_search(const StateVector& target, const SearchLayout& layout,
                     const DimensionLayout& d, std::int64_t begin, std::int64_t end, bool real,
                     EarlyBar early_bar, WorkerPool& pool, Sink& sink,
                     SharedStateCount* counter, std::stop_token stop, EarlyCosets* kept = nullptr) {

    TreeWork total;
    const bool near_largest = d.k >= 2 && d.k + kEarlyDimensions >= layout.n;
    if (begin >= end || (early_bar == EarlyBar::kOnly && !near_largest)) {
        return total;
    }
    const std::int64_t blocks = d.blocks;
    const std::int64_t points = checked_power<std::int64_t>(layout.p, d.k).value();
    // A qubit subspace of many offsets has their bounds summed in one pass
    // over the target, cheaper than a sum per coset.
    const bool by_offsets = layout.p == 2 && d.offsets >= 4;
    const std::int64_t first_coset = (begin - d.first_job) / blocks;
    const std::int64_t last_coset = (end - 1 - d.first_job) / blocks + 1;
    // The coset's first job, and the jobs of the range in it.
    const auto coset_start = [&](std::int64_t c) { return d.first_job + c * blocks; };
    const auto jobs_in = [&](std::int64_t c) {
        return std::pair{std::max(begin, coset_start(c)), std::min(end, coset_start(c) + blocks)};
    };
    const auto count = [&](StateCount states) {
        if (counter != nullptr) {
            counter->add(states);
        }
    };

    // The target's moduli, from which a small coset's bound is summed
    // without gathering it: most small cosets are cut whole.
    // A sum of moduli is 0 exactly when every amplitude of the coset is.
    const bool skips_vanishing = d.k > 0 && sink.skips_vanishing_cosets();
    std::vector<double> moduli(target.size());
    double norm = 0.0;
    for (std::size_t x = 0; x < target.size(); ++x) {
        moduli[x] = std::abs(target[x]);
        norm += moduli[x] * moduli[x];
    }
    // The real tree keeps every state within tree_margin(norm, bar) of the
    // bar, whose near ties tell whether a complex state could tie with the
    // best real one (see real_target_search).
    const double widening = real ? norm : 0.0;
    std::vector<std::unique_ptr<TreeThread<Sink>>> threads;
    for (int slot = 0; slot < pool.size(); ++slot) {
        threads.push_back(std::make_unique<TreeThread<Sink>>(layout, d.k, real, widening, slot, sink, stop));
    }
    EarlyCosets unkept;
    EarlyCosets& early = kept != nullptr ? *kept : unkept;
    // Runs the tree of coset c, or of its root branch `code`, and hands its
    // contenders to the evaluator.
    const auto search = [&](TreeThread<Sink>& t, std::int64_t c, const std::int64_t* code) {
        const auto [j0, j1] = jobs_in(c);
        if (code == nullptr) {
            double sum = 0.0;
            if (!early.sums.empty()) {
                sum = early.sums[static_cast<std::size_t>(c - first_coset)];
            } else if (by_offsets) {
                // The offsets of a basis are consecutive cosets: the cursor
                // is needed only for a new basis, and most cosets, cut here,
                // never move it.
                const std::int64_t basis = c / d.offsets;
                if (t.sums_basis != basis) {
                    t.cursor.seek(j0);
                    qubit_offset_sums(moduli, layout.n, d.k, t.cursor.basis(), t.offset_sums);
                    t.sums_basis = basis;
                }
                sum = t.offset_sums[static_cast<std::size_t>(c % d.offsets)];
            } else {
                t.cursor.seek(j0);
                sum = coset_modulus_sum(moduli, layout.n, layout.p, d.k, t.cursor.basis(), t.cursor.offset());
            }
            const double bound = sum * sum / static_cast<double>(points);
            const double bar = t.bar();
            if (bound < bar - tree_margin(bound + widening, bar) || (sum == 0.0 && skips_vanishing)) {
                t.work.jobs_pruned += j1 - j0;
                return;
            }
        }
        t.load(c, j0, target);
        const StateCount lo = StateCount{j0 - coset_start(c)} * d.states_per_job;
        const StateCount hi = StateCount{j1 - coset_start(c)} * d.states_per_job;
        if (code == nullptr) {
            t.work.states_evaluated += t.tree.search_all(lo, hi, t);
        } else {
            t.work.states_evaluated += t.tree.search(*code, lo, hi, t);
        }
        t.flush(coset_start(c), d.states_per_job);
    };

    // Few cosets (the largest dimensions) are cut into their root branches,
    // best first, so that every thread has work and the best states come
    // early; many are searched one coset a task.
    const std::int64_t cosets = last_coset - first_coset;
    const bool has_early = near_largest && cosets >= 4 * kEarlyCosets;
    if (d.k >= 2 && cosets < 4 * static_cast<std::int64_t>(pool.size())) {
        if (early_bar == EarlyBar::kOnly) {
            return total;
        }
        std::vector<TreeUnit> units;
        TreeThread<Sink>& t = *threads.front();
        for (std::int64_t c = first_coset; c < last_coset && !stop.stop_requested(); ++c) {
            const auto [j0, j1] = jobs_in(c);
            t.cursor.seek(j0);
            const bool vanishing =
                skips_vanishing &&
                coset_modulus_sum(moduli, layout.n, layout.p, d.k, t.cursor.basis(), t.cursor.offset()) == 0.0;
            t.load(c, j0, target);
            const double bar = t.bar();
            const std::vector<TreeBranch> branches =
                vanishing ? std::vector<TreeBranch>{} : t.tree.root_branches(bar);
            const StateCount states = StateCount{j1 - j0} * d.states_per_job;
            if (branches.empty()) {
                t.work.jobs_pruned += j1 - j0;
                count(states);
                continue;
            }
            const auto n = static_cast<std::int64_t>(branches.size());
            for (std::int64_t i = 0; i < n; ++i) {
                units.push_back({c, branches[i].code, states / n + (i == 0 ? states % n : 0)});
            }
        }
        pool.run(
            std::ssize(units),
            [&](std::int64_t index, int slot) {
                const TreeUnit& unit = units[static_cast<std::size_t>(index)];
                search(*threads[slot], unit.coset, &unit.code);
                count(unit.share);
            },
            stop);
    } else {
        const auto states_of = [&](std::int64_t c) {
            const auto [j0, j1] = jobs_in(c);
            return StateCount{j1 - j0} * d.states_per_job;
        };
        // The early bar: in the largest dimensions, where most of the work
        // lies and a coset's tree is costly, the cosets of the largest root
        // bounds hold the dimension's best far more often than the rest, so
        // their trees go first and the others meet a bar near the final one.
        if (has_early) {
            early_cosets(cosets, [&](std::int64_t from, std::int64_t to, int slot, double* sums) {
                TreeThread<Sink>& t = *threads[slot];
                for (std::int64_t c = from; c < to;) {
                    t.cursor.seek(jobs_in(c).first);
                    if (!by_offsets) {
                        sums[c - first_coset] = coset_modulus_sum(moduli, layout.n, layout.p, d.k,
                                                                  t.cursor.basis(), t.cursor.offset());
                        ++c;
                        continue;
                    }
                    // One pass for the offsets of the basis in [from, to).
                    qubit_offset_sums(moduli, layout.n, d.k, t.cursor.basis(), t.offset_sums);
                    t.sums_basis = c / d.offsets;
                    for (const std::int64_t end = std::min(to, (c / d.offsets + 1) * d.offsets); c < end; ++c) {
                        sums[c - first_coset] = t.offset_sums[static_cast<std::size_t>(c % d.offsets)];
                    }
                }
            }, first_coset, by_offsets ? d.offsets : 1, pool, stop, early_bar != EarlyBar::kDone,
            [&](std::int64_t c, int slot) {
                search(*threads[slot], c, nullptr);
                count(states_of(c));
            }, early);
        }
        // Small cosets go in batches, which spares the pool a hand-out per
        // coset while leaving every thread many batches.
        const std::int64_t batch =
            std::clamp<std::int64_t>(cosets / (16 * static_cast<std::int64_t>(pool.size())), 1, 256);
        // The batches go through every coset but those the early bar took.
        const std::int64_t cosets_done = early_bar == EarlyBar::kOnly ? 0 : cosets;
        pool.run(
            (cosets_done + batch - 1) / batch,
            [&](std::int64_t index, int slot) {
                const std::int64_t from = first_coset + index * batch;
                const std::int64_t to = std::min(last_coset, from + batch);
                StateCount states = 0;
                for (std::int64_t c = from; c < to && !stop.stop_requested(); ++c) {
                    if (!early.first.empty() && early.first[static_cast<std::size_t>(c - first_coset)] != 0) {
                        continue;
                    }
                    search(*threads[slot], c, nullptr);
                    states += states_of(c);
                }
                count(states);
            },
            stop);
    }
    for (const auto& t : threads) {
        total.states_evaluated += t->work.states_evaluated;
        total.jobs_pruned += t->work.jobs_pruned;
    }
    return total;
}


}  // namespace velmar::detail
