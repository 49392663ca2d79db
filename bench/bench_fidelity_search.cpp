// Throughput of the exhaustive fidelity search, and how much its run-wise
// Fourier evaluation gains over summing each state's p^k amplitudes directly.
//
// For (n=5, p=2) and (n=4, p=3):
//  1. the whole search on all hardware threads: states per second;
//  2. one job of the largest subspace dimension k (and of k-1) on a single
//     thread, by the search's worker and by the direct per-state sum over a
//     prefix of the same phase indices: nanoseconds per state and their ratio.
// The search's own console lines are muted while timing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/cpp/fidelity_oracle.h"
#include "core/fidelity_search.h"
#include "core/fidelity_worker.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class MuteCerr {
public:
    MuteCerr() : old_(std::cerr.rdbuf(sink_.rdbuf())) {}
    ~MuteCerr() { std::cerr.rdbuf(old_); }

private:
    std::ostringstream sink_;
    std::streambuf* old_;
};

// Takes the place of std::cerr's buffer and notes when each line arrives, so
// that the enumeration can be timed without the up to 5 seconds the search
// then spends joining its progress reporter.
class LineClock : public std::streambuf {
public:
    LineClock() : old_(std::cerr.rdbuf(this)) {}
    ~LineClock() override { std::cerr.rdbuf(old_); }

    // Arrival time of the first line that starts with `prefix`.
    Clock::time_point when(const std::string& prefix) const {
        for (const auto& [time, line] : lines_) {
            if (line.rfind(prefix, 0) == 0) {
                return time;
            }
        }
        return Clock::time_point{};
    }

protected:
    int_type overflow(int_type ch) override {
        if (ch != traits_type::eof()) {
            put(static_cast<char>(ch));
        }
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize count) override {
        for (std::streamsize i = 0; i < count; ++i) {
            put(s[i]);
        }
        return count;
    }

private:
    void put(char c) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (c == '\n') {
            lines_.emplace_back(Clock::now(), current_);
            current_.clear();
        } else {
            current_ += c;
        }
    }

    std::streambuf* old_;
    std::mutex mutex_;
    std::string current_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

velmar::StateVector random_state(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    velmar::StateVector state(size);
    for (auto& a : state) {
        a = velmar::Complex(normal(rng), normal(rng));
    }
    velmar::divide_by_norm(state, velmar::state_norm(state));
    return state;
}

void bench_job(const velmar::StateVector& target, int n, int p, int k) {
    // Pivots on the first k positions, every free entry 1, offset 1 on the
    // free positions: a generic job of dimension k.
    std::vector<int> basis(static_cast<std::size_t>(k) * n, 0);
    for (int r = 0; r < k; ++r) {
        basis[static_cast<std::size_t>(r) * n + r] = 1;
        for (int c = k; c < n; ++c) {
            basis[static_cast<std::size_t>(r) * n + c] = 1;
        }
    }
    std::vector<int> offset(n, 0);
    for (int c = k; c < n; ++c) {
        offset[c] = 1;
    }
    const velmar::detail::FidelityJob job =
        velmar::detail::make_fidelity_job(target, n, p, k, basis, offset);

    std::atomic<double> best{0.0};
    std::atomic<double> best_k{0.0};
    std::atomic<std::int64_t> counter{0};
    std::mutex console;
    double fast_seconds = 0.0;
    {
        MuteCerr mute;
        const auto start = Clock::now();
        velmar::detail::fidelity_worker(job, 0, job.num_phases, best, best_k, counter, console);
        fast_seconds = seconds_since(start);
    }
    const double fast_ns = fast_seconds * 1e9 / static_cast<double>(job.num_phases);

    // The direct sum on a prefix of the same indices, long enough to time.
    velmar::testing::DirectEvaluator direct(target, n, p, k, basis, offset);
    const std::int64_t prefix = std::min<std::int64_t>(job.num_phases, 400000);
    double direct_best = 0.0;
    const auto start = Clock::now();
    for (std::int64_t a = 0; a < prefix; ++a) {
        direct_best = std::max(direct_best, direct(a));
    }
    const double direct_ns = seconds_since(start) * 1e9 / static_cast<double>(prefix);

    // Same states, same answer: the prefix's maximum cannot exceed the job's.
    const bool consistent = direct_best <= best_k.load() + 1e-12;
    std::printf(
        "  one job k=%d: %lld states, fast %.2f ns/state (%.1f M states/s, 1 thread), "
        "direct %.1f ns/state over %lld states, ratio %.1fx%s\n",
        k, static_cast<long long>(job.num_phases), fast_ns, 1e3 / fast_ns, direct_ns,
        static_cast<long long>(prefix), direct_ns / fast_ns,
        consistent ? "" : "  [MAXIMA DISAGREE]");
}

void bench_size(int n, int p) {
    const std::size_t size = static_cast<std::size_t>(std::pow(p, n));
    const velmar::StateVector target = random_state(size, 1234);
    std::printf("n=%d p=%d\n", n, p);

    velmar::FidelitySearchResult result;
    double enumeration_seconds = 0.0;
    {
        LineClock lines;
        result = velmar::max_stabilizer_fidelity(target, n, p);
        enumeration_seconds =
            std::chrono::duration<double>(lines.when("  k=" + std::to_string(n) + " done") -
                                          lines.when("  Total states"))
                .count();
    }
    std::printf(
        "  whole search on %u threads: %lld states, enumeration %.3f s (%.1f M states/s); "
        "elapsed_seconds %.3f with the reporter's last sleep; f_max %.6g\n",
        std::thread::hardware_concurrency(), static_cast<long long>(result.total_states),
        enumeration_seconds, static_cast<double>(result.total_states) / enumeration_seconds / 1e6,
        result.elapsed_seconds, result.f_max);
    for (std::size_t k = 0; k < result.states_per_k.size(); ++k) {
        std::printf("    k=%zu: %lld states, best F %.6g\n", k,
                    static_cast<long long>(result.states_per_k[k]), result.f_max_per_k[k]);
    }
    bench_job(target, n, p, n);
    bench_job(target, n, p, n - 1);
}

}  // namespace

int main() {
    bench_size(5, 2);
    bench_size(4, 3);
    return 0;
}
