/*
 * Finds by full enumeration the largest |<phi|target>|^2 over stabilizer states, overall and for
 * each subspace dimension k. The driver walks every k, pivot set, basis filling and offset,
 * gathers the target's amplitudes on that coset into a job, and splits the job's phase indices
 * among threads. Each worker takes runs of p^k consecutive indices, which share their quadratic
 * digits, and gets all fidelities of a run from one transform. The threads share the atomic
 * maxima, the state counter, the console mutex and the flag that abandons the search. Arguments
 * are checked first, because the powers and counts are used unchecked afterwards.
 */
#include "core/fidelity_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/fidelity_worker.h"
#include "core/progress_reporter.h"

namespace velmar {
namespace {

// A worker adds to the shared counter only once it holds this many states, so threads seldom
// contend for it; what is left over is added when its range ends.
constexpr std::int64_t kCounterBatch = 100000;
// Searches of at most this many states run without a progress thread.
constexpr std::int64_t kReporterThreshold = 1000000;

// False on overflow, and `out` must then be discarded. The factors are taken by value, so a caller
// may pass one of them as `out` to multiply in place.
bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// base^exponent for base >= 2, empty beyond the signed 64-bit range.
std::optional<std::int64_t> checked_pow(std::int64_t base, std::int64_t exponent) {
    const auto value = checked_power(static_cast<std::uint64_t>(base), exponent,
                                     std::numeric_limits<std::int64_t>::max());
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

// The first `count` powers of conj(e^(2 pi i / modulus)), as real and
// imaginary parts.
void conjugate_roots(int count, int modulus, std::vector<double>& re, std::vector<double>& im) {
    re.resize(static_cast<std::size_t>(count));
    im.resize(static_cast<std::size_t>(count));
    for (int j = 0; j < count; ++j) {
        // For modulus 4 and j = 1 the angle is pi/2 and the entry is about (0, -1), the conjugate
        // of i.
        const double theta = (j * kTwoPi) / modulus;
        re[j] = std::cos(theta);
        im[j] = -std::sin(theta);
    }
}

// Z_k: p^(linear + diagonal + cross) * 4^quarter, empty on overflow.
std::optional<std::int64_t> checked_phase_count(std::int64_t k, std::int64_t p) {
    // Must count the same digits as phase_digit_counts. For k = 2 and p = 3 that is 2 linear, 2
    // diagonal and 1 cross digit, so 3^5 = 243; for p = 2 it is 2^3 * 4^2 = 128.
    const std::int64_t base_p_digits = k + (p > 2 ? k : 0) + k * (k - 1) / 2;
    const std::int64_t quarter_digits = p == 2 ? k : 0;
    const auto a = checked_pow(p, base_p_digits);
    const auto b = checked_pow(4, quarter_digits);
    std::int64_t z = 0;
    if (!a || !b || !checked_mul(*a, *b, z)) {
        return std::nullopt;
    }
    return z;
}

// Joins every started thread when the scope ends, also while an exception
// (for instance std::system_error from a thread that could not start)
// leaves it.
class JoinAll {
public:
    explicit JoinAll(std::vector<std::thread>& threads) : threads_(threads) {}
    JoinAll(const JoinAll&) = delete;
    JoinAll& operator=(const JoinAll&) = delete;
    ~JoinAll() {
        for (std::thread& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    std::vector<std::thread>& threads_;
};

// Sets the done flag and joins the reporter, on the normal path through
// finish() and on any error path through the destructor.
class ReporterStop {
public:
    ReporterStop(std::atomic<bool>& done, std::thread& reporter) : done_(done), reporter_(reporter) {}
    ReporterStop(const ReporterStop&) = delete;
    ReporterStop& operator=(const ReporterStop&) = delete;
    ~ReporterStop() { finish(); }
    // Can run twice, from collect_result and again from the destructor: the second call finds
    // nothing left to join. The flag is set before the join so that the reporter can see it and
    // end.
    void finish() {
        done_.store(true);
        if (reporter_.joinable()) {
            reporter_.join();
        }
    }

private:
    std::atomic<bool>& done_;
    std::thread& reporter_;
};

}  // namespace

// Counts the entries the search visits, so a state reached by several digit choices counts each
// time. For n = 1 and p = 2, k = 0 gives 2 offsets of one phase and k = 1 gives one basis of 8
// phases, 10 in all.
std::optional<std::int64_t> count_stabilizer_states(int n, int p) {
    if (n < 0 || p < 2) {
        return std::nullopt;
    }
    std::int64_t total = 0;
    for (std::int64_t k = 0; k <= n; ++k) {
        // C(n, k), every division exact.
        std::int64_t binomial = 1;
        for (std::int64_t i = 1; i <= k; ++i) {
            // After step i the value is C(n, i): 4, 6, 4, 1 for n = 4. Multiplying before dividing
            // keeps the division exact, and an overflow of that intermediate product already means
            // no count.
            if (!checked_mul(binomial, n + 1 - i, binomial)) {
                return std::nullopt;
            }
            binomial /= i;
        }
        const auto fillings = checked_pow(p, k * (n - k));
        const auto offsets = checked_pow(p, n - k);
        const auto phases = checked_phase_count(k, p);
        // One term for each k: pivot sets times fillings times offsets times phases, the same four
        // nested choices the driver and its jobs go through. A change to the enumeration has to be
        // made here as well.
        std::int64_t term = binomial;
        if (!fillings || !offsets || !phases || !checked_mul(term, *fillings, term) ||
            !checked_mul(term, *offsets, term) || !checked_mul(term, *phases, term) ||
            __builtin_add_overflow(total, term, &total)) {
            return std::nullopt;
        }
    }
    return total;
}

// The order matters, since checked_pow needs a base of at least 2. Passing every check also
// guarantees that p^n, each phase count and the total fit in 64 signed bits, which the driver and
// make_fidelity_job rely on when they multiply unchecked. The result points to a string literal,
// so nobody has to free it.
const char* fidelity_search_argument_error(std::size_t target_size, int n, int p) {
    if (n < 0) {
        return "n must be non-negative.";
    }
    if (p < 2) {
        return "d must be at least 2.";
    }
    const auto length = checked_pow(p, n);
    if (!length || static_cast<std::uint64_t>(*length) != target_size) {
        return "target must have d**n entries.";
    }
    if (!count_stabilizer_states(n, p)) {
        return "n and d give more stabilizer states than a signed 64-bit count can hold.";
    }
    return nullptr;
}

namespace detail {
namespace {

// x + y modulo T for x, y in [0, T). Unsigned, so that the sum cannot
// overflow whatever 32-bit T is.
template <bool kQubit>
inline int add_mod(int x, int y, int modulus) {
    // For qubits the modulus is 4 whatever is passed, and a mask does the reduction. Otherwise the
    // sum is below twice the modulus, so one subtraction is enough.
    if constexpr (kQubit) {
        return (x + y) & 3;
    } else {
        const unsigned s = static_cast<unsigned>(x) + static_cast<unsigned>(y);
        const unsigned m = static_cast<unsigned>(modulus);
        return static_cast<int>(s >= m ? s - m : s);
    }
}

}  // namespace

// The split of a phase index into digits, lowest first: linear, diagonal, cross, quarter.
// RunEvaluator cuts its digit array by these counts, so the order and the numbers must stay in
// step with it.
PhaseDigitCounts phase_digit_counts(int k, int p) {
    PhaseDigitCounts counts;
    counts.linear = k;
    counts.diagonal = p > 2 ? k : 0;
    counts.cross = k * (k - 1) / 2;
    counts.quarter = p == 2 ? k : 0;
    return counts;
}

// Reads the target on the coset offset + sum_r t_r * basis row r, with `basis` stored as k rows of
// n entries. A job has p^k amplitudes and as many linear phase choices, which is why one transform
// can serve a whole run.
FidelityJob make_fidelity_job(const StateVector& target, int n, int p, int k,
                              const std::vector<int>& basis, const std::vector<int>& offset) {
    FidelityJob job;
    job.n = n;
    job.p = p;
    job.k = k;
    job.counts = phase_digit_counts(k, p);
    job.run_length = 1;
    for (int i = 0; i < k; ++i) {
        job.run_length *= p;
    }
    // These products are not checked here: fidelity_search_argument_error has already refused any
    // n and p for which they would overflow.
    job.num_phases = 1;
    for (int i = 0; i < job.counts.linear + job.counts.diagonal + job.counts.cross; ++i) {
        job.num_phases *= p;
    }
    for (int i = 0; i < job.counts.quarter; ++i) {
        job.num_phases *= 4;
    }

    const auto points = static_cast<std::size_t>(job.run_length);
    job.amp_re.resize(points);
    job.amp_im.resize(points);
    std::vector<std::int64_t> t(static_cast<std::size_t>(k), 0);
    for (std::size_t pos = 0; pos < points; ++pos) {
        std::int64_t index = 0;
        for (int c = 0; c < n; ++c) {
            std::int64_t x = offset[c];
            for (int r = 0; r < k; ++r) {
                x += t[r] * basis[static_cast<std::size_t>(r) * n + c];
            }
            // The second reduction brings a negative remainder into [0, p), so basis and offset
            // entries of either sign work.
            x = ((x % p) + p) % p;
            // Coordinate 0 is the most significant digit of the target's index: for p = 3 the
            // point (1, 2) is entry 5.
            index = index * p + x;
        }
        const Complex a = target[static_cast<std::size_t>(index)];
        job.amp_re[pos] = a.real();
        job.amp_im[pos] = a.imag();
        // Next point: t_0 is the fastest digit, matching the storage layout.
        for (int i = 0; i < k; ++i) {
            if (++t[i] < p) {
                break;
            }
            t[i] = 0;
        }
    }
    return job;
}

RunEvaluator::RunEvaluator(const FidelityJob& job)
    : job_(job),
      p_(job.p),
      k_(job.k),
      modulus_(job.p == 2 ? 4 : job.p),
      run_length_(job.run_length),
      norm_(1.0 / std::sqrt(static_cast<double>(job.run_length))) {
    // pow_p_[i] = p^i is the distance in the arrays between points that differ by one in t_i.
    pow_p_.assign(static_cast<std::size_t>(k_) + 1, 1);
    for (int i = 1; i <= k_; ++i) {
        pow_p_[i] = pow_p_[i - 1] * p_;
    }
    // With k = 0 every phase is 0 and no transform runs. Only then can p
    // exceed the target's length (n = 0), so tables of p entries are built
    // only for k >= 1, where they are never larger than the target.
    const int table_size = k_ == 0 ? 1 : modulus_;
    conjugate_roots(table_size, modulus_, conj_table_re_, conj_table_im_);
    if (p_ > 3 && k_ > 0) {
        conjugate_roots(p_, p_, twiddle_re_, twiddle_im_);
        tmp_re_.resize(p_);
        tmp_im_.resize(p_);
    }
    // step_ has a row of p entries for each coordinate, whose entry 0 stays unused; cross_ is k by
    // k and only its part above the diagonal is filled and read.
    step_.assign(static_cast<std::size_t>(k_) * p_, 0);
    cross_.assign(static_cast<std::size_t>(k_) * k_, 0);
    // The bases of the digits of a run number, in the order in which derive_quadratic_terms cuts
    // them. Linear digits are absent because a run is a phase index already divided by p^k.
    digit_base_.assign(static_cast<std::size_t>(job.counts.diagonal + job.counts.cross), p_);
    digit_base_.insert(digit_base_.end(), static_cast<std::size_t>(job.counts.quarter), 4);
    digits_.assign(digit_base_.size(), 0);
    const auto points = static_cast<std::size_t>(run_length_);
    q_.assign(points, 0);
    mu_.assign(points, 0);
    re_.assign(points, 0.0);
    im_.assign(points, 0.0);
    fidelity_.assign(points, 0.0);
}

// The digits above the linear ones: diagonal, then cross, then quarter.
void RunEvaluator::set_quadratic_digits(std::int64_t run) {
    // Consecutive runs only add one with carry, which spares the divisions: with three base-3
    // digits, run 8 holds 2, 2, 0 and run 9 holds 0, 0, 1. The second test keeps run 0 from
    // passing as the successor of a current_run_ of -1, which would step the digits instead of
    // loading them.
    if (run == current_run_ + 1 && current_run_ >= 0) {
        for (std::size_t i = 0; i < digits_.size(); ++i) {
            if (++digits_[i] < digit_base_[i]) {
                break;
            }
            digits_[i] = 0;
        }
    } else {
        std::int64_t rest = run;
        for (std::size_t i = 0; i < digits_.size(); ++i) {
            digits_[i] = static_cast<int>(rest % digit_base_[i]);
            rest /= digit_base_[i];
        }
    }
    current_run_ = run;
}

void RunEvaluator::derive_quadratic_terms() {
    const int* diag = digits_.data();
    const int* cross = diag + job_.counts.diagonal;
    const int* quarter = cross + job_.counts.cross;

    // step_(j, v): what the phase gains when t_j goes from v - 1 to v, apart
    // from the cross terms: w_j for p = 2, d_j (v^2 - (v-1)^2) mod p otherwise.
    if (p_ == 2) {
        for (int j = 0; j < k_; ++j) {
            step_[static_cast<std::size_t>(j) * 2 + 1] = quarter[j];
        }
    } else {
        for (int j = 0; j < k_; ++j) {
            int* step = &step_[static_cast<std::size_t>(j) * p_];
            const int d = diag[j];
            const int twice = add_mod<false>(d, d, p_);
            // Steps between squares grow by 2d, so no multiplication is needed. For p = 5 and d =
            // 3 the steps are 3, 4, 0, 1, and their running sums 3, 2, 2, 3 are 3v^2 mod 5.
            int value = d;  // d (2v - 1) at v = 1
            for (int v = 1; v < p_; ++v) {
                step[v] = value;
                value = add_mod<false>(value, twice, p_);
            }
        }
    }
    // Cross terms are doubled for p = 2 so that they count modulo 4.
    std::size_t idx = 0;
    // Pairs are taken row by row, (0,1), (0,2), ..., (1,2), which fixes which cross digit belongs
    // to which pair.
    for (int a = 0; a < k_; ++a) {
        for (int b = a + 1; b < k_; ++b) {
            const int c = cross[idx++];
            cross_[static_cast<std::size_t>(a) * k_ + b] = p_ == 2 ? (2 * c) & 3 : c;
        }
    }
}

namespace {

// The quadratic phase of every point, built one coordinate at a time:
// q(t with t_j = v) = q(t with t_j = v - 1) + step(j, v) + mu_j(t_0 .. t_{j-1}),
// where mu_j is the cross contribution sum_{a<j} c_aj t_a, itself built the
// same way. Costs about two additions per point.
template <bool kQubit>
void build_phases(int p, int k, int modulus, const std::vector<std::int64_t>& pow_p,
                  const std::vector<int>& step, const std::vector<int>& cross, int* q, int* mu) {
    // When the loop reaches coordinate j, the first p^j entries of q are final. For p = 2, k = 2,
    // steps 1 and 0 and a doubled cross term 2, the first pass gives q = 0, 1 and the second
    // appends 0 and 1 + 0 + 2 = 3.
    q[0] = 0;
    for (int j = 0; j < k; ++j) {
        const std::int64_t span = pow_p[j];
        // mu is rebuilt for each j over the p^j points of the lower coordinates; with j = 0 it is
        // this single zero.
        mu[0] = 0;
        for (int a = 0; a < j; ++a) {
            const std::int64_t sub = pow_p[a];
            const int c = cross[static_cast<std::size_t>(a) * k + j];
            // v has to ascend, as each block is made from the one before it; the same holds for
            // the loop over q below.
            for (int v = 1; v < p; ++v) {
                int* dst = mu + v * sub;
                const int* src = dst - sub;
                for (std::int64_t r = 0; r < sub; ++r) {
                    dst[r] = add_mod<kQubit>(src[r], c, modulus);
                }
            }
        }
        for (int v = 1; v < p; ++v) {
            const int e = step[static_cast<std::size_t>(j) * p + v];
            int* dst = q + v * span;
            const int* src = dst - span;
            for (std::int64_t r = 0; r < span; ++r) {
                dst[r] = add_mod<kQubit>(add_mod<kQubit>(src[r], e, modulus), mu[r], modulus);
            }
        }
    }
}

// In-place Walsh-Hadamard transform: y_l = sum_t (-1)^(l.t) x_t.
void walsh_hadamard(double* re, double* im, std::int64_t length) {
    // Each pass pairs the points that differ in one binary coordinate, the fastest first. Nothing
    // is scaled here: evaluate applies the factor 1/sqrt(p^k) afterwards.
    for (std::int64_t half = 1; half < length; half *= 2) {
        for (std::int64_t base = 0; base < length; base += 2 * half) {
            double* ar = re + base;
            double* ai = im + base;
            double* br = ar + half;
            double* bi = ai + half;
            for (std::int64_t i = 0; i < half; ++i) {
                const double xr = ar[i];
                const double xi = ai[i];
                const double yr = br[i];
                const double yi = bi[i];
                ar[i] = xr + yr;
                ai[i] = xi + yi;
                br[i] = xr - yr;
                bi[i] = xi - yi;
            }
        }
    }
}

// In-place DFT over Z_3^k: y_l = sum_t w^(-l.t) x_t with w = e^(2 pi i / 3).
void radix3_dft(double* re, double* im, std::int64_t length) {
    constexpr double h = 0.86602540378443864676;  // sin(2 pi / 3)
    for (std::int64_t span = 1; span < length; span *= 3) {
        for (std::int64_t base = 0; base < length; base += 3 * span) {
            double* r0 = re + base;
            double* i0 = im + base;
            double* r1 = r0 + span;
            double* i1 = i0 + span;
            double* r2 = r1 + span;
            double* i2 = i1 + span;
            for (std::int64_t r = 0; r < span; ++r) {
                // With s = x1 + x2 and d = x1 - x2, the outputs are x0 + s and x0 - s/2 -+ i h d,
                // so three points cost only four multiplications by h or 1/2.
                const double sr = r1[r] + r2[r];
                const double si = i1[r] + i2[r];
                const double wr = h * (r1[r] - r2[r]);
                const double wi = h * (i1[r] - i2[r]);
                // Taken from the old r0 and i0, so this must come before the sums are added to
                // them.
                const double mr = r0[r] - 0.5 * sr;
                const double mi = i0[r] - 0.5 * si;
                r0[r] += sr;
                i0[r] += si;
                // w^-1 = -1/2 - i h and w^-2 = -1/2 + i h.
                r1[r] = mr + wi;
                i1[r] = mi - wr;
                r2[r] = mr - wi;
                i2[r] = mi + wr;
            }
        }
    }
}

}  // namespace

void RunEvaluator::build_quadratic_phases() {
    // Choosing the template once a run keeps the test for p = 2 out of the innermost loops.
    if (p_ == 2) {
        build_phases<true>(p_, k_, modulus_, pow_p_, step_, cross_, q_.data(), mu_.data());
    } else {
        build_phases<false>(p_, k_, modulus_, pow_p_, step_, cross_, q_.data(), mu_.data());
    }
}

void RunEvaluator::transform() {
    double* re = re_.data();
    double* im = im_.data();
    if (p_ == 2) {
        walsh_hadamard(re, im, run_length_);
        return;
    }
    if (p_ == 3) {
        radix3_dft(re, im, run_length_);
        return;
    }
    // Any other p: a direct length-p DFT along each coordinate.
    for (std::int64_t span = 1; span < run_length_; span *= p_) {
        for (std::int64_t base = 0; base < run_length_; base += p_ * span) {
            for (std::int64_t r = 0; r < span; ++r) {
                const std::int64_t first = base + r;
                for (int v = 0; v < p_; ++v) {
                    // Every output needs all p inputs and is written over one of them, hence the
                    // copy.
                    tmp_re_[v] = re[first + v * span];
                    tmp_im_[v] = im[first + v * span];
                }
                for (int u = 0; u < p_; ++u) {
                    double acc_re = 0.0;
                    double acc_im = 0.0;
                    int j = 0;  // u * v mod p
                    for (int v = 0; v < p_; ++v) {
                        acc_re += tmp_re_[v] * twiddle_re_[j] - tmp_im_[v] * twiddle_im_[j];
                        acc_im += tmp_re_[v] * twiddle_im_[j] + tmp_im_[v] * twiddle_re_[j];
                        // u is below p, so one subtraction keeps j in range: for p = 5 and u = 3
                        // it goes 0, 3, 1, 4, 2.
                        j += u;
                        if (j >= p_) {
                            j -= p_;
                        }
                    }
                    re[first + u * span] = acc_re;
                    im[first + u * span] = acc_im;
                }
            }
        }
    }
}

// Returns the fidelities of phase indices run * p^k + l for l in [0, p^k). Only the quadratic
// phase is multiplied in, conjugated; the transform then supplies the linear phase l for every l
// at once. The pointer is to the evaluator's own buffer, which the next call overwrites, so an
// evaluator cannot be shared between threads.
const double* RunEvaluator::evaluate(std::int64_t run) {
    set_quadratic_digits(run);
    derive_quadratic_terms();
    build_quadratic_phases();

    const double* amp_re = job_.amp_re.data();
    const double* amp_im = job_.amp_im.data();
    const int* q = q_.data();
    for (std::int64_t pos = 0; pos < run_length_; ++pos) {
        const double cr = conj_table_re_[q[pos]];
        const double ci = conj_table_im_[q[pos]];
        re_[pos] = cr * amp_re[pos] - ci * amp_im[pos];
        im_[pos] = cr * amp_im[pos] + ci * amp_re[pos];
    }
    transform();
    for (std::int64_t l = 0; l < run_length_; ++l) {
        // norm_ is the state's amplitude 1/sqrt(p^k). The target's own norm is not divided out:
        // doubling the target multiplies each F by 4.
        const double a = re_[l] * norm_;
        const double b = im_[l] * norm_;
        fidelity_[l] = a * a + b * b;
    }
    return fidelity_.data();
}

bool raise_atomic_max(std::atomic<double>& value, double f) {
    double current = value.load();
    while (f > current) {
        // A failed exchange reloads `current`, so the loop ends as soon as another thread has
        // stored a value at least as large. True goes only to the caller that raised the maximum;
        // a NaN fails the comparison and is ignored.
        if (value.compare_exchange_weak(current, f)) {
            return true;
        }
    }
    return false;
}

int ceil_inverse_clamped(double f) {
    const double c = std::ceil(1.0 / f);
    // Written as a negation so that a NaN takes this branch. Both range checks come before the
    // cast, because converting an out-of-range double to int is undefined.
    if (!(c <= static_cast<double>(std::numeric_limits<int>::max()))) {
        return std::numeric_limits<int>::max();  // also inf and NaN
    }
    if (c < static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(c);
}

std::string format_new_best_line(double f, int k) {
    std::ostringstream line;
    line << "  New best F=" << f << " (k=" << k << ") => chi>=" << ceil_inverse_clamped(f) << "\n";
    return line.str();
}

void fidelity_worker(const FidelityJob& job, std::int64_t start, std::int64_t end,
                     std::atomic<double>& best, std::atomic<double>& best_k,
                     std::atomic<std::int64_t>& counter, std::mutex& console_mutex,
                     const std::atomic<bool>* abandoned) {
    std::int64_t local = 0;
    if (start < end) {
        RunEvaluator evaluator(job);
        const std::int64_t run_length = job.run_length;
        // The range need not start or end on a run. With runs of 4 and the range [6, 11), run 1
        // contributes its entries 2 and 3 and run 2 its entries 0 to 2. A run cut by a chunk
        // boundary is evaluated by both workers, but each looks at and counts only its own part.
        for (std::int64_t run = start / run_length; run * run_length < end; ++run) {
            // Asked once a run, so an abandoned worker stops after the run in hand. Relaxed order
            // is enough as the flag guards no other data.
            if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) {
                break;
            }
            const std::int64_t base = run * run_length;
            const std::int64_t lo = std::max(start, base) - base;
            const std::int64_t hi = std::min(end, base + run_length) - base;
            const double* f = evaluator.evaluate(run);

            // Below any fidelity, so the first entry replaces it.
            double top = -1.0;
            for (std::int64_t i = lo; i < hi; ++i) {
                top = f[i] > top ? f[i] : top;
            }
            // The maxima only grow, so a run whose largest F does not beat
            // them now cannot raise them at any of its indices.
            if (top > best_k.load(std::memory_order_relaxed) ||
                top > best.load(std::memory_order_relaxed)) {
                for (std::int64_t i = lo; i < hi; ++i) {
                    // Kept apart from `best`, which carries over from earlier k: a value can be a
                    // record for this k without being one overall.
                    raise_atomic_max(best_k, f[i]);
                    if (raise_atomic_max(best, f[i])) {
                        const std::string line = format_new_best_line(f[i], job.k);
                        // The line is formatted before the lock, which is held just for the write.
                        // Raising and printing are separate steps, so two threads may print their
                        // records in the opposite order.
                        std::lock_guard<std::mutex> lock(console_mutex);
                        std::cerr << line;
                    }
                }
            }
            // Counted per run rather than per state: the batches the counter
            // sees are the same, at most one run later.
            local += hi - lo;
            while (local >= kCounterBatch) {
                counter.fetch_add(kCounterBatch);
                local -= kCounterBatch;
            }
        }
    }
    // Also reached by an abandoned or empty range, so the counter ends up holding exactly the
    // states looked at.
    counter.fetch_add(local);
}

}  // namespace detail

namespace {

// Counts the workers of a job that are still running, so that the driver can
// wait for them with a timeout and ask `should_stop` in between.
struct RunningWorkers {
    std::mutex mutex;
    std::condition_variable finished;
    int count = 0;

    void one_finished() {
        {
            // The count changes under the mutex; otherwise the driver could test it, miss the
            // notification and sleep until its timeout.
            std::lock_guard<std::mutex> lock(mutex);
            --count;
        }
        finished.notify_one();
    }
};

// Waits for every worker of the job, asking `should_stop` about ten times a
// second while they run; when it says so, the workers are told to abandon
// their ranges.
void wait_for_workers(RunningWorkers& running, const std::function<bool()>& should_stop,
                      std::atomic<bool>& abandoned) {
    std::unique_lock<std::mutex> lock(running.mutex);
    // wait_for returns the predicate's value, so the body runs only when 100 ms have passed with
    // workers still busy.
    while (!running.finished.wait_for(lock, std::chrono::milliseconds(100),
                                      [&running] { return running.count == 0; })) {
        if (should_stop && !abandoned.load()) {
            // The callback may be slow, so it runs without the mutex and workers can sign off
            // meanwhile. A worker that finishes in that gap is not missed, because the next wait
            // tests the count before sleeping.
            lock.unlock();
            if (should_stop()) {
                abandoned.store(true);
            }
            lock.lock();
        }
    }
}

// Splits the job's phase indices into contiguous chunks, one worker thread
// each, and waits for all of them.
void run_job(const detail::FidelityJob& job, int threads, std::atomic<double>& best,
             std::atomic<double>& best_k, std::atomic<std::int64_t>& counter,
             std::mutex& console_mutex, std::vector<std::thread>& workers,
             std::vector<std::exception_ptr>& errors, const std::function<bool()>& should_stop,
             std::atomic<bool>& abandoned) {
    const std::int64_t z = job.num_phases;
    // Rounded up, so the chunks cover all indices: 10 phases on 4 threads give 3, 3, 3 and 1. With
    // fewer phases than threads the chunk is 1 and the loop breaks once the phases run out.
    const std::int64_t chunk = (z + threads - 1) / threads;
    workers.clear();
    std::fill(errors.begin(), errors.end(), nullptr);
    // Declared outside the block so that it outlives the join: a worker still uses the condition
    // variable after it has let go of the mutex.
    RunningWorkers running;
    {
        JoinAll join(workers);
        for (int w = 0; w < threads; ++w) {
            const std::int64_t s = w * chunk;
            if (s >= z) {
                break;
            }
            const std::int64_t e = std::min(s + chunk, z);
            std::exception_ptr& error = errors[w];
            {
                std::lock_guard<std::mutex> lock(running.mutex);
                // Counted before the thread exists, since a quick worker could otherwise sign off
                // before it had been added.
                ++running.count;
            }
            try {
                workers.emplace_back([&, s, e] {
                    try {
                        detail::fidelity_worker(job, s, e, best, best_k, counter, console_mutex,
                                                &abandoned);
                    } catch (...) {
                        // An exception leaving a thread function would end the program, so it is
                        // stored in the worker's own slot and rethrown after the join. Signing off
                        // follows on both paths, or the driver would wait forever.
                        error = std::current_exception();
                    }
                    running.one_finished();
                });
            } catch (...) {
                running.one_finished();  // this one never started
                // Leaves the block through JoinAll, which waits for the workers already started
                // before their shared state goes away.
                throw;
            }
        }
        wait_for_workers(running, should_stop, abandoned);
    }
    for (const std::exception_ptr& error : errors) {
        // The failing worker with the lowest number decides which exception the caller sees; the
        // others are dropped.
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

template <class... Parts>
void print_line(const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    std::cerr << line.str();
}

}  // namespace

// Runs the whole search and blocks until it ends. `should_stop` may be empty; it is called on the
// caller's thread only, and once it returns true the results gathered so far are returned. Bad
// arguments throw std::invalid_argument before any thread starts.
FidelitySearchResult max_stabilizer_fidelity(const StateVector& target, int n, int p,
                                             const std::function<bool()>& should_stop) {
    if (const char* error = fidelity_search_argument_error(target.size(), n, p)) {
        throw std::invalid_argument(error);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown.
    const int threads = hardware == 0 ? 4 : static_cast<int>(hardware);

    std::atomic<double> best{0.0};
    const auto dims = static_cast<std::size_t>(n) + 1;
    // Atomics can be neither copied nor moved, so this is a plain array, set to zero by the loop
    // below.
    std::unique_ptr<std::atomic<double>[]> best_per_k(new std::atomic<double>[dims]);
    for (std::size_t k = 0; k < dims; ++k) {
        best_per_k[k].store(0.0);
    }
    std::atomic<std::int64_t> counter{0};
    std::mutex console_mutex;
    std::atomic<bool> done{false};
    std::atomic<bool> abandoned{false};

    print_line("Exhaustive stabilizer fidelity search (n=", n, ", d=", p, ", threads=", threads,
               ")\n");
    const std::int64_t total = *count_stabilizer_states(n, p);
    print_line("  Total states to check: ", total, "\n");

    const auto start = std::chrono::steady_clock::now();
    std::thread reporter;
    // Declared after the thread, so it is destroyed first and joins it: destroying a std::thread
    // that is still joinable would terminate the program.
    ReporterStop stop_reporter(done, reporter);
    if (total > kReporterThreshold) {
        reporter = std::thread(detail::progress_reporter, std::cref(done), std::cref(counter),
                               start, total, std::cref(best), std::ref(console_mutex),
                               std::chrono::nanoseconds(std::chrono::seconds(5)), &abandoned);
    }

    std::vector<std::int64_t> states_per_k(dims, 0);
    std::int64_t counted = 0;
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));

    // Stops the reporter, takes the end mark and gathers the shared state;
    // also what an abandoned search returns.
    const auto collect_result = [&] {
        stop_reporter.finish();
        const auto end = std::chrono::steady_clock::now();
        FidelitySearchResult result;
        result.elapsed_seconds =
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
            1e9;
        result.f_max = best.load();
        result.extent_lb = result.f_max > 1e-15 ? detail::ceil_inverse_clamped(result.f_max) : 0;
        result.total_states = counter.load();
        result.f_max_per_k.resize(dims);
        for (std::size_t k = 0; k < dims; ++k) {
            result.f_max_per_k[k] = best_per_k[k].load();
        }
        result.states_per_k = states_per_k;
        return result;
    };

    for (int k = 0; k <= n; ++k) {
        const std::int64_t fillings = *checked_pow(p, static_cast<std::int64_t>(k) * (n - k));
        const std::int64_t offsets = *checked_pow(p, n - k);
        std::vector<int> pivots(static_cast<std::size_t>(k));
        // The first pivot set in lexicographic order, 0 .. k-1.
        for (int i = 0; i < k; ++i) {
            pivots[i] = i;
        }
        std::vector<int> free_positions;
        std::vector<int> basis(static_cast<std::size_t>(k) * n);
        std::vector<int> offset(static_cast<std::size_t>(n));

        while (true) {
            free_positions.clear();
            // The pivots ascend, so one pass over the columns separates them from the free ones.
            for (int c = 0, i = 0; c < n; ++c) {
                if (i < k && pivots[i] == c) {
                    ++i;
                } else {
                    free_positions.push_back(c);
                }
            }
            for (std::int64_t f = 0; f < fillings; ++f) {
                // Digits of f, least significant first, row 0 first.
                std::fill(basis.begin(), basis.end(), 0);
                std::int64_t rest = f;
                for (int r = 0; r < k; ++r) {
                    // Pivot columns form an identity matrix, which keeps the k rows independent
                    // whatever the free columns hold. Those take every value in each row, also
                    // left of its pivot, so a subspace can come up under several pivot sets: for n
                    // = 2, row (1, 1) appears with pivot 0 and with pivot 1. The maximum is
                    // unaffected, and count_stabilizer_states includes the repeats.
                    basis[static_cast<std::size_t>(r) * n + pivots[r]] = 1;
                    for (int c : free_positions) {
                        basis[static_cast<std::size_t>(r) * n + c] = static_cast<int>(rest % p);
                        rest /= p;
                    }
                }
                for (std::int64_t o = 0; o < offsets; ++o) {
                    // Offsets stay 0 on the pivots. As the basis is the identity there, each coset
                    // has exactly one such representative, and p^(n-k) offsets cover them all
                    // once.
                    std::fill(offset.begin(), offset.end(), 0);
                    std::int64_t digits = o;
                    for (int c : free_positions) {
                        offset[c] = static_cast<int>(digits % p);
                        digits /= p;
                    }
                    const detail::FidelityJob job =
                        detail::make_fidelity_job(target, n, p, k, basis, offset);
                    run_job(job, threads, best, best_per_k[k], counter, console_mutex, workers,
                            errors, should_stop, abandoned);
                    // Asked between jobs as well, because a job that ends within 100 ms never gets
                    // to the question inside wait_for_workers.
                    if (should_stop && !abandoned.load() && should_stop()) {
                        abandoned.store(true);
                    }
                    if (abandoned.load()) {
                        // The k in progress keeps 0 in states_per_k, while total_states includes
                        // what was counted for it.
                        return collect_result();
                    }
                }
            }
            // Next pivot set in lexicographic order.
            int i = k - 1;
            // Entry i can be at most n - k + i. For n = 4 and k = 2, after {0, 3} the last entry
            // is at its limit, so the first moves up and the rest follow it: {1, 2}. With k = 0, i
            // starts at -1 and the loop ends after its one empty pivot set.
            while (i >= 0 && pivots[i] >= n - k + i) {
                --i;
            }
            if (i < 0) {
                break;
            }
            ++pivots[i];
            for (int j = i + 1; j < k; ++j) {
                pivots[j] = pivots[j - 1] + 1;
            }
        }
        // Every worker has been joined by now and has added its remainder, so the difference is
        // exactly this k's share.
        states_per_k[k] = counter.load() - counted;
        counted += states_per_k[k];
        print_line("  k=", k, " done (", states_per_k[k], " states, best F=", best_per_k[k].load(),
                   ")\n");
    }

    FidelitySearchResult result = collect_result();
    print_line("Done. Checked ", result.total_states, " states in ",
               static_cast<int>(result.elapsed_seconds), "s.", " F_max=", result.f_max,
               " => xi>=", result.extent_lb, "\n");
    return result;
}

}  // namespace velmar
