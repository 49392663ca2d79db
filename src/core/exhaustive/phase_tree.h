#pragma once

// Branch and bound over the phase polynomials of one (subspace, offset): how
// the closest-state and top-states searches go through a coset without
// visiting most of its states.
//
// A state's overlap is sum_t conj(w^s(t)) a_t over t in Z_p^k. Fixing the
// coefficients that involve the highest free coordinate t_c (its linear
// term, its diagonal term for odd p or quarter term for p = 2, and its cross
// terms with the coordinates still free, all below it) folds the p^(c+1)
// partial sums b into p^c, and what is left is the same problem one
// coordinate smaller. The highest coordinates go first because their cross
// digits are the most significant of a phase index: a range of a coset's
// jobs is then cut from the tree near its root.
// Whatever the remaining coefficients, the overlap of a state below such a
// node is sum_j u_j b_j with every u_j a power of w, so its modulus is at most
// the largest |sum_j u_j b_j| over free choices of the u_j, which one sweep
// over the arguments of the b_j gives exactly. A node whose bound lies below
// the bar by more than the rounding of both is cut with its subtree.

#include <complex>
#include <cstdint>
#include <vector>

#include "core/exhaustive/fidelity_job.h"

namespace velmar::detail {

// A tree search is called with a visitor, a type of its caller's that it
// takes as a template parameter so that the calls of its hot loops inline:
//   double bar();
//     The fidelity a state must reach to matter; it only grows. Read before
//     every branch.
//   void offer(StateCount phase, double fidelity);
//     A state of the coset whose F, as the tree computes it, is within the
//     tree's margin of the bar or above: its phase index (the digits of
//     PhaseDigitCounts for kEachStateOnce) and that F. The tree's F differs
//     from the run evaluator's in rounding only.
//   bool stopped();
//     Once true, the search returns as soon as it can.

// How far below the bar a bound or an F may lie and still be kept, for a
// coset whose bound (sum |a_t|)^2 / p^k is `root_bound`: it covers the
// rounding of the tree's figures and of the run evaluator's.
inline double tree_margin(double root_bound, double bar) {
    // A relative 1e-11 of the coset's bound: the tree's and the evaluator's
    // figures are sums of at most p^k terms over k levels, each rounded to
    // some 1e-16 of the sum of the moduli below it, which the root bound
    // squares.
    constexpr double kRootMargin = 1e-11;
    constexpr double kBarMargin = 1e-12;
    return kRootMargin * root_bound + kBarMargin * bar;
}

// One branch of a node: its code (which coefficients it fixes) and its bound.
struct TreeBranch {
    double bound = 0.0;
    std::int64_t code = 0;
};

// The tree of one coset of dimension k, with buffers for every depth: one
// per thread, loaded again for every coset it searches.
class PhaseTree {
public:
    // With `real` (p = 2 only) the tree holds the real stabilizer states
    // alone: no quarter terms, so that every phase is a sign. Its margins are
    // those of a root bound `widening` larger than the coset's: with the
    // target's squared norm, every state within tree_margin(norm, bar) of
    // the bar is kept, whatever its coset.
    PhaseTree(int p, int k, bool real = false, double widening = 0.0);

    // Takes the coset's amplitudes from a job gathered for it.
    void load(const FidelityJob& job);

    // No state of the coset has a larger F: (sum |a_t|)^2 / p^k.
    double root_bound() const { return root_bound_; }
    double margin(double bar) const { return tree_margin(root_bound_ + widening_, bar); }

    // The root's branches, largest bound first, cut at `bar` (less the
    // margin). For k = 0 there are none: the coset's one state is searched
    // by search_all.
    std::vector<TreeBranch> root_branches(double bar);

    // Searches every state below the root branch `code` whose phase index
    // lies in [lo, hi); returns how many states it evaluated.
    template <class Visitor>
    std::int64_t search(std::int64_t code, StateCount lo, StateCount hi, Visitor& visitor) {
        step(0, code);
        return descend(1, lo, hi, visitor);
    }
    // The same for every branch of the root, best first.
    template <class Visitor>
    std::int64_t search_all(StateCount lo, StateCount hi, Visitor& visitor);

private:
    using Cplx = std::complex<double>;

    // Fills branches_[m] with the branches of the node at depth m whose bound
    // reaches the bar less the margin, largest first.
    void expand(int m, double bar);
    // The same for p = 2, whose branches pair entries with signs and
    // quarter turns only; `cut` is the bar less the margin.
    void expand_qubits(int m, double cut);
    // The same for odd p, `cut` being the bar less the margin.
    void expand_odd(int m, double cut);
    // The partial sums of depth m + 1 below branch `code` of depth m.
    void fold(int m, std::int64_t code, Cplx* out);
    // The phase index digits that branch `code` of depth m fixes.
    StateCount phase_of(int m, std::int64_t code) const;
    // dot_[t] = sum_j c_j t_j mod p over the coordinates still free below
    // depth m, for the cross choices `crosses` of branch codes.
    void fill_dot(int m, std::int64_t crosses);
    // For odd p, the F bound of the child whose `count` entries have their
    // figures at `at` in expand_odd's tables, and an l1 bound `l1` at least
    // their sum (and no lower than `cut`); any figure below `cut` when the
    // binned bound already lies there.
    double odd_bound(const std::int64_t* at, std::int64_t count, double cut, double l1);
    // The same for p = 2, of partial sums b of moduli |b|.
    double qubit_bound(const Cplx* b, const double* moduli, double l1, std::int64_t count, double cut);
    template <class Visitor>
    std::int64_t descend(int m, StateCount lo, StateCount hi, Visitor& visitor);
    // Whether a phase index in [lo, hi) has the digits fixed above depth m.
    bool reachable(int m, StateCount lo, StateCount hi);
    // Moves to the node of depth m + 1 below branch `code` of depth m: its
    // partial sums and the digits fixed above it.
    void step(int m, std::int64_t code);
    // The states of the last coordinate below the node at depth k - 1 whose
    // F reaches `cut`, into leaves_ (their phase indices and F); returns how
    // many.
    int kept_leaves(double cut);

