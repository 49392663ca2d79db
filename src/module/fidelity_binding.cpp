#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/fidelity_search.h"
#include "module/bindings.h"
#include "module/conversions.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

// Holds the interpreter lock throughout: the search's threads never touch
// Python objects, and the caller waits for the result anyway.
nb::dict max_stabilizer_fidelity_py(const ComplexArrayArg& target, int n, int d) {
    // Rejected before the target is copied or any thread starts: the workers
    // read the target at every enumerated point.
    if (const char* error = fidelity_search_argument_error(target.shape(0), n, d)) {
        throw nb::value_error(error);
    }
    const StateVector target_state = to_state_vector(target);
    // The search runs with the lock held, on the thread that Python delivers
    // signals to, so it can ask directly whether Ctrl-C has been pressed.
    bool interrupted = false;
    const FidelitySearchResult result = max_stabilizer_fidelity(target_state, n, d, [&] {
        interrupted = PyErr_CheckSignals() != 0;
        return interrupted;
    });
    if (interrupted) {
        throw nb::python_error();
    }

    nb::dict out;
    out["f_max"] = result.f_max;
    out["extent_lb"] = result.extent_lb;
    out["total_states"] = result.total_states;
    out["elapsed_seconds"] = result.elapsed_seconds;
    out["f_max_per_k"] = to_list(result.f_max_per_k);
    out["states_per_k"] = to_list(result.states_per_k);
    return out;
}

}  // namespace

void bind_max_stabilizer_fidelity(nb::module_& m) {
    m.def("max_stabilizer_fidelity", &max_stabilizer_fidelity_py, "target"_a, "n"_a, "d"_a = 3,
          "Exhaustive search for max |<phi|psi>|^2 over all stabilizer states.");
}

}  // namespace velmar::module
