// The module latency: per-stage latency measurement for a control loop.
#include "latency.h"

namespace {

int exec_latency(PyObject* module) {
  if (kt::main_interpreter_only(module) < 0) return -1;
  PyObject* r = kt::guard([&]() -> PyObject* {
    PyObject* globals = PyModule_GetDict(module);
    // 1. docstring, 2. postponed annotations
    kt::bind(module, "__doc__", kt::pystr("Latency measurement utility.").ptr());
    kt::bind(module, "annotations", kt::import_from(globals, "__future__", "annotations").ptr());
    // 3. imports
    kt::bind(module, "statistics", kt::import_module(globals, "statistics").ptr());
    kt::bind(module, "time", kt::import_module(globals, "time").ptr());
    kt::bind(module, "defaultdict", kt::import_from(globals, "collections", "defaultdict").ptr());
    kt::bind(module, "deque", kt::import_from(globals, "collections", "deque").ptr());
    kt::bind(module, "contextmanager",
             kt::import_from(globals, "contextlib", "contextmanager").ptr());
    kt::bind(module, "dataclass", kt::import_from(globals, "dataclasses", "dataclass").ptr());
    lat::setup_timer_types(module);
    // 4., 5. the classes
    lat::add_latency_stats(module);
    lat::add_latency_tracker(module);
    Py_RETURN_NONE;
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int latency_traverse(PyObject* module, visitproc visit, void* arg) {
  lat::State* st = lat::state_of_module(module);
  if (st) {
    Py_VISIT(st->timer_type);
    Py_VISIT(st->timed_type);
    Py_VISIT(st->partial);
    Py_VISIT(st->update_wrapper);
  }
  return 0;
}

int latency_clear(PyObject* module) {
  lat::State* st = lat::state_of_module(module);
  if (st) {
    Py_CLEAR(st->timer_type);
    Py_CLEAR(st->timed_type);
    Py_CLEAR(st->partial);
    Py_CLEAR(st->update_wrapper);
  }
  return 0;
}

void latency_free(void* module) { latency_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot latency_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_latency)},
                                    {0, nullptr}};

}  // namespace

namespace lat {

PyModuleDef latency_def = {PyModuleDef_HEAD_INIT, "latency", nullptr, sizeof(State), nullptr,
                           latency_slots, latency_traverse, latency_clear, latency_free};

State* state_for(PyObject* self) {
  PyObject* m = kt::module_by_def(Py_TYPE(self), &latency_def);
  if (!m) kt::throw_py();
  return state_of_module(m);
}

}  // namespace lat

PyMODINIT_FUNC PyInit_latency(void) { return PyModuleDef_Init(&lat::latency_def); }