    int p_;
    int k_;
    int modulus_;     // T: 4 for p = 2, p otherwise
    int quarter_step_;  // 1, or 2 for the real states: the quarter turns u taken
    double scale_;    // 1 / p^k, times the square of the loaded sums' scale
    double widening_;
    double root_bound_ = 0.0;
    std::vector<Cplx> roots_;  // conj(e^(2 pi i h / T)), h < T
    std::vector<std::int64_t> size_;         // p^(k-m) partial sums at depth m
    std::vector<std::vector<Cplx>> sums_;    // the partial sums of the node at each depth
    std::vector<StateCount> phase_;          // the digits fixed above each depth
    std::vector<std::vector<TreeBranch>> branches_;
    std::vector<StateCount> digit_weight_;    // p^i for the phase index digits
    std::vector<int> owner_;  // the coordinate whose branch fixes each digit
    // Scratch of expand and the bounds.
    std::vector<int> dot_;
    std::vector<Cplx> child_;
    std::vector<Cplx> from_;  // each entry's choice before its event in the sweep
    std::vector<Cplx> to_;    // and after it
    std::vector<double> keys_;  // p = 2: its event's key
    std::vector<double> moduli_;  // of child_, for qubit_bound, and of the loaded sums, for load
    std::vector<double> soa_;  // p = 2: the pairs' moduli, their differences and the children's largest l1, of expand_qubits
    // Odd p: expand_odd's p^2 sums of each entry, turned into the sector,
    // their moduli and their bins (-1 for a sum of 0), and where a child's
    // entries lie among them.
    std::vector<Cplx> odd_turned_;
    std::vector<double> odd_moduli_;
    std::vector<signed char> odd_bins_;
    std::vector<std::int64_t> odd_at_;
    // For each depth m, the dots of fill_dot for every cross choice in turn.
    std::vector<std::vector<int>> dots_;
    std::vector<double> odd_l1_;  // the l1 of the p^2 children of a cross choice
    // odd_bound's: e^(-i pi / p), the turns back to the edges of its bins
    // (eighths of the sector of 2 pi / p), and a bin's weight at each cyclic
    // distance from a direction's, the most and the least that its entries
    // give.
    static constexpr int kSectorBins = 8;
    Cplx half_sector_;
    std::vector<Cplx> bin_edges_;
    std::vector<double> bin_weights_;
    std::vector<double> bin_floors_;
    std::vector<std::pair<double, int>> events_;
    std::vector<std::pair<double, int>> sorted_;  // sort_events' scratch
    std::vector<int> bucket_;
    std::vector<std::pair<StateCount, double>> leaves_;  // kept_leaves'
    int leaves_per_node_;  // the states of a node at depth k - 1
};

template <class Visitor>
std::int64_t PhaseTree::descend(int m, StateCount lo, StateCount hi, Visitor& visitor) {
    if (!reachable(m, lo, hi)) {
        return 0;
    }
    if (m == k_ - 1) {
        const double bar = visitor.bar();
        const int kept = kept_leaves(bar - margin(bar));
        for (int i = 0; i < kept; ++i) {
            const auto [phase, fidelity] = leaves_[static_cast<std::size_t>(i)];
            if (phase >= lo && phase < hi) {
                visitor.offer(phase, fidelity);
            }
        }
        return leaves_per_node_;
    }
    expand(m, visitor.bar());
    std::int64_t evaluated = 0;
    // branches_[m] stays as it is while the deeper levels use their own.
    for (const TreeBranch& branch : branches_[m]) {
        const double bar = visitor.bar();
        if (branch.bound < bar - margin(bar) || visitor.stopped()) {
            break;
        }
        step(m, branch.code);
        evaluated += descend(m + 1, lo, hi, visitor);
    }
    return evaluated;
}

template <class Visitor>
std::int64_t PhaseTree::search_all(StateCount lo, StateCount hi, Visitor& visitor) {
    phase_[0] = 0;
    if (k_ == 0) {
        const double f = std::norm(sums_[0][0]) * scale_;
        const double bar = visitor.bar();
        if (f >= bar - margin(bar) && lo <= 0 && 0 < hi) {
            visitor.offer(0, f);
        }
        return 1;
    }
    return descend(0, lo, hi, visitor);
}

}  // namespace velmar::detail
