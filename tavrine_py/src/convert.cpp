/*
 * Turns single Python objects into C++ integers, doubles, flags, strings and number lists through
 * the CPython API. The integer converters share one range check, and the list converters run the
 * double converter on each item. A failed call returns false with a Python error set, which
 * name_argument can then extend with a parameter name. Scalar outputs are written only on success,
 * while list outputs may be left partly filled.
 */
#include "convert.hpp"

#include <limits>

#include "numpy_api.hpp"

namespace tavrine_py::convert {
namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// The integer value of `object` through its integer index, if it fits in
// [lo, hi].
bool to_integer(PyObject* object, long long lo, long long hi, long long& out) {
  // Going through the index protocol refuses floats with a TypeError instead of truncating them,
  // and lets True pass as 1.
  Ref index(PyNumber_Index(object));
  if (!index) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid value, so only a pending error makes it a failure. An integer too big for
  // long long sets `overflow` without raising and is reported below.
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || value < lo || value > hi) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = value;
  return true;
}

// The limits of T must fit in long long. For uint8_t the range is [0, 255], so 256 raises
// OverflowError rather than wrapping to 0.
template <class T>
bool to_bounded(PyObject* object, T& out) {
  long long value = 0;
  if (!to_integer(object, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value)) {
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

}  // namespace

std::string type_name(PyObject* object) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  Ref bytes(name ? PyUnicode_AsUTF8String(name.get()) : nullptr);
  if (!bytes) {
    // The lookup's own error is dropped so that the caller can raise its message with the fallback
    // name.
    PyErr_Clear();
    return "object";
  }
  return PyBytes_AsString(bytes.get());
}

bool to_i32(PyObject* object, std::int32_t& out) { return to_bounded(object, out); }
bool to_u32(PyObject* object, std::uint32_t& out) { return to_bounded(object, out); }
bool to_u8(PyObject* object, std::uint8_t& out) { return to_bounded(object, out); }

bool to_double(PyObject* object, double& out) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_flag(PyObject* object, bool& out) {
  if (!PyBool_Check(object) && !numpy::is_bool_scalar(object)) {
    PyErr_Format(PyExc_TypeError, "expected a bool, got %s", type_name(object).c_str());
    return false;
  }
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool to_text(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "expected a str, got %s", type_name(object).c_str());
    return false;
  }
  Ref bytes(PyUnicode_AsUTF8String(object));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  // Copying by size keeps any NUL characters inside the text.
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_doubles(PyObject* object, double* out, std::size_t count) {
  if (!PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence, got %s", type_name(object).c_str());
    return false;
  }
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  if (static_cast<std::size_t>(size) != count) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of length %zu (got %zd)", count, size);
    return false;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(object, i));
    if (!item || !to_double(item.get(), out[i])) return false;
  }
  return true;
}

bool to_double_list(PyObject* object, std::vector<double>& out) {
  // A str is itself a sequence, so without this test an empty one would convert to an empty list.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of numbers, got %s",
                 type_name(object).c_str());
    return false;
  }
  return items(object, out, to_double);
}

// Call only while an error is set. A TypeError "expected a bool, got int" for `x` becomes
// "argument 'x': expected a bool, got int".
bool name_argument(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // PyErr_Fetch clears the error and hands over its references, which these release on every
  // return path.
  Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  Ref text(value ? PyObject_Str(value) : PyUnicode_FromString(""));
  if (!text) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  return false;
}

}  // namespace tavrine_py::convert
