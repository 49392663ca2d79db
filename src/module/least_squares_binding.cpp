/*
 * Binds the least-squares fit of a target by a list of basis vectors. Target and basis are copied
 * into contiguous vectors and their lengths compared before the solver runs. The solver works on
 * the calling thread with the interpreter lock held.
 */
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/fit/least_squares.h"
#include "module/bindings.h"
#include "module/conversions.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

nb::tuple least_squares_solve_py(const ComplexArrayArg& target, const nb::list& basis_funcs,
                                 double rtol, double atol) {
    StateVector target_state = to_state_vector(target);
    std::vector<StateVector> basis;
    basis.reserve(nb::len(basis_funcs));
    for (nb::handle item : basis_funcs) {
        basis.push_back(list_item_to_state_vector(item));
        // The fit copies n entries from every vector; a shorter one would be
        // read past its end.
        if (basis.back().size() != target_state.size()) {
            throw nb::value_error("every basis_funcs entry must have the same length as target.");
        }
    }
    const LeastSquaresResult result = least_squares_solve(target_state, basis, rtol, atol);
    // Callers unpack this tuple by position, so its order is part of the interface; coefficient i
    // belongs to entry i of basis_funcs.
    return nb::make_tuple(result.success, to_numpy(result.coefficients), result.residual_norm);
}

}  // namespace

void bind_least_squares_solve(nb::module_& m) {
    m.def("least_squares_solve", &least_squares_solve_py, "target"_a, "basis_funcs"_a,
          "rtol"_a = 1e-05, "atol"_a = 1e-08,
          "Solve least-squares for target = sum(c_i * basis_i).");
}

}  // namespace velmar::module
