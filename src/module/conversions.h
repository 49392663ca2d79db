#pragma once

#include <complex>
#include <initializer_list>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "core/ground/state_count.h"
#include "core/ground/state_vector.h"

namespace velmar::module {

// A one-dimensional complex128 array of any length and stride, read-only ones
// included (nothing writes its arguments). Other numeric dtypes are cast by
// nanobind's implicit conversion.
using ComplexArrayArg = nanobind::ndarray<const std::complex<double>, nanobind::ndim<1>>;

// A new one-dimensional NumPy array that owns its buffer.
using ComplexArrayResult = nanobind::ndarray<nanobind::numpy, std::complex<double>, nanobind::ndim<1>>;

// Copies the visible elements of the array, honouring its stride.
StateVector to_state_vector(const ComplexArrayArg& array);

// Casts one list item to a one-dimensional complex128 array and copies it.
// A pending Python error propagates; otherwise an item that is no such array
// raises TypeError.
StateVector list_item_to_state_vector(nanobind::handle item);

// A new contiguous array holding a copy of the values.
ComplexArrayResult to_numpy(const StateVector& values);
nanobind::list to_numpy_list(const std::vector<StateVector>& states);

// A new NumPy array of the given shape that takes over the values' buffer.
template <typename T>
nanobind::ndarray<nanobind::numpy, T> to_numpy(std::vector<T> values,
                                               std::initializer_list<std::size_t> shape) {
    auto* owned = new std::vector<T>(std::move(values));
    nanobind::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nanobind::ndarray<nanobind::numpy, T>(owned->data(), shape, owner);
}

// A count of states or a phase index as a Python int, of any size.
nanobind::object count_to_python(StateCount count);
nanobind::list counts_to_python(const std::vector<StateCount>& counts);

// A Python int (or anything with __index__) as a count; ValueError when it
// is none or lies outside the 128-bit range.
StateCount count_from_python(nanobind::handle value);
std::vector<StateCount> counts_from_python(nanobind::handle values);

// A new list of Python ints or floats, in order.
template <typename Number>
nanobind::list to_list(const std::vector<Number>& values) {
    nanobind::list list;
    for (const Number& value : values) {
        list.append(value);
    }
    return list;
}

}  // namespace velmar::module
