/*
 * Carries state vectors across the Python border by copying in both directions. Incoming arrays,
 * direct or as list items, all pass through to_state_vector, which flattens any stride into a
 * contiguous StateVector. Outgoing ones get a fresh buffer whose lifetime a capsule ties to the
 * NumPy array.
 */
#include "module/conversions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace nb = nanobind;

namespace velmar::module {

StateVector to_state_vector(const ComplexArrayArg& array) {
    if (array.device_type() != nb::device::cpu::value) {
        throw nb::type_error("arrays must be in host memory.");
    }
    const std::size_t length = array.shape(0);
    const std::int64_t stride = array.stride(0);  // in elements
    // Read byte-wise: a read-only array may sit at any address (a view into a
    // bytes object, say), not necessarily one aligned for complex numbers.
    const auto* bytes = reinterpret_cast<const unsigned char*>(array.data());
    StateVector state(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The offset is signed because a reversed view has a negative stride: with stride -2,
        // element 3 lies 96 bytes before data().
        std::memcpy(&state[i], bytes + static_cast<std::int64_t>(i) * stride * std::int64_t{sizeof(Complex)},
                    sizeof(Complex));
    }
    return state;
}

StateVector list_item_to_state_vector(nb::handle item) {
    ComplexArrayArg array;
    if (!nb::try_cast(item, array, /*convert=*/true)) {
        if (PyErr_Occurred()) {
            throw nb::python_error();
        }
        throw nb::type_error("list entries must be one-dimensional numeric arrays.");
    }
    return to_state_vector(array);
}

ComplexArrayResult to_numpy(const StateVector& values) {
    auto buffer = std::make_unique<Complex[]>(values.size());
    std::copy(values.begin(), values.end(), buffer.get());
    // Until release() the unique_ptr still frees the buffer should creating the capsule throw;
    // afterwards the capsule is its only owner.
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete[] static_cast<Complex*>(p); });
    Complex* data = buffer.release();
    return ComplexArrayResult(data, {values.size()}, owner);
}

nb::list to_numpy_list(const std::vector<StateVector>& states) {
    nb::list list;
    for (const StateVector& state : states) {
        list.append(to_numpy(state));
    }
    return list;
}

}  // namespace velmar::module
