/*
 * Exposes the exhaustive closest-state search to Python, either as one call or in pieces. In
 * pieces, a caller asks for the job layout, runs ranges of job numbers, possibly in separate
 * processes, and merges the partial dicts, which can be merged again. The search wrappers follow
 * one path: Python arguments become C++ values, the search runs with the interpreter lock
 * released, and the result is turned into a dict once the lock is held again. The target check and
 * the job layout use the same enumeration, kEachStateOnce, so that job numbers mean the same thing
 * in each step.
 */
#include <cstdint>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include "core/exhaustive/closest_stabilizer.h"
#include "module/bindings.h"
#include "module/conversions.h"
#include "module/interrupt.h"
#include "module/search_conversions.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

// The keys of closest_stabilizer_state's result that a merged partial result
// determines; the state and description are None without a witness.
void add_result_keys(nb::dict& out, const SearchPartial& merged) {
    const ClosestStabilizerResult result = closest_result_of(merged);
    out["f_max"] = result.f_max;
    out["extent_lb"] = result.extent_lb;
    out["extent_lower_bound"] = result.extent_lower_bound;
    // The test is on the merged partial, not on the derived result, so a merge that found no state
    // gives None instead of an array and a description that stand for nothing. The three numeric
    // keys above are set either way.
    if (merged.witness) {
        out["state"] = to_numpy(result.state);
        out["description"] = description_to_python(result.description);
    } else {
        out["state"] = nb::none();
        out["description"] = nb::none();
    }
}

// Runs the whole search in one call. The parameters must stay in the order of the argument names
// given to m.def below, since nanobind pairs them by position; the four adjacent bools could be
// swapped without a compile error.
nb::dict closest_py(const ComplexArrayArg& target, int n, int d, int threads, bool verbose,
                    bool prune, bool real_states, bool per_k) {
    // The amplitudes are held in a C++ vector from here on, so the search does not read the NumPy
    // array while other Python threads may run. The check comes before any search work starts.
    const StateVector target_state = checked_target(target, n, d, Enumeration::kEachStateOnce);
    ClosestSearchOptions options;
    options.threads = threads;
    options.verbose = verbose;
    options.prune = prune;
    options.real_states = real_states;
    options.per_k = per_k;
    const ClosestStabilizerResult result = run_unlocked_until_interrupted([&](std::stop_token stop) {
        // The stop token exists only once the runner calls this lambda, so it is put into the
        // options here, just before the search reads them. Capturing by reference is enough
        // because options and target_state outlive the call. Nothing in the lambda may touch a
        // Python object, as the interpreter lock is not held.
        options.stop = stop;
        return closest_stabilizer_state(target_state, n, d, options);
    });
    // Building the dict and its arrays needs the interpreter lock, so it waits until the runner
    // has returned.
    nb::dict out;
    out["f_max"] = result.f_max;
    out["extent_lb"] = result.extent_lb;
    out["extent_lower_bound"] = result.extent_lower_bound;
    out["f_max_per_k"] = to_list(result.f_max_per_k);
    out["states_per_k"] = counts_to_python(result.states_per_k);
    out["state"] = to_numpy(result.state);
    out["description"] = description_to_python(result.description);
    out["states_evaluated"] = count_to_python(result.states_evaluated);
    out["jobs_pruned"] = result.jobs_pruned;
    out["elapsed_seconds"] = result.elapsed_seconds;
    return out;
}

// Only n and d matter for the layout, so a caller can plan the ranges before having a target.
nb::dict jobs_py(int n, int d) {
    return layout_to_python(checked_layout(n, d, Enumeration::kEachStateOnce));
}

