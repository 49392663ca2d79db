/*
 * Gives Python the search for the `count` stabilizer states of largest fidelity, cut into job
 * ranges that can run separately and be joined afterwards. A range call checks and copies the
 * target, runs the core search with the interpreter lock released and returns the partial result
 * as a dict. Merging reads such dicts back, folds them together in the core and writes a dict of
 * the same form, so to_python and from_python must agree on keys and number types. A further entry
 * rebuilds descriptions and state vectors from saved (job, phase) pairs.
 */
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/exhaustive/top_states.h"
#include "module/bindings.h"
#include "module/conversions.h"
#include "module/interrupt.h"
#include "module/search_conversions.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

// Writes the dict that from_python and merge_py read back. The partial itself is not asked for n,
// d and count; they come from the caller and are stored so that merge_py can refuse to mix results
// of different searches.
nb::dict to_python(const TopStatesPartial& partial, int n, int d, std::int64_t count) {
    nb::list states;
    for (const Witness& w : partial.states) {
        nb::dict state;
        state["fidelity"] = w.fidelity;
        state["job"] = w.job;
        // Phase indices are StateCount, up to 128 bits wide, so they and the two state totals
        // below go through count_to_python, while the job number fits a plain 64-bit cast.
        state["phase"] = count_to_python(w.phase);
        state["description"] = description_to_python(w.description);
        // to_numpy copies the amplitudes into a buffer the array owns, so the returned dict stays
        // valid after `partial` is destroyed.
        state["state"] = to_numpy(w.state);
        states.append(state);
    }
    nb::dict out;
    out["n"] = n;
    out["d"] = d;
    out["count"] = count;
    out["jobs"] = partial.jobs;
    out["states_covered"] = count_to_python(partial.states_covered);
    out["states_evaluated"] = count_to_python(partial.states_evaluated);
    out["jobs_pruned"] = partial.jobs_pruned;
    out["states"] = states;
    return out;
}

// The inverse of to_python except for n, d and count, which merge_py compares before it calls
// this. A key added to one of the two functions has to be added to the other, or it is lost when
// results are merged.
TopStatesPartial from_python(nb::handle item) {
    TopStatesPartial partial;
    partial.jobs = nb::cast<std::int64_t>(item["jobs"]);
    partial.states_covered = count_from_python(item["states_covered"]);
    partial.states_evaluated = count_from_python(item["states_evaluated"]);
    partial.jobs_pruned = nb::cast<std::int64_t>(item["jobs_pruned"]);
    for (nb::handle state : item["states"]) {
        // Witness is filled by position: fidelity, job, phase, description, state. Reordering its
        // fields would call for the same change here and in describe_py.
        partial.states.push_back(Witness{nb::cast<double>(state["fidelity"]),
                                         nb::cast<std::int64_t>(state["job"]),
                                         count_from_python(state["phase"]),
                                         description_from_python(state["description"]),
                                         list_item_to_state_vector(state["state"])});
    }
    return partial;
}

nb::dict range_py(const ComplexArrayArg& target, int n, int d, std::int64_t first, std::int64_t last,
                  std::int64_t count, double known, double above, bool real_states, int threads,
                  const nb::object& should_stop) {
    // The target is checked and copied while the interpreter lock is still held; the search then
    // reads this C++ copy and touches no Python object from its worker thread.
    const StateVector target_state = checked_target(target, n, d, Enumeration::kEachStateOnce);
    TopStatesOptions options;
    options.threads = threads;
    options.count = count;
    options.known = known;
    options.above = above;
    options.real_states = real_states;
    const TopStatesPartial partial = run_unlocked_until_interrupted(
        [&](std::stop_token stop) {
            // The stop token comes into being inside the runner, so it can be set only here, just
            // before the search starts. `options` and `target_state` are captured by reference,
            // which holds because the runner waits for the work to finish before it returns or
            // throws.
            options.stop = stop;
            return top_stabilizer_states(target_state, n, d, first, last, options);
        },
        should_stop);
    return to_python(partial, n, d, count);
}

// Folds the partials one after the other into an initially empty result. The whole list need not
// be converted at once: each dict is checked, converted and merged before the next one is looked
// at.
nb::dict merge_py(const nb::list& partials) {
    // The first entry supplies the n, d and count that the others are compared with, so an empty
    // list has to be refused before partials[0] is read.
    if (nb::len(partials) == 0) {
        throw nb::value_error("partials must not be empty.");
    }
    const int n = nb::cast<int>(partials[0]["n"]);
    const int d = nb::cast<int>(partials[0]["d"]);
    const auto count = nb::cast<std::int64_t>(partials[0]["count"]);
    TopStatesPartial merged;
    for (nb::handle item : partials) {
        // Job and phase numbers mean something only within one enumeration, which n and d fix, and
        // lists cut at different counts do not combine to the best `count`: two ranges kept at 2
        // states each cannot prove a best 3. Hence all three must agree.
        if (nb::cast<int>(item["n"]) != n || nb::cast<int>(item["d"]) != d ||
            nb::cast<std::int64_t>(item["count"]) != count) {
            throw nb::value_error("partial results must be of the same n, d and count.");
        }
        // `count` goes along because each merge may bring in up to `count` further states, of
        // which the joined list again keeps the best `count`.
        merge_top_states(merged, from_python(item), count);
    }
    return to_python(merged, n, d, count);
}

