/*
 * Ranks the cosets of a range by modulus sum and searches the largest ones ahead of the rest. One
 * pool run fills the sums, the calling thread sorts them, and a second pool run searches the
 * chosen cosets. The caller then reads the sums for its root bounds and the marks to skip cosets
 * already taken.
 */
#include "core/exhaustive/tree_search.h"

#include <algorithm>
#include <vector>

namespace velmar::detail {

void early_cosets(std::int64_t cosets, const std::function<void(std::int64_t, std::int64_t, int, double*)>& sum,
                  std::int64_t first_coset, std::int64_t group, WorkerPool& pool, std::stop_token stop,
                  bool searched_here, const std::function<void(std::int64_t, int)>& search, EarlyCosets& early) {
    if (early.ranked) {
        return;
    }
    std::vector<double>& sums = early.sums;
    sums.assign(static_cast<std::size_t>(cosets), 0.0);
    // Groups are aligned to multiples of `group`, not to first_coset: with first_coset 10, 9
    // cosets and group 4, groups 2 to 4 are covered, and the clamps below trim cosets 8..19 to
    // 10..18.
    const std::int64_t first_group = first_coset / group;
    const std::int64_t groups = (first_coset + cosets - 1) / group - first_group + 1;
    constexpr std::int64_t kGroupsPerTask = 64;
    pool.run(
        (groups + kGroupsPerTask - 1) / kGroupsPerTask,
        [&](std::int64_t index, int slot) {
            const std::int64_t from = std::max(first_coset, (first_group + index * kGroupsPerTask) * group);
            const std::int64_t to =
                std::min(first_coset + cosets, (first_group + (index + 1) * kGroupsPerTask) * group);
            if (from < to) {
                sum(from, to, slot, sums.data());
            }
        },
        stop);
    if (stop.stop_requested()) {  // not every sum was taken
        // Empty sums make tree_search sum each coset itself; a leftover 0.0 would pass for a real
        // bound and cut its coset.
        sums.clear();
        return;
    }
    // 10000 cosets give 50, 1000 give 16.
    const std::int64_t chosen = std::min(cosets, std::max(kEarlyCosets, cosets / kEarlyShare));
    std::vector<std::int64_t> order(static_cast<std::size_t>(cosets));
    for (std::int64_t i = 0; i < cosets; ++i) {
        order[static_cast<std::size_t>(i)] = i;
    }
    // Largest first, ties by coset number, so that the choice is the same
    // on every run.
    std::partial_sort(order.begin(), order.begin() + chosen, order.end(), [&](std::int64_t a, std::int64_t b) {
        const double x = sums[static_cast<std::size_t>(a)];
        const double y = sums[static_cast<std::size_t>(b)];
        return x != y ? x > y : a < b;
    });
    early.ranked = true;
    // Bounds as good as equal (the moduli of |T>^n are) rank nothing: the
    // cosets then keep their order.
    const auto at = [&](std::int64_t i) { return sums[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])]; };
    // `first` stays empty here, so the caller skips no coset.
    if (at(0) <= at(chosen - 1) * (1.0 + kEarlySpread)) {
        return;
    }
    early.first.assign(static_cast<std::size_t>(cosets), 0);
    for (std::int64_t i = 0; i < chosen; ++i) {
        early.first[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = 1;
    }
    pool.run(
        searched_here ? chosen : 0,
        [&](std::int64_t index, int slot) {
            search(first_coset + order[static_cast<std::size_t>(index)], slot);
        },
        stop);
}

}  // namespace velmar::detail
