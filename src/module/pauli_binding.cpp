#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/ground/mt19937_64.h"
#include "core/moves/pauli_string.h"
#include "module/bindings.h"
#include "module/conversions.h"
#include "module/interrupt.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmar::module {
namespace {

// Projections of up to this many amplitude updates (p - 1 sweeps of the
// state), a few milliseconds, run on the calling thread with the lock held:
// a thread of their own would cost more than they do. Longer ones run
// unlocked, and Ctrl-C stops them between two sweeps.
constexpr std::uint64_t kLockedUpdates = std::uint64_t{1} << 22;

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
    const auto project = [&](std::stop_token stop) {
        return apply_random_pauli_string(input, n, p, rng, even_y_constraint, stop);
    };
    auto [projected, letters] = *length <= kLockedUpdates / static_cast<std::uint64_t>(p - 1)
                                    ? project({})
                                    : run_unlocked_until_interrupted(project);
    return nb::make_tuple(to_numpy(projected), nb::str(letters.data(), letters.size()));
}

}  // namespace

void bind_apply_random_pauli_string(nb::module_& m) {
    m.def("apply_random_pauli_string", &apply_random_pauli_string_py, "state"_a, "n"_a, "p"_a,
          "seed"_a = 42, "even_y_constraint"_a = false,
          "Apply a random Pauli string projector to a state vector.");
}

}  // namespace velmar::module
