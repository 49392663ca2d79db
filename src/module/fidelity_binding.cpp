/*
 * Gives Python the exhaustive search for the largest stabilizer fidelity, either whole or as job
 * ranges whose partial results are merged later. Both ways check the target against the same
 * superset enumeration, run the core search with the interpreter lock released and convert the
 * outcome to a dict. The jobs entry describes that enumeration so that a caller can choose the
 * cuts. Merging combines the partials first and then derives the final figures from the combined
 * result.
 */
#include <cstdint>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/exhaustive/fidelity_search.h"
#include "module/bindings.h"
#include "module/conversions.h"
#include "module/interrupt.h"
#include "module/search_conversions.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

// The keys of max_stabilizer_fidelity's result that a partial result
// determines, in the result's order.
void add_result_keys(nb::dict& out, const FidelitySearchResult& result) {
    // Python dicts keep insertion order, so the order of these lines is the order users see.
    // extent_lower_bound is left to the callers because the full result places it last, after the
    // per-dimension lists.
    out["f_max"] = result.f_max;
    out["extent_lb"] = result.extent_lb;
    // The total is a StateCount and may exceed 64 bits, so it is turned into a Python int through
    // its decimal digits.
    out["total_states"] = count_to_python(result.total_states);
}

// The whole search in one call. It passes no should_stop callable, so from outside it can be ended
// early only by a signal such as Ctrl-C.
nb::dict max_stabilizer_fidelity_py(const ComplexArrayArg& target, int n, int d, bool verbose, int threads) {
    const StateVector target_state = checked_target(target, n, d, Enumeration::kSuperset);
    SearchOptions options;
    options.verbose = verbose;
    options.threads = threads;
    const FidelitySearchResult result = run_unlocked_until_interrupted([&](std::stop_token stop) {
        // Set inside the work because the token is created by the runner; the captured locals
        // outlive the worker thread, which the runner waits for.
        options.stop = stop;
        return max_stabilizer_fidelity(target_state, n, d, options);
    });

    nb::dict out;
    add_result_keys(out, result);
    out["elapsed_seconds"] = result.elapsed_seconds;
    out["f_max_per_k"] = to_list(result.f_max_per_k);
    out["states_per_k"] = counts_to_python(result.states_per_k);
    // The unrounded companion of extent_lb: for f_max = 0.4 this is 1 / 0.4 = 2.5, while extent_lb
    // is 3.
    out["extent_lower_bound"] = result.extent_lower_bound;
    return out;
}

// Uses the same enumeration as range_py, so the job numbers it reports are the ones range_py
// accepts. For n = 1 and d = 2 there are 2 jobs of 1 state and 1 job of 8 states, which makes 3
// jobs and 2 * 1 + 1 * 8 = 10 states.
nb::dict jobs_py(int n, int d) { return layout_to_python(checked_layout(n, d, Enumeration::kSuperset)); }

// Evaluates one half-open job range. An interrupted or stopped range raises instead of returning,
// so a dict that does come back covers its range in full.
nb::dict range_py(const ComplexArrayArg& target, int n, int d, std::int64_t first, std::int64_t last,
                  int threads, const nb::object& should_stop) {
    const StateVector target_state = checked_target(target, n, d, Enumeration::kSuperset);
    SearchOptions options;
    options.threads = threads;
    const SearchPartial partial = run_unlocked_until_interrupted(
        [&](std::stop_token stop) {
            options.stop = stop;
            return max_stabilizer_fidelity_range(target_state, n, d, first, last, options);
        },
        should_stop);
    // The last argument has to match the `false` that merge_py hands to
    // merge_partials_from_python, since that call reads what this one writes.
    return partial_to_python(partial, n, d, false);
}

nb::dict merge_py(const nb::list& partials) {
    // Filled in by merge_partials_from_python from the partials themselves; partial_to_python
    // needs them below to label the merged result.
    int n = 0;
    int d = 0;
    const SearchPartial merged = merge_partials_from_python(partials, false, n, d);
    nb::dict out = partial_to_python(merged, n, d, false);
    // The final figures are computed from the merged partial, not combined from figures the inputs
    // may already carry. This is what lets an earlier merge's output, extra keys included, serve
    // as input again.
    const FidelitySearchResult result = fidelity_result_of(merged);
    add_result_keys(out, result);
    out["extent_lower_bound"] = result.extent_lower_bound;
    return out;
}

}  // namespace

