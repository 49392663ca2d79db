#include "core/exhaustive/fidelity_job.h"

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

void gather_amplitudes(const StateVector& target, const std::vector<int>& basis,
                       const std::vector<int>& offset, FidelityJob& job) {
    const int n = job.n;
    const int p = job.p;
    const int k = job.k;
    std::vector<std::int64_t> t(static_cast<std::size_t>(k), 0);
    for (std::size_t pos = 0; pos < static_cast<std::size_t>(job.points); ++pos) {
        std::int64_t index = 0;
        for (int c = 0; c < n; ++c) {
            std::int64_t x = offset[c];
            for (int r = 0; r < k; ++r) {
                x += t[r] * basis[static_cast<std::size_t>(r) * n + c];
            }
            x = ((x % p) + p) % p;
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
    ++job.generation;
}

FidelityJob make_fidelity_job(const StateVector& target, int n, int p, int k,
                              const std::vector<int>& basis, const std::vector<int>& offset,
                              Enumeration enumeration) {
    FidelityJob job = empty_fidelity_job(n, p, k, enumeration);
    gather_amplitudes(target, basis, offset, job);
    return job;
}

double fidelity_bound(const FidelityJob& job) {
    double sum = 0.0;
    for (std::size_t i = 0; i < job.amp_re.size(); ++i) {
        sum += std::hypot(job.amp_re[i], job.amp_im[i]);
    }
    return sum * sum / static_cast<double>(job.points);
}

}  // namespace velmar::detail
