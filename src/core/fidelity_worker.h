#pragma once

// Internals of the exhaustive fidelity search, shared with its tests and
// benchmark. Nothing here is exported from the module.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/state_vector.h"

namespace velmar::detail {

// The digit groups of a phase index of subspace dimension k, least
// significant first: linear (base p), diagonal (base p, odd p only), cross
// (base p, pairs a < b in row-major upper-triangle order), quarter (base 4,
// p = 2 only).
struct PhaseDigitCounts {
    int linear = 0;
    int diagonal = 0;
    int cross = 0;
    int quarter = 0;
};

PhaseDigitCounts phase_digit_counts(int k, int p);

// One (subspace, offset) job. Built once by the driver and read by all of its
// workers.
//
// A phase index a splits into a run number a / p^k and a linear part
// a mod p^k = l_0 + l_1 p + ... + l_{k-1} p^(k-1). All p^k indices of one run
// share the quadratic part q(t) of the phase, and their overlaps
//   sum_t conj(w^q(t)) psi(x(t)) w^(-l.t)
// (a sign (-1)^(l.t) for p = 2, where the linear term is 2 l.t mod 4) are a
// single Fourier transform over Z_p^k. The target's amplitudes at the
// subspace points are gathered here with point t stored at
// t_0 + t_1 p + ... + t_{k-1} p^(k-1), the layout in which the transform's
// output position is the linear part of the index.
struct FidelityJob {
    int n = 0;
    int p = 0;
    int k = 0;
    PhaseDigitCounts counts;
    std::int64_t run_length = 1;  // p^k
    std::int64_t num_phases = 1;  // Z_k
    std::vector<double> amp_re;   // target at the subspace points, real parts
    std::vector<double> amp_im;   // and imaginary parts
};

// basis: k rows of n entries, row-major; offset: n entries. Entries are
// reduced modulo p. The target must hold p^n amplitudes.
FidelityJob make_fidelity_job(const StateVector& target, int n, int p, int k,
                              const std::vector<int>& basis, const std::vector<int>& offset);

// Fidelities of whole runs of one job. Owns every buffer it needs, so
// evaluating a run allocates nothing.
class RunEvaluator {
public:
    explicit RunEvaluator(const FidelityJob& job);

    // F of the p^k phase indices run * p^k ... run * p^k + p^k - 1; entry L
    // belongs to index run * p^k + L. Valid until the next call.
    const double* evaluate(std::int64_t run);

private:
    void set_quadratic_digits(std::int64_t run);
    void derive_quadratic_terms();
    void build_quadratic_phases();
    void transform();

    const FidelityJob& job_;
    int p_;
    int k_;
    int modulus_;  // T: 4 for p = 2, p otherwise
    std::int64_t run_length_;
    double norm_;
    std::vector<std::int64_t> pow_p_;
    std::vector<double> conj_table_re_;  // conj(e^(2 pi i h / T))
    std::vector<double> conj_table_im_;
    std::vector<double> twiddle_re_;  // e^(-2 pi i j / p), for the generic radix
    std::vector<double> twiddle_im_;
    std::vector<int> step_;          // k x p: phase added when t_j goes from v-1 to v
    std::vector<int> cross_;         // k x k: cross coefficient (a, j), a < j, reduced mod T
    // The digits above the linear ones (diagonal, cross, quarter), least
    // significant first, with their bases. Consecutive runs step them like
    // an odometer instead of decoding the run number again.
    std::vector<int> digits_;
    std::vector<int> digit_base_;
    std::int64_t current_run_ = -1;
    std::vector<int> q_;   // quadratic phase of every point, mod T
    std::vector<int> mu_;  // scratch: cross contribution of the lower coordinates
    std::vector<double> re_;
    std::vector<double> im_;
    std::vector<double> tmp_re_;  // generic radix scratch, p entries
    std::vector<double> tmp_im_;
    std::vector<double> fidelity_;
};

// Raises `value` to f when f is strictly greater (a NaN never replaces
// anything). True when this call made the exchange.
bool raise_atomic_max(std::atomic<double>& value, double f);

// ceil(1/F) as a 32-bit int, the largest 32-bit value when it does not fit.
int ceil_inverse_clamped(double f);

// "  New best F=<f> (k=<k>) => chi>=<ceil(1/f)>\n"
std::string format_new_best_line(double f, int k);

// Evaluates the phase indices [start, end) of the job in index order. Each F
// first raises best_k, then best; a raise of best prints the new-best line
// under the console mutex. The counter grows in steps of 100,000 and by the
// remainder at the end of the range. A range that starts or ends inside a
// run evaluates the whole run and reports only its own indices. A set
// `abandoned` flag ends the range early, after the current run.
void fidelity_worker(const FidelityJob& job, std::int64_t start, std::int64_t end,
                     std::atomic<double>& best, std::atomic<double>& best_k,
                     std::atomic<std::int64_t>& counter, std::mutex& console_mutex,
                     const std::atomic<bool>* abandoned = nullptr);

}  // namespace velmar::detail
