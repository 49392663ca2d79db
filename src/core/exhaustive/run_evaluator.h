#pragma once

// Run-wise evaluation of the fidelities of one job's phase indices, shared by
// the exhaustive searches and their tests.

#include <cstdint>
#include <vector>

#include "core/exhaustive/fidelity_job.h"
#include "core/exhaustive/simd_kernels.h"
#include "core/exhaustive/zp_transform.h"

namespace velmar::detail {

// Fidelities of whole runs of one job. Owns every buffer it needs, so
// evaluating a run allocates nothing.
class RunEvaluator {
public:
    // The job is read at every evaluation, so its amplitudes may be
    // gathered again for another subspace of the same dimension and
    // enumeration between calls.
    explicit RunEvaluator(const FidelityJob& job);

    // F of the run_length phase indices of the run, run * run_length ...
    // run * run_length + run_length - 1; entry L belongs to index
    // run * run_length + L. Valid until the next call.
    const double* evaluate(std::int64_t run);

    // The largest F of the last run evaluated, as largest() of all its
    // entries gives it.
    double run_largest() const { return largest_; }

    // What run_largest() would give after evaluate(run), without storing
    // the run's F: for the many runs whose largest F matters to no one,
    // which then cost no writes of run_length doubles. Evaluating such a
    // run afterwards gives the same doubles.
    double largest_of(std::int64_t run);

    // Whether a whole run is better first taken by largest_of: when its F
    // are many, storing them costs more than evaluating again the few runs
    // that need them; a short run's F are stored as cheaply as computed,
    // and its job has too few runs for a second evaluation to be rare.
    // Runs evaluated side by side are taken so as well: their largest F
    // come out whole, where their F are stored lane by lane.
    bool largest_first() const { return run_length_ >= kLargestFirstRun || lanes_ > 1; }

    // The largest F of the run's entries lo ... hi - 1, and the run's F when
    // they were stored on the way: a whole run that largest_first() takes is
    // not stored (f is null), so a caller to whom its largest matters calls
    // evaluate(run) for them.
    struct RunTop {
        const double* f;
        double top;
    };
    RunTop largest_in(std::int64_t run, std::int64_t lo, std::int64_t hi);

    static constexpr std::int64_t kLargestFirstRun = 256;

    // Runs are evaluated side by side, as many as the kernels' lanes, for
    // jobs of odd p whose runs, that many at once, stay within this many
    // doubles. Their transform's every pass then works on whole vectors,
    // where one run's first passes pair entries closer than a vector.
    static constexpr std::int64_t kMaxLaneDoubles = 8192;

private:
    // Fills f with the run's F unless f is null; returns their largest.
    double compute(std::int64_t run, double* f);
    // The largest F of the run, from the runs held side by side, which are
    // evaluated (with their F stored when `store`) unless they hold it.
    double compute_lanes(std::int64_t run, bool store);
    void set_quadratic_digits(std::int64_t run);
    void derive_quadratic_terms();
    void build_quadratic_phases();
    // The amplitudes times the conjugate roots of the phases in q_, into
    // re_, im_, for `lanes` runs side by side.
    void twist(std::int64_t lanes);

    const FidelityJob& job_;
    int p_;
    int k_;
    int modulus_;  // T: 4 for p = 2, p otherwise
    std::int64_t points_;      // p^k
    std::int64_t run_length_;  // phase indices per run
    std::int64_t runs_;        // runs of the job
    double norm_;
    const SimdKernels* kernels_;  // the set in use when the evaluator was made
    ZpTransform transform_;
    std::vector<std::int64_t> pow_p_;
    std::vector<double> conj_table_re_;  // conj(e^(2 pi i h / T))
    std::vector<double> conj_table_im_;
    std::vector<int> step_;          // k x p: phase added when t_j goes from v-1 to v
    std::vector<int> cross_;         // k x k: cross coefficient (a, j), a < j, reduced mod T
    // The digits above the linear ones (diagonal, cross, quarter), least
    // significant first, with their bases. Consecutive runs step them like
    // an odometer instead of decoding the run number again.
    std::vector<int> digits_;
    std::vector<int> digit_base_;
    std::int64_t current_run_ = -1;
    std::vector<int> q_;   // quadratic phase of every point and lane, mod T
    std::vector<int> mu_;  // scratch: cross contribution of the lower coordinates
    std::vector<double> re_;
    std::vector<double> im_;
    std::vector<double> fidelity_;  // run_length F per lane
    double largest_ = -1.0;
    // The runs held side by side: the first, the job's generation they were
    // evaluated for, whether their F are stored, and their largest F.
    std::int64_t lanes_;
    std::vector<int> lane_step_;   // step_ and cross_ of every lane, interleaved
    std::vector<int> lane_cross_;
    std::int64_t held_first_ = -1;
    std::uint64_t held_generation_ = 0;
    bool held_stored_ = false;
    std::vector<double> held_top_;
};

}  // namespace velmar::detail
