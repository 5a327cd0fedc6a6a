// Shared declarations of the module latency.
#pragma once
#include "kt.h"

extern PyModuleDef latency_module;

namespace lat {

// Per-module objects that callers never see as module attributes.
struct State {
  PyObject* timer_type;      // what LatencyTracker.measure() returns
  PyObject* timed_type;      // a function decorated with a measure() object
  PyObject* partial;         // functools.partial: the window factory
  PyObject* update_wrapper;  // functools.update_wrapper: decorated functions
};

inline State* state_of_module(PyObject* module) {
  return static_cast<State*>(PyModule_GetState(module));
}
// The state of the module that defined the class of `self` (or one of its bases).
State* state_for(PyObject* self);

// time.perf_counter(), `time` looked up in the module namespace at each call.
py::object read_clock(PyObject* globals);
// (end - start) * 1000, as the interpreter's arithmetic gives it.
py::object duration_ms(PyObject* end, PyObject* start);

void setup_timer_types(PyObject* module);                             // fills State
py::object new_timer(State* st, PyObject* tracker, PyObject* stage);  // measure(stage)
void add_latency_stats(PyObject* module);
void add_latency_tracker(PyObject* module);

}  // namespace lat
