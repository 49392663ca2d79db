#include "module/conversions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <nanobind/stl/string.h>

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

nb::object count_to_python(StateCount count) {
    // Through the decimal digits: Python has no constructor from 128 bits.
    return nb::steal(PyLong_FromString(to_decimal(count).c_str(), nullptr, 10));
}

nb::list counts_to_python(const std::vector<StateCount>& counts) {
    nb::list list;
    for (StateCount count : counts) {
        list.append(count_to_python(count));
    }
    return list;
}

StateCount count_from_python(nb::handle value) {
    constexpr const char* kError = "counts and phase indices must be integers in (-2**127, 2**127).";
    // bool is an int to Python, but never a count.
    if (PyBool_Check(value.ptr())) {
        throw nb::value_error(kError);
    }
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        throw nb::value_error(kError);
    }
    // The digits of the decimal string, refused as soon as the magnitude
    // leaves the range (the most negative count is never a real one).
    const std::string digits = nb::cast<std::string>(nb::str(index));
    const bool negative = digits.front() == '-';
    StateCount magnitude = 0;
    for (std::size_t i = negative ? 1 : 0; i < digits.size(); ++i) {
        if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
            __builtin_add_overflow(magnitude, digits[i] - '0', &magnitude)) {
            throw nb::value_error(kError);
        }
    }
    return negative ? -magnitude : magnitude;
}

std::vector<StateCount> counts_from_python(nb::handle values) {
    std::vector<StateCount> counts;
    for (nb::handle value : values) {
        counts.push_back(count_from_python(value));
    }
    return counts;
}

nb::list to_numpy_list(const std::vector<StateVector>& states) {
    nb::list list;
    for (const StateVector& state : states) {
        list.append(to_numpy(state));
    }
    return list;
}

}  // namespace velmar::module
