#include "core/exhaustive/fidelity_job.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velmar::detail {

FidelityJob empty_fidelity_job(int n, int p, int k, Enumeration enumeration) {
    FidelityJob job;
    job.n = n;
    job.p = p;
    job.k = k;
    job.counts = phase_digit_counts(k, p, enumeration);
    // The layout that gave n, p and k has checked that every count fits.
    job.points = checked_power<std::int64_t>(p, k).value();
    job.run_length = run_length(job.counts, p);
    job.num_phases = phase_count(job.counts, p).value();
    job.amp_re.resize(static_cast<std::size_t>(job.points));
    job.amp_im.resize(static_cast<std::size_t>(job.points));
    return job;
}

namespace {

// The points t_0 basis_0 + ... + t_{k-1} basis_{k-1} (mod p) of one
// subspace, t_0 fastest (the storage layout), as digits and, for p = 2, as
// indices: a coset's points are then its offset added digit by digit, which
// for p = 2 is an exclusive or of indices.
struct SubspacePoints {
    int n = -1;
    int p = -1;
    int k = -1;
    std::vector<int> basis;
    std::vector<int> digits;              // points x n, odd p
    std::vector<std::int64_t> xor_index;  // p = 2

    bool holds(int n_, int p_, int k_, const std::vector<int>& basis_) const {
        return n == n_ && p == p_ && k == k_ && basis == basis_;
    }

    void build(int n_, int p_, int k_, const std::vector<int>& basis_) {
        n = n_;
        p = p_;
        k = k_;
        basis = basis_;
        const std::int64_t points = checked_power<std::int64_t>(p, k).value();
        std::vector<int> step(basis.size());
        for (std::size_t i = 0; i < basis.size(); ++i) {
            step[i] = ((basis[i] % p) + p) % p;
        }
        if (p == 2) {
            // Qudit c is bit n - 1 - c of an index, and the points with t_i
            // set are those below it plus basis_i: a doubling per row, as the
            // searches build a new subspace's points every few cosets.
            digits.clear();
            xor_index.assign(static_cast<std::size_t>(points), 0);
            for (int i = 0; i < k; ++i) {
                std::int64_t mask = 0;
                for (int c = 0; c < n; ++c) {
                    mask |= step[static_cast<std::size_t>(i) * n + c] != 0 ? std::int64_t{1} << (n - 1 - c) : 0;
                }
                const std::size_t half = std::size_t{1} << i;
                for (std::size_t t = 0; t < half; ++t) {
                    xor_index[half + t] = xor_index[t] ^ mask;
                }
            }
            return;
        }
        digits.assign(static_cast<std::size_t>(points * n), 0);
        xor_index.clear();
        // Stepping t_i (and wrapping t_0 ... t_{i-1} back to 0) adds
        // basis_0 ... basis_i once each, since p basis_r = 0.
        std::vector<int> x(static_cast<std::size_t>(n), 0);
        std::vector<int> t(static_cast<std::size_t>(k), 0);
        for (std::int64_t pos = 0; pos < points; ++pos) {
            for (int c = 0; c < n; ++c) {
                digits[static_cast<std::size_t>(pos * n + c)] = x[c];
            }
            for (int i = 0; i < k; ++i) {
                for (int c = 0; c < n; ++c) {
                    const int moved = x[c] + step[static_cast<std::size_t>(i) * n + c];
                    x[c] = moved >= p ? moved - p : moved;
                }
                if (++t[i] < p) {
                    break;
                }
                t[i] = 0;
            }
        }
    }
};

// Calls visit(pos, index) for the points of offset + span(basis) in the
// storage layout, index being the target's.
template <class Visit>
void for_each_point(int n, int p, int k, const std::vector<int>& basis,
                    const std::vector<int>& offset, std::int64_t points_count, Visit&& visit) {
    // Kept by each thread: the searches go through every offset of a
    // subspace in turn, millions of small cosets, and the points stay.
    thread_local SubspacePoints points;
    if (!points.holds(n, p, k, basis)) {
        points.build(n, p, k, basis);
    }
    thread_local std::vector<int> o;
    o.resize(static_cast<std::size_t>(n));
    std::int64_t offset_index = 0;
    for (int c = 0; c < n; ++c) {
        // For p = 2 the low bit, which is the residue of a negative entry
        // too: no division for each coset's n entries.
        o[c] = p == 2 ? offset[c] & 1 : ((offset[c] % p) + p) % p;
        offset_index = offset_index * p + o[c];
    }
    for (std::size_t pos = 0; pos < static_cast<std::size_t>(points_count); ++pos) {
        std::int64_t index = 0;
        if (p == 2) {
            index = offset_index ^ points.xor_index[pos];
        } else {
            const int* x = points.digits.data() + pos * static_cast<std::size_t>(n);
            for (int c = 0; c < n; ++c) {
                const int digit = o[c] + x[c];
                index = index * p + (digit >= p ? digit - p : digit);
            }
        }
        visit(pos, static_cast<std::size_t>(index));
    }
}

}  // namespace

