#include <nanobind/nanobind.h>

#include "module/bindings.h"

NB_MODULE(velmar_core, m) {
    m.doc() = "C++ accelerated velmar core library";
    velmar::module::bind_run_sa_pauli_expansion(m);
    velmar::module::bind_least_squares_solve(m);
    velmar::module::bind_apply_random_pauli_string(m);
    velmar::module::bind_max_stabilizer_fidelity(m);
    velmar::module::bind_closest_stabilizer_state(m);
}
