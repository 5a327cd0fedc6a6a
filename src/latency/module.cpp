// The module latency: per-stage latency measurement for a control loop.
#include "latency.h"

namespace {

// Fills the module's namespace first, then its private state, then adds the classes, and supplies
// the collector hooks for that state. The names bound here also serve the code itself: the timer
// and tracker look up `time`, `deque`, `defaultdict` and `statistics` in this namespace as they
// run, so rebinding one changes what they use. Methods reach the state through the class of their
// instance.
void setup_latency(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  kt::bind(module, "__doc__", kt::pystr("Latency measurement utility.").ptr());
  // from __future__ import annotations: the classes keep their annotations as text
  kt::bind(module, "annotations", kt::import_from(globals, "__future__", "annotations").ptr());
  kt::bind(module, "statistics", kt::import_module(globals, "statistics").ptr());
  kt::bind(module, "time", kt::import_module(globals, "time").ptr());
  kt::bind(module, "defaultdict", kt::import_from(globals, "collections", "defaultdict").ptr());
  kt::bind(module, "deque", kt::import_from(globals, "collections", "deque").ptr());
  kt::bind(module, "contextmanager",
           kt::import_from(globals, "contextlib", "contextmanager").ptr());
  kt::bind(module, "dataclass", kt::import_from(globals, "dataclasses", "dataclass").ptr());
  lat::setup_timer_types(module);  // module state, no names
  lat::add_latency_stats(module);
  lat::add_latency_tracker(module);
}

using StateRefs = lat::Refs<lat::State, &lat::State::timer_type, &lat::State::timed_type,
                            &lat::State::partial, &lat::State::update_wrapper>;

int latency_traverse(PyObject* module, visitproc visit, void* arg) {
  lat::State* st = lat::state_of_module(module);
  // The state pointer is null until the interpreter has allocated it, and a collection can visit
  // the module before then.
  return st ? StateRefs::traverse(st, visit, arg) : 0;
}

int latency_clear(PyObject* module) {
  if (lat::State* st = lat::state_of_module(module)) StateRefs::clear(st);
  return 0;
}

// Clearing nulls each field, so running this after the collector has already cleared the module
// releases nothing twice.
void latency_free(void* module) { latency_clear(static_cast<PyObject*>(module)); }

}  // namespace

KT_MODULE(latency, setup_latency, sizeof(lat::State), latency_traverse, latency_clear,
          latency_free);

namespace lat {

State* state_for(PyObject* self) {
  PyObject* m = kt::module_by_def(Py_TYPE(self), &latency_module);
  if (!m) kt::throw_py();
  return state_of_module(m);
}

}  // namespace lat
