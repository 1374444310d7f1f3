#pragma once

// Conversions of single Python values into engine values. Each returns false
// with the Python error set when the value does not convert: TypeError for a
// value of the wrong type, OverflowError "out of range integral type
// conversion attempted" for an integer outside its range, ValueError for a
// fixed-length sequence of another length.

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrine_py::convert {

/// The name of `object`'s type, for messages.
std::string type_name(PyObject* object);

/// An integer, or an object with an integer index, in the type's range.
bool to_i32(PyObject* object, std::int32_t& out);
bool to_u32(PyObject* object, std::uint32_t& out);
bool to_u8(PyObject* object, std::uint8_t& out);

/// Anything Python's float conversion accepts.
bool to_double(PyObject* object, double& out);

/// A bool, or NumPy's boolean scalar; integers are refused.
bool to_flag(PyObject* object, bool& out);

/// A str (or subclass), as UTF-8.
bool to_text(PyObject* object, std::string& out);

/// A sequence of exactly out.size() numbers.
bool to_doubles(PyObject* object, double* out, std::size_t count);
template <std::size_t N>
bool to_array(PyObject* object, std::array<double, N>& out) {
  return to_doubles(object, out.data(), N);
}

/// A sequence of numbers of any length; a str is refused.
bool to_double_list(PyObject* object, std::vector<double>& out);

/// Puts the parameter's name in front of a set TypeError ("argument '{}':
/// {}"); other errors stay as they are. Returns false for chaining.
bool name_argument(const char* name);

/// Reads `name` as an attribute of `object` and converts it with `to`.
template <class T, class Convert>
bool attribute(PyObject* object, const char* name, T& out, Convert to);

/// Converts every item of the sequence `object` with `to`, into `out`
/// resized to the sequence's length. The caller checks that it is one.
template <class T, class Convert>
bool items(PyObject* object, std::vector<T>& out, Convert to);

}  // namespace tavrine_py::convert

#include "py_ref.hpp"

namespace tavrine_py::convert {

template <class T, class Convert>
bool attribute(PyObject* object, const char* name, T& out, Convert to) {
  Ref value(PyObject_GetAttrString(object, name));
  return value && to(value.get(), out);
}

template <class T, class Convert>
bool items(PyObject* object, std::vector<T>& out, Convert to) {
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  out.assign(static_cast<std::size_t>(size), T{});
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(object, i));
    if (!item || !to(item.get(), out[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

}  // namespace tavrine_py::convert
