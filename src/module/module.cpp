#include <complex>
#include <exception>
#include <string>

#include <Eigen/Core>
#include <nanobind/nanobind.h>

#include "core/exhaustive/job_range.h"
#include "module/bindings.h"

NB_MODULE(_core, m) {
    m.doc() = "C++ accelerated velmar core library";
    // An item of a list or dict argument that does not convert (an index past
    // 64 bits in a list of pairs, say) is the caller's TypeError, not the
    // RuntimeError("std::bad_cast") nanobind makes of an exception it does not know.
    nanobind::register_exception_translator([](const std::exception_ptr& thrown, void*) {
        try {
            std::rethrow_exception(thrown);
        } catch (const nanobind::cast_error&) {
            PyErr_SetString(PyExc_TypeError, "an item of an argument is not of the type this function takes.");
        }
    });
    velmar::module::bind_run_sa_pauli_expansion(m);
    velmar::module::bind_least_squares_solve(m);
    velmar::module::bind_apply_random_pauli_string(m);
    velmar::module::bind_max_stabilizer_fidelity(m);
    velmar::module::bind_closest_stabilizer_state(m);
    velmar::module::bind_top_stabilizer_states(m);
    velmar::module::bind_simd_target(m);
    velmar::module::bind_magic_measures(m);
    // Eigen's version and how many complex numbers its reductions add at once
    // in this build: the last bits of a fit depend on both, so exact records
    // of results hold only for builds that agree (docs/reproducibility.md).
    const std::string eigen_version = std::to_string(EIGEN_WORLD_VERSION) + "." +
                                      std::to_string(EIGEN_MAJOR_VERSION) + "." +
                                      std::to_string(EIGEN_MINOR_VERSION);
    m.attr("_eigen_version") = nanobind::str(eigen_version.c_str());
    // The package caps the thread counts it is given at the searches' own limit.
    m.attr("_max_search_threads") = velmar::detail::kMaxSearchThreads;
    m.attr("_complex_packet_size") =
        nanobind::int_(static_cast<int>(Eigen::internal::packet_traits<std::complex<double>>::size));
}
