#include "core/exhaustive/job_cursor.h"

#include <algorithm>

namespace velmar::detail {

JobCursor::JobCursor(const SearchLayout& layout) : layout_(layout) {}

std::int64_t JobCursor::fillings() const {
    const int n = layout_.n;
    std::int64_t digits = 0;
    for (int r = 0; r < k_; ++r) {
        digits += layout_.enumeration == Enumeration::kSuperset ? n - k_
                                                                : n - k_ - pivots_[r] + r;
    }
    std::int64_t value = 1;
    for (std::int64_t i = 0; i < digits; ++i) {
        value *= layout_.p;
    }
    return value;
}

void JobCursor::seek(std::int64_t job) {
    // The next job of one-job cosets, in the same basis: the offset's digits
    // step like an odometer, without the divisions of a decoding. The
    // searches walk millions of small cosets so.
    if (job == job_ + 1 && job_ < one_job_end_ && offset_number_ + 1 < offsets_) {
        job_ = job;
        ++coset_;
        ++offset_number_;
        const int p = layout_.p;
        for (int c : free_positions_) {
            if (++offset_[c] < p) {
                break;
            }
            offset_[c] = 0;
        }
        return;
    }
    job_ = job;
    std::int64_t cosets_below = 0;
    const DimensionLayout* d = &layout_.dimensions.front();
    for (const DimensionLayout& dim : layout_.dimensions) {
        d = &dim;
        if (job < dim.first_job + dim.jobs) {
            break;
        }
        cosets_below += dim.subspaces * dim.offsets;
    }
    const std::int64_t blocks = d->blocks;
    const std::int64_t within = job - d->first_job;
    first_phase_ = StateCount{within % blocks} * d->states_per_job;
    const std::int64_t coset = cosets_below + within / blocks;
    if (coset == coset_) {
        return;
    }
    coset_ = coset;
    const int n = layout_.n;
    const int p = layout_.p;
    k_ = d->k;

    // The pivot set holding the coset, then its filling and offset. Pivot
    // sets are walked in order from the first, or from the current one when
    // the coset lies at or after it in the same dimension: searches seek
    // forward through a dimension.
    std::int64_t rest = within / blocks;
    if (k_ != pivot_k_ || rest < pivot_first_) {
        pivots_.resize(static_cast<std::size_t>(k_));
        for (int i = 0; i < k_; ++i) {
            pivots_[i] = i;
        }
        pivot_k_ = k_;
        pivot_first_ = 0;
        pivot_cosets_ = fillings() * d->offsets;
    }
    while (rest >= pivot_first_ + pivot_cosets_) {
        pivot_first_ += pivot_cosets_;
        int i = k_ - 1;
        while (pivots_[i] >= n - k_ + i) {
            --i;
        }
        ++pivots_[i];
        for (int j = i + 1; j < k_; ++j) {
            pivots_[j] = pivots_[j - 1] + 1;
        }
        pivot_cosets_ = fillings() * d->offsets;
    }
    rest -= pivot_first_;
    // The basis changes only every d->offsets cosets: the offsets of one
    // basis are consecutive.
    const std::int64_t basis_number = pivot_first_ / d->offsets + rest / d->offsets;
    if (basis_k_ != k_ || basis_number != basis_number_) {
        basis_k_ = k_;
        basis_number_ = basis_number;
        free_positions_.clear();
        for (int c = 0, i = 0; c < n; ++c) {
            if (i < k_ && pivots_[i] == c) {
                ++i;
            } else {
                free_positions_.push_back(c);
            }
        }
        std::int64_t filling = rest / d->offsets;
        basis_.assign(static_cast<std::size_t>(k_) * n, 0);
        for (int r = 0; r < k_; ++r) {
            basis_[static_cast<std::size_t>(r) * n + pivots_[r]] = 1;
            for (int c : free_positions_) {
                if (layout_.enumeration == Enumeration::kSuperset || c > pivots_[r]) {
                    basis_[static_cast<std::size_t>(r) * n + c] = static_cast<int>(filling % p);
                    filling /= p;
                }
            }
        }
    }
    offset_number_ = rest % d->offsets;
    offsets_ = d->offsets;
    one_job_end_ = blocks == 1 ? d->first_job + d->jobs - 1 : -1;
    std::int64_t digits = offset_number_;
    offset_.assign(static_cast<std::size_t>(n), 0);
    for (int c : free_positions_) {
        offset_[c] = static_cast<int>(digits % p);
        digits /= p;
    }
}

}  // namespace velmar::detail
