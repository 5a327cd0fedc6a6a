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

// Garbage-collector support for the references `Fields` that a T holds: for a module's
// state (traverse, clear) and, as type slots, for a collected heap type whose instances
// are T (slot_traverse, slot_clear, slot_dealloc).
template <class T, PyObject* T::*... Fields>
struct Refs {
  static int traverse(T* o, visitproc visit, void* arg) {
    for (PyObject* f : {o->*Fields...}) Py_VISIT(f);
    return 0;
  }
  static void clear(T* o) {
    const auto clear_one = [](PyObject*& f) { Py_CLEAR(f); };
    (clear_one(o->*Fields), ...);
  }
  static T* of(PyObject* self) { return reinterpret_cast<T*>(self); }
  static int slot_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return traverse(of(self), visit, arg);
  }
  static int slot_clear(PyObject* self) {
    clear(of(self));
    return 0;
  }
  static void slot_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(of(self));
    tp->tp_free(self);
    Py_DECREF(tp);
  }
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
