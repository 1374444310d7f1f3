#pragma once

// NumPy's C array interface, reached through the function table that NumPy
// publishes as a capsule, so that the module needs no NumPy headers at build
// time and runs with NumPy 1.x and 2.x alike.
//
// Only the parts of the interface that both major versions share are used:
// the table entries below (their positions are fixed across both), the
// leading fields of the array object (data, nd, dimensions, strides, base,
// descr) and, of the type descriptor, its byte order and type number, which
// sit at the same offsets in both.

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tavrine_py::numpy {

/// The element type numbers the binding reads or creates (fixed by NumPy).
inline constexpr int kUint8 = 2;
inline constexpr int kFloat32 = 11;
inline constexpr int kFloat64 = 12;

/// A read-only view of an array's layout. Valid while the array is alive and
/// the interpreter lock is held.
struct ArrayView {
  char* data = nullptr;
  int ndim = 0;
  const std::intptr_t* shape = nullptr;
  const std::intptr_t* strides = nullptr;  ///< bytes, possibly negative
  int type_num = -1;
  bool native_order = true;  ///< elements stored in the machine's byte order
};

/// Imports NumPy and its C interface table. Call once, at module
/// initialisation; returns false with the Python error set on failure.
bool import_api();

/// Whether `object` is a NumPy array (or an instance of a subclass).
bool is_array(PyObject* object) noexcept;

/// Whether `object` is NumPy's boolean scalar.
bool is_bool_scalar(PyObject* object) noexcept;

/// The layout of `array`. Precondition: is_array(array).
ArrayView view(PyObject* array) noexcept;

/// A new C-ordered 2-D float64 array of rows × cols that owns its storage;
/// null with the Python error set on failure. `data` receives the storage to
/// fill before the array is handed out.
PyObject* new_float64_matrix(std::size_t rows, std::size_t cols, double** data);

}  // namespace tavrine_py::numpy
