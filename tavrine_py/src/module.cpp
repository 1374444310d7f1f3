// Module initialisation of the extension module `tavrine`.

#include <Python.h>

#include "handle.hpp"
#include "numpy_api.hpp"
#include "py_ref.hpp"

namespace tavrine_py {
namespace {

// Adds `value` (a new reference, null on failure) as attribute `name` and
// appends the name to __all__, which the first addition creates.
bool add_exported(PyObject* module, const char* name, Ref value) {
  if (!value) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  Ref all_ref(all);
  if (all == nullptr) {
    PyErr_Clear();
    all_ref = Ref(PyList_New(0));
    if (!all_ref || PyModule_AddObject(module, "__all__", Ref(all_ref).release()) < 0) return false;
  }
  Ref name_text(PyUnicode_FromString(name));
  if (!name_text || PyList_Append(all_ref.get(), name_text.get()) < 0) return false;
  if (PyModule_AddObject(module, name, value.get()) < 0) return false;
  value.release();  // stolen on success
  return true;
}

PyObject* mark_exiting(PyObject*, PyObject*) {
  g_interpreter_exiting.store(true);
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook = {"_mark_exiting", mark_exiting, METH_NOARGS, nullptr};

// From the moment the interpreter begins to shut down, engine threads stop
// reaching for its lock.
bool register_exit_hook() {
  Ref atexit(PyImport_ImportModule("atexit"));
  Ref hook(PyCFunction_New(&g_exit_hook, nullptr));
  if (!atexit || !hook) return false;
  Ref result(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(result);
}

bool import_array_type() {
  Ref array(PyImport_ImportModule("array"));
  if (!array) return false;
  // Kept for the life of the process, like the module that defines it.
  PyObject* type = PyObject_GetAttrString(array.get(), "array");
  if (type == nullptr) return false;
  set_array_array_type(type);
  return true;
}

int module_init(PyObject* module) {
  if (!numpy::import_api() || !import_array_type() || !register_exit_hook()) return -1;
  if (!add_exported(module, "Handle", Ref(make_handle_type(module))) ||
      !add_exported(module, "__version__", Ref(PyUnicode_FromString(TAVRINE_VERSION)))) {
    return -1;
  }
  return 0;
}

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "tavrine", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tavrine_py

extern "C" PyMODINIT_FUNC PyInit_tavrine() {
  PyObject* module = PyModule_Create(&tavrine_py::g_module);
  if (module == nullptr) return nullptr;
  if (tavrine_py::module_init(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
