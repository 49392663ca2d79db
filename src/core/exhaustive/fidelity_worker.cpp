#include "core/exhaustive/fidelity_worker.h"

#include <algorithm>
#include <sstream>

#include "core/exhaustive/extent_bound.h"
#include "core/exhaustive/simd_kernels.h"

namespace velmar::detail {
namespace {

constexpr std::int64_t kCounterBatch = 100000;

}  // namespace

double largest(const double* f, std::int64_t count) { return simd_kernels().largest(f, count); }

SearchState::SearchState(int n) : best_per_k(new std::atomic<double>[static_cast<std::size_t>(n) + 1]) {
    for (int k = 0; k <= n; ++k) {
        best_per_k[k].store(0.0);
    }
}

bool raise_atomic_max(std::atomic<double>& value, double f) {
    double current = value.load();
    while (f > current) {
        if (value.compare_exchange_weak(current, f)) {
            return true;
        }
    }
    return false;
}

std::string format_new_best_line(double f, int k) {
    std::ostringstream line;
    line << "  New best F=" << f << " (k=" << k << ")" << bounds_summary(f) << "\n";
    return line.str();
}

RangeFindings fidelity_worker(const FidelityJob& job, RunEvaluator& evaluator, StateCount start,
                              StateCount end, SearchState& state) {
    RangeFindings findings;
    std::atomic<double>& best_k = state.best_per_k[job.k];
    std::int64_t local = 0;
    const std::int64_t run_length = job.run_length;
    // Run numbers fit in 64 bits (search_layout), the phase indices may not.
    for (auto run = static_cast<std::int64_t>(start / run_length); StateCount{run} * run_length < end;
         ++run) {
        if (state.stop.stop_requested()) {
            break;
        }
        const StateCount base = StateCount{run} * run_length;
        const auto lo = static_cast<std::int64_t>(std::max(start, base) - base);
        const auto hi = static_cast<std::int64_t>(std::min(end, base + run_length) - base);
        // A whole long run's F are stored only when its largest beats one
        // of the maxima: few runs do, and the others write nothing.
        auto [f, top] = evaluator.largest_in(run, lo, hi);
        // The maxima only grow, so a run whose largest F does not beat
        // them now cannot raise them at any of its indices.
        const bool beats_shared = top > best_k.load(std::memory_order_relaxed) ||
                                  top > state.best.load(std::memory_order_relaxed);
        if (f == nullptr && (top > findings.fidelity || beats_shared)) {
            f = evaluator.evaluate(run);
        }
        if (top > findings.fidelity) {
            findings.fidelity = top;
            findings.phase = base + (std::find(f + lo, f + hi, top) - f);
        }
        if (beats_shared) {
            for (std::int64_t i = lo; i < hi; ++i) {
                raise_atomic_max(best_k, f[i]);
                if (raise_atomic_max(state.best, f[i]) && state.new_best_console != nullptr) {
                    const std::string line = format_new_best_line(f[i], job.k);
                    std::lock_guard<std::mutex> lock(state.console_mutex);
                    if (f[i] > state.announced) {
                        state.announced = f[i];
                        *state.new_best_console << line;
                    }
                }
            }
        }
        // Counted per run rather than per state: the batches the counter
        // sees are the same, at most one run later.
        findings.states += hi - lo;
        local += hi - lo;
        while (local >= kCounterBatch) {
            state.counter.add(kCounterBatch);
            local -= kCounterBatch;
        }
    }
    state.counter.add(local);
    return findings;
}

}  // namespace velmar::detail
