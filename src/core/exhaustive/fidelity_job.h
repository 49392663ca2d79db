#pragma once

// The per-(subspace, offset) table of the exhaustive searches: the target's
// amplitudes at the points of one affine subspace, in the layout the run-wise
// evaluation reads. Internal to the searches, shared with their tests.

#include <cstdint>
#include <vector>

#include "core/ground/stabilizer_count.h"
#include "core/ground/state_vector.h"

namespace velmar::detail {

// One (subspace, offset) pair of dimension k and its phase indices.
//
// A phase index a splits into a run number a / p^k and a linear part
// a mod p^k = l_0 + l_1 p + ... + l_{k-1} p^(k-1). All p^k indices of one run
// share the quadratic part q(t) of the phase, and their overlaps
//   sum_t conj(w^q(t)) psi(x(t)) w^(-l.t)
// (a sign (-1)^(l.t) for p = 2, where the linear term is 2 l.t mod 4) are a
// single Fourier transform over Z_p^k. The target's amplitudes at the
// subspace points are stored with point t at t_0 + t_1 p + ... +
// t_{k-1} p^(k-1), the layout in which the transform's output position is the
// linear part of the index. When the quarter digits are in the run
// (counts.quarter_in_run), a run of 4^k indices is a transform over Z_4^k
// restricted to the points of {0,1}^k instead (see SimdKernels::quarter_fidelities).
struct FidelityJob {
    int n = 0;
    int p = 0;
    int k = 0;
    PhaseDigitCounts counts;
    std::int64_t points = 1;      // p^k
    std::int64_t run_length = 1;  // phase indices per run
    StateCount num_phases = 1;    // phase indices of the enumeration
    std::vector<double> amp_re;   // target at the subspace points, real parts
    std::vector<double> amp_im;   // and imaginary parts
    // Counts the gatherings, so that an evaluator holding results of runs
    // knows when they belong to amplitudes gathered before.
    std::uint64_t generation = 0;
};

// A job of dimension k with room for its amplitudes, not yet gathered.
FidelityJob empty_fidelity_job(int n, int p, int k, Enumeration enumeration);

// Gathers the target's amplitudes on offset + span(basis) into the job, and
// counts a generation.
// basis: k rows of n entries, row-major; offset: n entries. Entries are
// reduced modulo p. The target must hold p^n amplitudes.
void gather_amplitudes(const StateVector& target, const std::vector<int>& basis,
                       const std::vector<int>& offset, FidelityJob& job);

// The sum of moduli[x] over the points x of offset + span(basis): with the
// target's moduli, what a coset's bound (sum |a|)^2 / p^k is made of,
// without gathering its amplitudes.
double coset_modulus_sum(const std::vector<double>& moduli, int n, int p, int k,
                         const std::vector<int>& basis, const std::vector<int>& offset);

// For p = 2: the sums of moduli[x] over the points of every coset of
// span(basis) (k rows in reduced row-echelon form), indexed by the offset's
// number (its digits on the non-pivot positions, the lowest position least
// significant), in one pass over the 2^n points.
void qubit_offset_sums(const std::vector<double>& moduli, int n, int k, const std::vector<int>& basis,
                       std::vector<double>& sums);

FidelityJob make_fidelity_job(const StateVector& target, int n, int p, int k,
                              const std::vector<int>& basis, const std::vector<int>& offset,
                              Enumeration enumeration = Enumeration::kSuperset);

}  // namespace velmar::detail
