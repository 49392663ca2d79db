#include <complex>

#include <Eigen/Core>
#include <nanobind/nanobind.h>

#include "module/bindings.h"

NB_MODULE(_core, m) {
    m.doc() = "C++ accelerated velmar core library";
    velmar::module::bind_run_sa_pauli_expansion(m);
    velmar::module::bind_least_squares_solve(m);
    velmar::module::bind_apply_random_pauli_string(m);
    velmar::module::bind_max_stabilizer_fidelity(m);
    // How many complex numbers Eigen's reductions add at once in this build:
    // the last bits of a fit depend on it, so exact records of results hold
    // only for builds with the same width.
    m.attr("_complex_packet_size") =
        nanobind::int_(static_cast<int>(Eigen::internal::packet_traits<std::complex<double>>::size));
}
