#pragma once

// The exhaustive searches' worker: fidelities of a range of one job's phase
// indices, and the search state that the threads of one search share.
// Internal to the searches, shared with their tests and benchmark.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <ostream>
#include <string>
#include <vector>

#include "core/exhaustive/fidelity_job.h"
#include "core/exhaustive/run_evaluator.h"
#include "core/exhaustive/search_partial.h"

namespace velmar::detail {

// What the threads of one search share, for the length of the search.
struct SearchState {
    explicit SearchState(int n);

    std::atomic<double> best{0.0};                       // largest F so far
    std::unique_ptr<std::atomic<double>[]> best_per_k;   // n + 1 entries
    SharedStateCount counter;                            // states done, for the progress lines
    std::mutex console_mutex;                            // one line at a time
    double announced = 0.0;                              // last new-best F printed, under console_mutex
    std::ostream* new_best_console = nullptr;            // where new-best lines go, if anywhere
    std::stop_token stop;                                // once requested, stop as soon as possible
    // The tree searches': the two first states kept by `precedes`, merged
    // after each dimension, whose second tells how near the best a rival lies.
    std::vector<Witness> leaders;
};

// Raises `value` to f when f is strictly greater (a NaN never replaces
// anything). True when this call made the exchange.
bool raise_atomic_max(std::atomic<double>& value, double f);

// The largest of the `count` values, -1 when there are none or all are NaN.
double largest(const double* f, std::int64_t count);

// "  New best F=<f> (k=<k>) => xi>=<1/f rounded down>\n" (see bounds_summary)
std::string format_new_best_line(double f, int k);

struct RangeFindings {
    double fidelity = -1.0;  // largest F of the range; -1 when none was a number
    StateCount phase = -1;    // its first phase index
    std::int64_t states = 0;  // states evaluated
};

// Evaluates the phase indices [start, end) of the job in index order. Each F
// first raises the shared best of dimension k, then the shared best; a raise
// of the best prints the new-best line under the console mutex when
// new_best_console is set and F exceeds every F printed before, so that
// threads that raised the best in one order and reach the console in another
// print a rising sequence. The counter grows in steps of 100,000 and by the
// remainder at the end of the range. A range that starts or ends inside a
// run evaluates the whole run and reports only its own indices. A stop
// request ends the range early, after the current run. The
// evaluator must have been made for this job.
RangeFindings fidelity_worker(const FidelityJob& job, RunEvaluator& evaluator, StateCount start,
                              StateCount end, SearchState& state);

}  // namespace velmar::detail
