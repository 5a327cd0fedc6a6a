// The deliverable rate: a loop pacer on the interpreter's high-resolution clock.
#include "kt.h"

namespace kt {
void add_precise_rate_limiter(PyObject* module);
}

namespace {

int exec_rate(PyObject* module) {
  if (kt::main_interpreter_only(module) < 0) return -1;
  PyObject* r = kt::guard([&]() -> PyObject* {
    PyObject* globals = PyModule_GetDict(module);
    kt::bind(module, "__doc__", Py_None);
    kt::bind(module, "threading", kt::import_module(globals, "threading").ptr());
    kt::bind(module, "time", kt::import_module(globals, "time").ptr());
    kt::add_precise_rate_limiter(module);
    // A second name for the very same class object.
    kt::bind(module, "RateLimiter", KT_GLOBAL(globals, "PreciseRateLimiter").ptr());
    Py_RETURN_NONE;
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyModuleDef_Slot rate_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_rate)},
                                 {0, nullptr}};
PyModuleDef rate_def = {PyModuleDef_HEAD_INIT, "rate", nullptr, 0, nullptr,
                        rate_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_rate(void) { return PyModuleDef_Init(&rate_def); }
