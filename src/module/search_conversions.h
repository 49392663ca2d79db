#pragma once

// Conversions shared by the bindings of the exhaustive searches: arguments
// in, job layouts, partial results and stabilizer descriptions out and back.

#include <atomic>

#include <nanobind/nanobind.h>

#include "core/exhaustive/search_partial.h"
#include "core/ground/stabilizer_count.h"
#include "core/ground/stabilizer_description.h"
#include "core/ground/state_vector.h"
#include "module/conversions.h"

namespace velmar::module {

// The target as a StateVector once n, d and its length pass the search's
// checks, before anything is copied, and its values afterwards; ValueError
// with the check's sentence otherwise.
StateVector checked_target(const ComplexArrayArg& target, int n, int d, Enumeration enumeration);

// The layout of a search whose arguments were checked.
SearchLayout checked_layout(int n, int d, Enumeration enumeration);

// {"n", "d", "jobs", "states", "jobs_per_k", "states_per_job"}.
nanobind::dict layout_to_python(const SearchLayout& layout);

nanobind::dict description_to_python(const StabilizerDescription& description);
StabilizerDescription description_from_python(nanobind::handle description);

// {"n", "d", "jobs", "f_max_per_k", "states_per_k"}, and with `closest` also
// "states_evaluated", "jobs_pruned" and "witness" (None, or {"fidelity",
// "job", "phase", "description", "state"}).
nanobind::dict partial_to_python(const SearchPartial& partial, int n, int d, bool closest);

// The merge of a non-empty list of such dicts, all of the same n and d,
// with the keys above (so that it can be merged again) and n and d.
SearchPartial merge_partials_from_python(const nanobind::list& partials, bool closest, int& n,
                                         int& d);

}  // namespace velmar::module