// Runs the half-open job range [first, last) and returns a partial dict that merge_py accepts.
// Neighbouring ranges share an end point, as in (0, 2) and (2, 3), so no job is skipped or counted
// twice.
nb::dict range_py(const ComplexArrayArg& target, int n, int d, std::int64_t first, std::int64_t last,
                  const std::optional<std::vector<double>>& best_per_k, int threads, bool prune,
                  bool real_states, bool per_k, const nb::object& should_stop) {
    const StateVector target_state = checked_target(target, n, d, Enumeration::kEachStateOnce);
    ClosestSearchOptions options;
    options.threads = threads;
    options.prune = prune;
    options.real_states = real_states;
    options.per_k = per_k;
    // None and an empty list reach the search alike, as an empty vector: no fidelities known
    // beforehand.
    options.best_per_k = best_per_k.value_or(std::vector<double>{});
    const SearchPartial partial = run_unlocked_until_interrupted(
        [&](std::stop_token stop) {
            // should_stop is handed to the runner and stays out of this lambda, because calling a
            // Python object requires the interpreter lock; the search itself sees only the token.
            options.stop = stop;
            return closest_stabilizer_state_range(target_state, n, d, first, last, options);
        },
        should_stop);
    return partial_to_python(partial, n, d, true);
}

// Combines partial dicts without running any search, so it needs neither the target nor the
// interrupt handling of the other wrappers.
nb::dict merge_py(const nb::list& partials) {
    // The caller passes no n or d: they are taken from the partials during the merge, which must
    // therefore come before partial_to_python uses them.
    int n = 0;
    int d = 0;
    const SearchPartial merged = merge_partials_from_python(partials, true, n, d);
    nb::dict out = partial_to_python(merged, n, d, true);
    // Added on top of the partial's own keys, which stay in place so that the output can be fed to
    // another merge.
    add_result_keys(out, merged);
    return out;
}

}  // namespace