// Turns index pairs back into full states. Unlike range_py it runs with the interpreter lock held
// and without polling for signals.
nb::list describe_py(const ComplexArrayArg& target, int n, int d, const nb::list& indices) {
    const StateVector target_state = checked_target(target, n, d, Enumeration::kEachStateOnce);
    std::vector<Witness> states;
    for (nb::handle pair : indices) {
        // Job and phase identify the state; description and vector start empty for
        // describe_top_states to fill in. The 0.0 is a filler for the fidelity, which is not
        // computed here and is left out of the returned dicts.
        states.push_back(Witness{0.0, nb::cast<std::int64_t>(pair[0]), count_from_python(pair[1]), {}, {}});
    }
    describe_top_states(states, target_state, n, d);  // std::invalid_argument reaches Python as ValueError
    nb::list out;
    for (const Witness& w : states) {
        nb::dict state;
        state["description"] = description_to_python(w.description);
        state["state"] = to_numpy(w.state);
        out.append(state);
    }
    return out;
}

}  // namespace

// Registers the three entries on the module. The argument names given here are the Python
// keywords, so renaming one changes the interface for callers even though the C++ still compiles.
void bind_top_stabilizer_states(nb::module_& m) {
    // Everything after kw_only() must be passed by name. `count` has no default and is therefore
    // required, whereas `known` and `above` default to 0.0, which no fidelity falls short of, so
    // by default neither cuts anything.
    m.def("_top_stabilizer_states_range", &range_py, "target"_a, "n"_a, "d"_a, "first"_a, "last"_a,
          nb::kw_only(), "count"_a, "known"_a = 0.0, "above"_a = 0.0, "real_states"_a = false, "threads"_a = 0,
          "_should_stop"_a = nb::none(),
          R"(The `count` stabilizer states of largest fidelity among the jobs [first, last).

The jobs are those of closest_stabilizer_state's enumeration (see
_closest_stabilizer_state_jobs), each stabilizer state once up to global
phase; the fidelity is |<phi|target>|^2, the target not being normalised.
Each coset is searched by branch and bound: what falls short of the
count-th fidelity found so far, or of `known` (a fidelity that `count`
states in other ranges attain), is cut, since it holds none of the states
kept. Only states of fidelity at least `above` are kept (what a column
generation's pricing needs: the states its dual vector violates), and what
falls short of it is cut too. With `real_states` (d = 2, a real target) only
the real stabilizer states are searched, by their tree. Silent, with the interpreter lock released, on `threads` threads (0:
one per usable CPU); Ctrl-C raises KeyboardInterrupt, and `_should_stop`
(None or a callable asked about once a second) RuntimeError.

Returns the partial result {"n", "d", "count", "jobs": jobs covered,
"states_covered", "states_evaluated", "jobs_pruned", "states": at most
count dicts {"fidelity", "job", "phase", "description", "state"}}, largest
fidelity first, ties to the lowest job and then phase index; description
and state as in closest_stabilizer_state.

>>> import numpy as np, velmar_core
>>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
>>> r = velmar_core._core._top_stabilizer_states_range(t, 1, 2, 0, 3, count=2)
>>> [round(s["fidelity"], 6) for s in r["states"]]
[0.853553, 0.853553]
>>> [round(s["fidelity"], 6) for s in velmar_core._core._top_stabilizer_states_range(t, 1, 2, 0, 3, count=2, above=0.6)["states"]]
[0.853553, 0.853553]
>>> [s["description"]["k"] for s in velmar_core._core._top_stabilizer_states_range(np.array([0.6, 0.8]), 1, 2, 0, 3, count=3, real_states=True)["states"]]
[1, 0, 0])");

    // Because the output has the input's form, ranges can be merged in stages, for instance per
    // machine first and then across machines.
    m.def("_merge_top_stabilizer_states", &merge_py, "partials"_a,
          R"(Merges partial results of _top_stabilizer_states_range of one n, d and count.

Returns a partial result of the same form (so that it can be merged again):
the count best states of all, counts summed. Ranges that cover every job
once give the states of the whole search, however they were cut.

>>> import numpy as np, velmar_core
>>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
>>> parts = [velmar_core._core._top_stabilizer_states_range(t, 1, 2, a, b, count=2) for a, b in [(0, 2), (2, 3)]]
>>> [s["job"] for s in velmar_core._core._merge_top_stabilizer_states(parts)["states"]]
[2, 2])");

    // `indices` must be a Python list, but its entries may be anything that can be indexed with 0
    // and 1, such as tuples or two-element lists.
    m.def("_describe_top_stabilizer_states", &describe_py, "target"_a, "n"_a, "d"_a, "indices"_a,
          R"(The states of _top_stabilizer_states_range given by their (job, phase) index pairs.

Returns a list of {"description", "state"}, one per pair, equal bit for bit
to those the range entry returns for the states of these indices with this
target: what a saved list of indices needs to be whole again. ValueError for
the searches' sentences and for an index that is not of the enumeration.

>>> import numpy as np, velmar_core
>>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
>>> r = velmar_core._core._top_stabilizer_states_range(t, 1, 2, 0, 3, count=2)
>>> again = velmar_core._core._describe_top_stabilizer_states(t, 1, 2, [(s["job"], s["phase"]) for s in r["states"]])
>>> all((a["state"] == s["state"]).all() and a["description"] == s["description"] for a, s in zip(again, r["states"]))
True)");
}

}  // namespace velmar::module
