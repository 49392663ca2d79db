#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/ground/mt19937_64.h"
#include "core/moves/pauli_string.h"
#include "module/bindings.h"
#include "module/conversions.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

nb::tuple apply_random_pauli_string_py(const ComplexArrayArg& state, int n, int p,
                                       std::uint64_t seed, bool even_y_constraint) {
    if (n < 0) {
        throw nb::value_error("n must be non-negative.");
    }
    if (p < 2) {
        throw nb::value_error("p must be at least 2.");
    }
    // The projector walks the state by its n digits, so any other length
    // would be read and written outside the buffer.
    const std::optional<std::uint64_t> length = state_dimension(p, n);
    if (!length || *length > StateVector().max_size()) {
        throw nb::value_error("p**n exceeds the addressable range.");
    }
    if (state.shape(0) != *length) {
        throw nb::value_error("state must have length p**n.");
    }
    const StateVector input = to_state_vector(state);
    Mt19937_64 rng(seed);
    auto [projected, letters] = apply_random_pauli_string(input, n, p, rng, even_y_constraint);
    return nb::make_tuple(to_numpy(projected), nb::str(letters.data(), letters.size()));
}

}  // namespace

void bind_apply_random_pauli_string(nb::module_& m) {
    m.def("apply_random_pauli_string", &apply_random_pauli_string_py, "state"_a, "n"_a, "p"_a,
          "seed"_a = 42, "even_y_constraint"_a = false,
          "Apply a random Pauli string projector to a state vector.");
}

}  // namespace velmar::module