void bind_closest_stabilizer_state(nb::module_& m) {
    // In the docstring example the target is (1, i)/sqrt(2). With k = 1, linear 0 and quarter 1,
    // s(0) = 0 and s(1) = 1, so with T = 4 the amplitudes are 1/sqrt(2) and e^(i pi/2)/sqrt(2) =
    // i/sqrt(2), an exact match.
    m.def("closest_stabilizer_state", &closest_py, "target"_a, "n"_a, "d"_a = 3, nb::kw_only(),
          "threads"_a = 0, "verbose"_a = true, "prune"_a = true, "real_states"_a = false,
          "per_k"_a = true,
          R"(The stabilizer state closest to the target, by exact exhaustive search.

Visits every stabilizer state of n qudits of prime dimension d once up to
global phase (reduced row-echelon subspaces, offsets zero on the pivots,
each phase polynomial once), each (subspace, offset) by branch and bound:
what cannot reach the best of its dimension is cut. Runs on `threads`
threads (0: one per usable CPU) with the interpreter lock released;
Ctrl-C raises KeyboardInterrupt. verbose=False writes nothing to standard
error; prune=False evaluates every state. real_states=True (d = 2, a real
target) searches the real stabilizer states only: f_max is the same, but
f_max_per_k, the state and the counts are those of the real states.
per_k=False (with prune) cuts against the best of every dimension, from the
largest down, instead of each dimension's own: f_max, extent_lb,
extent_lower_bound, the state and description are the same, but
f_max_per_k holds the best found in each dimension (at most its maximum)
and the counts change; far faster where the best states of the small
dimensions lie far below the overall best.

Returns a dict: f_max, extent_lb, extent_lower_bound (as in
max_stabilizer_fidelity, whose f_max and f_max_per_k it equals),
f_max_per_k, states_per_k (stabilizer states of each subspace dimension k),
state (the closest state, p**n amplitudes, normalised, <state|target> real
and positive), description ({"k", "offset": n ints, "basis": k rows of n
ints, "linear": k ints, "diagonal": k ints, all 0 for d = 2, "cross":
k(k-1)/2 ints for the pairs (0,1), (0,2), ..., (1,2), ..., "quarter": k ints
in 0..3, all 0 for d != 2}: for each t in Z_d^k the point
x = offset + sum_r t_r basis[r] (mod d) has amplitude e^(2 pi i s(t)/T)/sqrt(d^k),
with T = 4 and s = 2 sum l_i t_i + 2 sum c_ab t_a t_b + sum w_i t_i for d = 2,
T = d and s = sum l_i t_i + sum d_i t_i^2 + sum c_ab t_a t_b otherwise, times
a global phase), states_evaluated, jobs_pruned and elapsed_seconds.

>>> import numpy as np, velmar_core
>>> r = velmar_core.closest_stabilizer_state(np.array([1, 1j]) / np.sqrt(2), 1, 2, verbose=False)
>>> round(r["f_max"], 12), r["description"]["quarter"]
(1.0, [1]))");

    // For n = 1, d = 2 the jobs_per_k of [2, 1] puts jobs 0 and 1 at k = 0 and job 2 at k = 1.
    m.def("_closest_stabilizer_state_jobs", &jobs_py, "n"_a, "d"_a,
          R"(The jobs of closest_stabilizer_state's enumeration, for cutting it into ranges.

Returns {"n", "d", "jobs": number of jobs, "states": number of stabilizer
states, "jobs_per_k": jobs of each subspace dimension k = 0 ... n,
"states_per_job": states of each job of dimension k (at most about a
million, or one run of d**k)}. Jobs are numbered by k first: those of
dimension k are sum(jobs_per_k[:k]) ... sum(jobs_per_k[:k+1]) - 1.

>>> velmar_core._core._closest_stabilizer_state_jobs(1, 2)["jobs_per_k"]
[2, 1])");

    // Here d has no default, unlike in the full search, so a caller must name the dimension its
    // job numbers belong to. The example's range [2, 3) holds just the k = 1 job, hence witness
    // job 2.
    m.def("_closest_stabilizer_state_range", &range_py, "target"_a, "n"_a, "d"_a, "first"_a,
          "last"_a, nb::kw_only(), "best_per_k"_a = nb::none(), "threads"_a = 0,
          "prune"_a = true, "real_states"_a = false, "per_k"_a = true,
          "_should_stop"_a = nb::none(),
          R"(Evaluates the jobs [first, last) of closest_stabilizer_state's enumeration.

Silent, with the interpreter lock released, on `threads` threads (0: one per
usable CPU); Ctrl-C raises KeyboardInterrupt. `_should_stop`, None or
a callable, is asked about once a second whether to abandon the range,
which then raises RuntimeError. `best_per_k` (None, or
n + 1 fidelities that states of each dimension are known to attain, e.g.
f_max_per_k of results merged so far) is used only for pruning: the
findings do not depend on it, only states_evaluated and jobs_pruned do.
`prune`, `real_states` and `per_k` as in closest_stabilizer_state; with
per_k=False the largest of `best_per_k` is the bar of every dimension, and
f_max_per_k (merged too) holds only what was found.

Returns the partial result {"n", "d", "jobs": jobs covered, "f_max_per_k",
"states_per_k": stabilizer states covered per dimension k (evaluated or
pruned), "states_evaluated", "jobs_pruned", "witness": None or {"fidelity",
"job", "phase", "description", "state"}}, the witness being the state of
largest fidelity, ties going to the lowest job and then the lowest phase
index, with description and state as in closest_stabilizer_state.

>>> import numpy as np, velmar_core
>>> t = np.array([1, 1j]) / np.sqrt(2)
>>> velmar_core._core._closest_stabilizer_state_range(t, 1, 2, 2, 3)["witness"]["job"]
2)");

    // In the example the exact match lies in job 2, so the second range supplies the merged f_max
    // of 1.
    m.def("_merge_closest_results", &merge_py, "partials"_a,
          R"(Merges partial results of _closest_stabilizer_state_range.

`partials` is a non-empty list of partial results of one n and d (merged
ones included). Returns a partial result (so that it can be merged again)
with closest_stabilizer_state's keys f_max, extent_lb, extent_lower_bound,
state and description (None without a witness) added. Ranges that cover
every job once give the whole search's f_max, f_max_per_k, states_per_k and
witness, however they were cut.

>>> import numpy as np, velmar_core
>>> t = np.array([1, 1j]) / np.sqrt(2)
>>> parts = [velmar_core._core._closest_stabilizer_state_range(t, 1, 2, a, b) for a, b in [(0, 2), (2, 3)]]
>>> round(velmar_core._core._merge_closest_results(parts)["f_max"], 12)
1.0)");
}

}  // namespace velmar::module
