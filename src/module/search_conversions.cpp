/*
 * Passes the exhaustive searches' arguments and results between Python and C++ as plain dicts and
 * lists. The checked_* functions turn a failed check into a ValueError before the arguments are
 * used further. What partial_to_python and description_to_python write, merge_partials_from_python
 * and description_from_python read back under the same keys, so a key changed on one side has to
 * change on the other.
 */
#include "module/search_conversions.h"

#include <cstdint>
#include <vector>

#include <nanobind/stl/vector.h>

#include "core/exhaustive/fidelity_search.h"

namespace nb = nanobind;

namespace velmar::module {
namespace {

// An item that does not convert to int throws nb::cast_error, which the module's exception
// translator turns into a TypeError.
std::vector<int> int_list(nb::handle list) { return nb::cast<std::vector<int>>(list); }

}  // namespace

StateVector checked_target(const ComplexArrayArg& target, int n, int d, Enumeration enumeration) {
    // Refused before the target is copied or any thread starts: the workers
    // read the target at every enumerated point.
    if (const char* error = fidelity_search_argument_error(target.shape(0), n, d, enumeration)) {
        throw nb::value_error(error);
    }
    StateVector state = to_state_vector(target);
    // Looks at the amplitudes themselves, so it has to follow the copy; n, d and the length have
    // passed by then.
    if (const char* error = fidelity_search_target_error(state)) {
        throw nb::value_error(error);
    }
    return state;
}

SearchLayout checked_layout(int n, int d, Enumeration enumeration) {
    // There is no target here, so the length handed to the check is d**n itself, 9 for n = 2 and d
    // = 3. Where state_dimension has no value, 0 takes its place and the empty optional is not
    // dereferenced.
    const auto length = state_dimension(d, n);
    if (const char* error = fidelity_search_argument_error(length ? *length : 0, n, d, enumeration)) {
        throw nb::value_error(error);
    }
    // Dereferenced without a test, so the check above must refuse the arguments for which
    // search_layout has no result.
    return *search_layout(n, d, enumeration);
}

nb::dict layout_to_python(const SearchLayout& layout) {
    std::vector<std::int64_t> jobs_per_k;
    std::vector<std::int64_t> states_per_job;
    // The two lists stay parallel: entry i of both describes layout.dimensions[i].
    for (const DimensionLayout& dim : layout.dimensions) {
        jobs_per_k.push_back(dim.jobs);
        states_per_job.push_back(dim.states_per_job);
    }
    nb::dict out;
    out["n"] = layout.n;
    out["d"] = layout.p;
    out["jobs"] = layout.jobs;
    out["states"] = count_to_python(layout.states);
    out["jobs_per_k"] = to_list(jobs_per_k);
    out["states_per_job"] = to_list(states_per_job);
    return out;
}

// The basis becomes a list of lists, one per row, and the other fields except k become flat lists.
nb::dict description_to_python(const StabilizerDescription& description) {
    nb::list basis;
    for (const std::vector<int>& row : description.basis) {
        basis.append(to_list(row));
    }
    nb::dict out;
    out["k"] = description.k;
    out["offset"] = to_list(description.offset);
    out["basis"] = basis;
    out["linear"] = to_list(description.linear);
    out["diagonal"] = to_list(description.diagonal);
    out["cross"] = to_list(description.cross);
    out["quarter"] = to_list(description.quarter);
    return out;
}

StabilizerDescription description_from_python(nb::handle description) {
    StabilizerDescription d;
    d.k = nb::cast<int>(description["k"]);
    d.offset = int_list(description["offset"]);
    for (nb::handle row : description["basis"]) {
        d.basis.push_back(int_list(row));
    }
    d.linear = int_list(description["linear"]);
    d.diagonal = int_list(description["diagonal"]);
    d.cross = int_list(description["cross"]);
    d.quarter = int_list(description["quarter"]);
    return d;
}

// n and d are stored beside the counts so that a later merge can refuse partials of different
// searches. A dict written without `closest` lacks the keys that a merge with `closest` reads.
nb::dict partial_to_python(const SearchPartial& partial, int n, int d, bool closest) {
    nb::dict out;
    out["n"] = n;
    out["d"] = d;
    out["jobs"] = partial.jobs;
    out["f_max_per_k"] = to_list(partial.f_max_per_k);
    out["states_per_k"] = counts_to_python(partial.states_per_k);
    if (closest) {
        out["states_evaluated"] = count_to_python(partial.states_evaluated);
        out["jobs_pruned"] = partial.jobs_pruned;
        if (partial.witness) {
            nb::dict witness;
            witness["fidelity"] = partial.witness->fidelity;
            witness["job"] = partial.witness->job;
            witness["phase"] = count_to_python(partial.witness->phase);
            witness["description"] = description_to_python(partial.witness->description);
            witness["state"] = to_numpy(partial.witness->state);
            out["witness"] = witness;
        } else {
            // The key is present even without a witness, because the merge looks it up first and
            // then tests for None.
            out["witness"] = nb::none();
        }
    }
    return out;
}

SearchPartial merge_partials_from_python(const nb::list& partials, bool closest, int& n, int& d) {
    if (nb::len(partials) == 0) {
        throw nb::value_error("partials must not be empty.");
    }
    // The first partial sets n and d, and the loop compares each one with them: n = 3, d = 2
    // followed by n = 3, d = 3 is refused.
    n = nb::cast<int>(partials[0]["n"]);
    d = nb::cast<int>(partials[0]["d"]);
    if (n < 0) {
        throw nb::value_error("n must be non-negative.");
    }
    // Starting from an empty partial sends a list of one through the same merge as a longer list.
    SearchPartial merged = empty_partial(n);
    for (nb::handle item : partials) {
        if (nb::cast<int>(item["n"]) != n || nb::cast<int>(item["d"]) != d) {
            throw nb::value_error("partial results must be of the same n and d.");
        }
        SearchPartial partial;
        partial.f_max_per_k = nb::cast<std::vector<double>>(item["f_max_per_k"]);
        partial.states_per_k = counts_from_python(item["states_per_k"]);
        partial.jobs = nb::cast<std::int64_t>(item["jobs"]);
        if (closest) {
            partial.states_evaluated = count_from_python(item["states_evaluated"]);
            partial.jobs_pruned = nb::cast<std::int64_t>(item["jobs_pruned"]);
            nb::handle witness = item["witness"];
            if (!witness.is_none()) {
                // The values are listed in the order of Witness's members; reordering the struct
                // means reordering them here.
                partial.witness = Witness{nb::cast<double>(witness["fidelity"]),
                                          nb::cast<std::int64_t>(witness["job"]),
                                          count_from_python(witness["phase"]),
                                          description_from_python(witness["description"]),
                                          list_item_to_state_vector(witness["state"])};
            }
        }
        // merge_into refuses lists of another length with std::invalid_argument.
        merge_into(merged, partial);
    }
    return merged;
}

}  // namespace velmar::module
