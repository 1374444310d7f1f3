// The NumPy function table from its capsule, and the few array fields read
// through it. See numpy_api.hpp for why these parts are safe in both major
// versions.

#include "numpy_api.hpp"

#include <bit>

#include "py_ref.hpp"

namespace tavrine_py::numpy {
namespace {

using npy_intp = std::intptr_t;

// Leading fields of NumPy's array object, common to 1.x and 2.x.
struct ArrayObject {
  PyObject_HEAD char* data;
  int nd;
  npy_intp* dimensions;
  npy_intp* strides;
  PyObject* base;
  PyObject* descr;
};

// Leading fields of NumPy's type descriptor, common to 1.x and 2.x.
struct DescrObject {
  PyObject_HEAD PyTypeObject* typeobj;
  char kind;
  char type;
  char byteorder;
  char flags_in_1x;
  int type_num;
};

// Positions in the table (stable across the supported versions).
constexpr int kGetVersionSlot = 0;
constexpr int kArrayTypeSlot = 2;
constexpr int kBoolScalarTypeSlot = 8;
constexpr int kNewArraySlot = 93;

// The interface versions this module was written against: 1.x and 2.x.
constexpr unsigned kOldestAbi = 0x01000009;
constexpr unsigned kNewestAbi = 0x02000000;

void** g_api = nullptr;

PyTypeObject* array_type() noexcept { return static_cast<PyTypeObject*>(g_api[kArrayTypeSlot]); }

}  // namespace

bool import_api() {
  Ref module(PyImport_ImportModule("numpy._core._multiarray_umath"));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return false;
    PyErr_Clear();
    module = Ref(PyImport_ImportModule("numpy.core._multiarray_umath"));
    if (!module) return false;
  }
  Ref capsule(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
  if (!capsule) return false;
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_SetString(PyExc_ImportError, "numpy's _ARRAY_API is not a capsule");
    return false;
  }
  void** api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (api == nullptr) return false;
  const auto version = reinterpret_cast<unsigned (*)()>(api[kGetVersionSlot])();
  if (version < kOldestAbi || version > kNewestAbi) {
    PyErr_Format(PyExc_ImportError, "unsupported numpy C interface version 0x%x", version);
    return false;
  }
  // The table lives as long as NumPy's module, which the interpreter keeps
  // until it shuts down.
  g_api = api;
  return true;
}

bool is_array(PyObject* object) noexcept { return PyObject_TypeCheck(object, array_type()); }

bool is_bool_scalar(PyObject* object) noexcept {
  return Py_TYPE(object) == static_cast<PyTypeObject*>(g_api[kBoolScalarTypeSlot]);
}

ArrayView view(PyObject* array) noexcept {
  const auto* fields = reinterpret_cast<const ArrayObject*>(array);
  const auto* descr = reinterpret_cast<const DescrObject*>(fields->descr);
  ArrayView out;
  out.data = fields->data;
  out.ndim = fields->nd;
  out.shape = fields->dimensions;
  out.strides = fields->strides;
  out.type_num = descr->type_num;
  // '>' or '<' name an explicit order; '=' (native) and '|' (irrelevant) are fine.
  const char foreign = std::endian::native == std::endian::little ? '>' : '<';
  out.native_order = descr->byteorder != foreign;
  return out;
}

PyObject* new_float64_matrix(std::size_t rows, std::size_t cols, double** data) {
  const npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  using NewArray = PyObject* (*)(PyTypeObject*, int, const npy_intp*, int, const npy_intp*, void*,
                                 int, int, PyObject*);
  PyObject* array = reinterpret_cast<NewArray>(g_api[kNewArraySlot])(
      array_type(), 2, dims, kFloat64, nullptr, nullptr, 0, 0, nullptr);
  if (array != nullptr)
    *data = reinterpret_cast<double*>(reinterpret_cast<ArrayObject*>(array)->data);
  return array;
}

}  // namespace tavrine_py::numpy
