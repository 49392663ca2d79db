/*
 * Declares the functions that add the Python entry points to the extension module, one per binding
 * group.
 */
#pragma once

#include <nanobind/nanobind.h>

namespace velmar::module {

// Each registers one Python function on the module.
void bind_run_sa_pauli_expansion(nanobind::module_& m);
void bind_least_squares_solve(nanobind::module_& m);
void bind_apply_random_pauli_string(nanobind::module_& m);
void bind_max_stabilizer_fidelity(nanobind::module_& m);
// Also registers the underscore-prefixed helpers that list jobs, run a range and merge partial
// results.
void bind_closest_stabilizer_state(nanobind::module_& m);
void bind_top_stabilizer_states(nanobind::module_& m);
void bind_simd_target(nanobind::module_& m);
void bind_magic_measures(nanobind::module_& m);

}  // namespace velmar::module
