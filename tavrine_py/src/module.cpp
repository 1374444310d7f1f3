// Module initialisation of the extension module `tavrine`.

#include <Python.h>

namespace {

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "tavrine",
    "LiDAR-inertial odometry engine.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit_tavrine() {
  PyObject* module = PyModule_Create(&g_module);
  if (module == nullptr) return nullptr;
  if (PyModule_AddStringConstant(module, "__version__", TAVRINE_VERSION) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