// Registers the public search and its three underscore-named helpers for split runs. `d` defaults
// to 3 in the public entry but must be given in the helpers, so the pieces of a split search
// cannot silently take a dimension the caller did not name.
void bind_max_stabilizer_fidelity(nb::module_& m) {
    m.def("max_stabilizer_fidelity", &max_stabilizer_fidelity_py, "target"_a, "n"_a, "d"_a = 3,
          nb::kw_only(), "verbose"_a = true, "threads"_a = 0,
          R"(Exhaustive search for max |<phi|psi>|^2 over all stabilizer states.

Visits a fixed superset of the stabilizer states of n qudits of prime
dimension d on `threads` threads (0: one per usable CPU),
with the interpreter lock released; the result does not depend on them.
Returns a dict: f_max, extent_lb (ceil(1/f_max), an F within 1e-12 of 1/m
counting as 1/m; 0 when f_max is 0), total_states, elapsed_seconds,
f_max_per_k, states_per_k (per subspace dimension k = 0 ... n) and
extent_lower_bound (1/f_max as a float, 0.0 when f_max is 0). verbose=False
writes nothing to standard error.

>>> import numpy as np, velmar_core
>>> r = velmar_core.max_stabilizer_fidelity(np.array([1, 0j]), 1, 2, verbose=False)
>>> r["f_max"], r["extent_lb"], r["total_states"]
(1.0, 1, 10))");

    m.def("_max_stabilizer_fidelity_jobs", &jobs_py, "n"_a, "d"_a,
          R"(The jobs of max_stabilizer_fidelity's enumeration, for cutting it into ranges.

Returns {"n", "d", "jobs": number of jobs, "states": number of states,
"jobs_per_k": jobs of each subspace dimension k = 0 ... n,
"states_per_job": states of each job of dimension k}. Jobs are numbered by
k first: those of dimension k are sum(jobs_per_k[:k]) ... sum(jobs_per_k[:k+1]) - 1.

>>> velmar_core._core._max_stabilizer_fidelity_jobs(1, 2)["states_per_job"]
[1, 8])");

    // `verbose` is not offered here, in contrast to the whole search, and range_py leaves that
    // option at its SearchOptions default.
    m.def("_max_stabilizer_fidelity_range", &range_py, "target"_a, "n"_a, "d"_a, "first"_a,
          "last"_a, nb::kw_only(), "threads"_a = 0, "_should_stop"_a = nb::none(),
          R"(Evaluates the jobs [first, last) of max_stabilizer_fidelity's enumeration.

Silent, with the interpreter lock released, on `threads` threads (0: one per
usable CPU); Ctrl-C raises KeyboardInterrupt. `_should_stop`, None or
a callable, is asked about once a second whether to abandon the range,
which then raises RuntimeError. Returns the partial
result {"n", "d", "jobs": jobs covered, "f_max_per_k": largest F per
dimension k (0.0 where none exceeded 0), "states_per_k": states evaluated
per k}, for _merge_max_stabilizer_fidelity_results.

>>> import numpy as np, velmar_core
>>> velmar_core._core._max_stabilizer_fidelity_range(np.array([1, 0j]), 1, 2, 0, 2)["f_max_per_k"]
[1.0, 0.0])");

    // Coverage is the caller's business: ranges that overlap have their states counted twice in
    // total_states, and a gap leaves its states out of f_max.
    m.def("_merge_max_stabilizer_fidelity_results", &merge_py, "partials"_a,
          R"(Merges partial results of _max_stabilizer_fidelity_range.

`partials` is a non-empty list of partial results of one n and d (merged
ones included). Returns a partial result (so that it can be merged again)
with the keys of max_stabilizer_fidelity's result added: f_max, extent_lb,
total_states, extent_lower_bound. Ranges that cover every job once give the
whole search's values.

>>> import numpy as np, velmar_core
>>> t = np.array([1, 0j])
>>> parts = [velmar_core._core._max_stabilizer_fidelity_range(t, 1, 2, a, b) for a, b in [(0, 1), (1, 3)]]
>>> velmar_core._core._merge_max_stabilizer_fidelity_results(parts)["total_states"]
10)");
}

}  // namespace velmar::module
