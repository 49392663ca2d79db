#pragma once

// Numbered jobs of an exhaustive search: from a job number to its subspace
// basis, offset and block of phase indices.

#include <cstdint>
#include <vector>

#include "core/ground/stabilizer_count.h"

namespace velmar::detail {

// Jobs are numbered by subspace dimension k, then pivot set (k-element sets
// of positions in lexicographic order), then filling (the free entries of the
// basis rows as base-p digits, least significant first, row 0 first, each
// row's free positions ascending), then offset (base-p digits on the free
// positions ascending, zero on the pivots), then block of phase indices.
// In reduced row-echelon form (kEachStateOnce) a row's free positions are the
// non-pivot positions right of its pivot; in the superset every non-pivot
// position is free.
class JobCursor {
public:
    explicit JobCursor(const SearchLayout& layout);

    // Moves to job `job` in [0, layout.jobs), rebuilding basis and offset
    // only when they change.
    void seek(std::int64_t job);

    int k() const { return k_; }
    // Number of the (subspace, offset) pair, counted over all dimensions.
    std::int64_t coset() const { return coset_; }
    // First phase index of the job within its (subspace, offset).
    StateCount first_phase() const { return first_phase_; }
    // k rows of n entries, row-major; n entries.
    const std::vector<int>& basis() const { return basis_; }
    const std::vector<int>& offset() const { return offset_; }
    // The basis's number within its dimension, and the offset's among the
    // basis's p^(n-k): its digits on the free positions, the lowest position
    // least significant.
    std::int64_t basis_number() const { return basis_number_; }
    std::int64_t offset_number() const { return offset_number_; }

private:
    // p^(free entries of the basis) for the current pivot set.
    std::int64_t fillings() const;

    const SearchLayout& layout_;
    int k_ = -1;
    std::int64_t coset_ = -1;
    StateCount first_phase_ = 0;
    std::vector<int> pivots_;
    // The dimension of pivots_, its first coset within the dimension and
    // its number of cosets.
    int pivot_k_ = -1;
    std::int64_t pivot_first_ = 0;
    std::int64_t pivot_cosets_ = 0;
    // The job held; while it is below one_job_end_ its dimension's cosets
    // are one job each, its offset being offset_number_ of offsets_.
    std::int64_t job_ = -1;
    std::int64_t one_job_end_ = -1;
    std::int64_t offset_number_ = 0;
    std::int64_t offsets_ = 0;
    // The basis held: its dimension and number within the dimension.
    int basis_k_ = -1;
    std::int64_t basis_number_ = -1;
    std::vector<int> free_positions_;
    std::vector<int> basis_;
    std::vector<int> offset_;
};

}  // namespace velmar::detail