void gather_amplitudes(const StateVector& target, const std::vector<int>& basis,
                       const std::vector<int>& offset, FidelityJob& job) {
    for_each_point(job.n, job.p, job.k, basis, offset, job.points,
                   [&](std::size_t pos, std::size_t index) {
                       job.amp_re[pos] = target[index].real();
                       job.amp_im[pos] = target[index].imag();
                   });
    ++job.generation;
}

double coset_modulus_sum(const std::vector<double>& moduli, int n, int p, int k,
                         const std::vector<int>& basis, const std::vector<int>& offset) {
    double sum = 0.0;
    const auto points = checked_power<std::int64_t>(p, k).value();
    for_each_point(n, p, k, basis, offset, points,
                   [&](std::size_t, std::size_t index) { sum += moduli[index]; });
    return sum;
}

void qubit_offset_sums(const std::vector<double>& moduli, int n, int k, const std::vector<int>& basis,
                       std::vector<double>& sums) {
    // Qudit c is bit n - 1 - c of an index. With the rows in reduced
    // row-echelon form, the points of a coset are its offset (no pivot bit
    // set) plus each span element, which sets exactly the pivot bits of its
    // rows: every point is reached once, by table lookups and no bit work.
    thread_local std::vector<std::uint64_t> span;
    thread_local std::vector<std::uint64_t> free_bits;
    thread_local std::vector<std::uint64_t> offset_of;
    span.assign(std::size_t{1} << k, 0);
    std::uint64_t pivots = 0;
    for (int r = 0; r < k; ++r) {
        std::uint64_t mask = 0;
        bool pivot = true;
        for (int c = 0; c < n; ++c) {
            if (basis[static_cast<std::size_t>(r) * n + c] % 2 != 0) {
                const std::uint64_t bit = std::uint64_t{1} << (n - 1 - c);
                mask |= bit;
                pivots |= pivot ? bit : 0;
                pivot = false;
            }
        }
        // The span elements with row r as their highest row.
        const std::size_t half = std::size_t{1} << r;
        for (std::size_t t = 0; t < half; ++t) {
            span[half + t] = span[t] ^ mask;
        }
    }
    // An offset's number has its digits on the free positions, the lowest
    // position (the highest bit) least significant, as the job cursor numbers
    // offsets.
    free_bits.clear();
    for (int c = 0; c < n; ++c) {
        const std::uint64_t bit = std::uint64_t{1} << (n - 1 - c);
        if ((pivots & bit) == 0) {
            free_bits.push_back(bit);
        }
    }
    const std::size_t offsets = std::size_t{1} << free_bits.size();
    offset_of.assign(offsets, 0);
    sums.assign(offsets, 0.0);
    for (std::size_t v = 1; v < offsets; ++v) {
        offset_of[v] = offset_of[v & (v - 1)] ^ free_bits[static_cast<std::size_t>(std::countr_zero(v))];
    }
    // Four offsets at a time, each summed in the span's order: four chains
    // of additions side by side rather than one waiting on the last.
    constexpr std::size_t kChains = 4;
    std::size_t v = 0;
    for (; v + kChains <= offsets; v += kChains) {
        double sum[kChains] = {};
        for (const std::uint64_t t : span) {
            for (std::size_t i = 0; i < kChains; ++i) {
                sum[i] += moduli[offset_of[v + i] ^ t];
            }
        }
        std::copy(sum, sum + kChains, sums.begin() + static_cast<std::ptrdiff_t>(v));
    }
    for (; v < offsets; ++v) {
        double sum = 0.0;
        for (const std::uint64_t t : span) {
            sum += moduli[offset_of[v] ^ t];
        }
        sums[v] = sum;
    }
}

FidelityJob make_fidelity_job(const StateVector& target, int n, int p, int k,
                              const std::vector<int>& basis, const std::vector<int>& offset,
                              Enumeration enumeration) {
    FidelityJob job = empty_fidelity_job(n, p, k, enumeration);
    gather_amplitudes(target, basis, offset, job);
    return job;
}

}  // namespace velmar::detail
