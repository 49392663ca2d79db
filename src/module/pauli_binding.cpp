#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/mt19937_64.h"
#include "core/qudit_ops.h"
#include "module/bindings.h"
#include "module/conversions.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

// p^n, or -1 when it exceeds the longest vector that can be allocated. The
// projector indexes the state by p^n digits, so a state of another length
// would be read and written outside its buffer; reject such calls up front.
std::int64_t checked_power(int p, int n) {
    const auto limit = static_cast<std::int64_t>(StateVector().max_size());
    std::int64_t power = 1;
    for (int k = 0; k < n; ++k) {
        if (__builtin_mul_overflow(power, static_cast<std::int64_t>(p), &power) || power > limit) {
            return -1;
        }
    }
    return power;
}

nb::tuple apply_random_pauli_string_py(const ComplexArrayArg& state, int n, int p,
                                       std::uint64_t seed, bool even_y_constraint) {
    if (n < 0) {
        throw nb::value_error("n must be non-negative.");
    }
    if (p < 2) {
        throw nb::value_error("p must be at least 2.");
    }
    const std::int64_t length = checked_power(p, n);
    if (length < 0) {
        throw nb::value_error("p**n exceeds the addressable range.");
    }
    if (static_cast<std::int64_t>(state.shape(0)) != length) {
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
