#include <Python.h>

namespace {

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT, "_core", "Native core of the ostrel robot SDK.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
  PyObject* m = PyModule_Create(&core_module);
  if (m == nullptr) return nullptr;
  if (PyModule_AddStringConstant(m, "__version__", "0.1.0") < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
