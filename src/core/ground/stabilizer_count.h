#pragma once

// How the exhaustive searches lay out their work: which stabilizer states
// they visit, how many there are per subspace dimension, and how those states
// are cut into jobs.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/ground/api.h"
#include "core/ground/checked_power.h"
#include "core/ground/state_count.h"

namespace velmar {

// Which stabilizer states an exhaustive search visits.
enum class Enumeration {
    // Every (pivot set, filling, offset, phase digits): a subspace once for
    // each pivot set through which it can be written, entries left of a pivot
    // free, and for p = 2 quarter digits in base 4, so that each phase
    // polynomial is met 2^k times. max_stabilizer_fidelity's enumeration.
    kSuperset,
    // Each stabilizer state once up to global phase: reduced row-echelon
    // bases, offsets zero on the pivot positions, and for p = 2 quarter
    // digits in base 2 (with the linear digit they give the four values of
    // w + 2l mod 4 once each).
    kEachStateOnce,
};

// The digit groups of a phase index of subspace dimension k, least
// significant first: linear (base p), diagonal (base p, odd p only), cross
// (base p, pairs a < b in row-major upper-triangle order), quarter
// (base `quarter_base`, p = 2 only). With `quarter_in_run` (kEachStateOnce,
// p = 2) the quarter digits come right after the linear ones instead, and
// one run of the evaluation covers both groups.
struct PhaseDigitCounts {
    int linear = 0;
    int diagonal = 0;
    int cross = 0;
    int quarter = 0;
    int quarter_base = 1;
    bool quarter_in_run = false;
};

PhaseDigitCounts phase_digit_counts(int k, int p, Enumeration enumeration);

// Phase indices of one run: p^linear, times quarter_base^quarter when the
// quarter digits are in the run. Requires a dimension of a valid layout.
std::int64_t run_length(const PhaseDigitCounts& counts, int p);

// Phase indices of one (subspace, offset): p^(linear + diagonal + cross)
// times quarter_base^quarter; empty beyond the StateCount range.
std::optional<StateCount> phase_count(const PhaseDigitCounts& counts, int p);

// Jobs of one subspace dimension k. A job is a block of consecutive phase
// indices of one (subspace, offset) pair, so that no job holds more than
// about a million states and a search can be cut finely: a superset search's
// full dimension, a third of its states at six qubits, is one pair.
// Every job of a dimension holds the same number of states. Counts of states
// and phase indices take 128 bits; jobs, the states of one job and the runs
// of one (subspace, offset) fit in 64.
struct DimensionLayout {
    int k = 0;
    std::int64_t subspaces = 0;        // bases visited
    std::int64_t offsets = 0;          // offsets per basis, p^(n-k)
    StateCount phases = 0;             // phase indices per (subspace, offset)
    std::int64_t states_per_job = 0;   // divides `phases`
    std::int64_t blocks = 0;           // jobs per (subspace, offset): phases / states_per_job
    std::int64_t jobs = 0;             // subspaces * offsets * blocks
    std::int64_t first_job = 0;        // jobs are numbered by k, then basis, offset, block
    StateCount states = 0;             // jobs * states_per_job
};

struct SearchLayout {
    int n = 0;
    int p = 0;
    Enumeration enumeration = Enumeration::kSuperset;
    std::vector<DimensionLayout> dimensions;  // k = 0 ... n
    std::int64_t jobs = 0;
    StateCount states = 0;
};

// Empty when n < 0, p < 2, a count does not fit in a StateCount, or a number
// of jobs, of the states of a job or of the runs of a (subspace, offset) does
// not fit in a signed 64-bit integer.
VELMAR_API std::optional<SearchLayout> search_layout(int n, int p, Enumeration enumeration);

// Number of states max_stabilizer_fidelity visits for n qudits of dimension
// p: the sum over k of C(n,k) p^(k(n-k)) p^(n-k) Z_k. Empty when n < 0,
// p < 2 or the layout of that enumeration is empty (see search_layout).
VELMAR_API std::optional<StateCount> count_stabilizer_states(int n, int p);

// Number of stabilizer states up to global phase, p^n prod_{k=1..n} (p^k + 1)
// for prime p, as the sum over k of [n choose k]_p p^(n-k) p^(k(k+3)/2);
// empty as above.
VELMAR_API std::optional<StateCount> count_distinct_stabilizer_states(int n, int p);

}  // namespace velmar
