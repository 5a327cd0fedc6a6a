// The object measure(stage) returns: a one-shot context manager that times its block
// and records the duration on every exit, also usable as a function decorator.
#include "latency.h"

#include <structmember.h>

namespace lat {

// Times stage blocks through two heap types that share one recording path. A Timer stores a clock
// reading on entry; on exit, record reads the clock again and puts the difference, in
// milliseconds, into the tracker's measurements and current_cycle. Calling a Timer instead wraps a
// function in a Timed, which takes over the tracker and stage and repeats that sequence around
// each call. setup_timer_types must have filled the module state before either object can be made.
py::object read_clock(PyObject* globals) {
  // Owned: a fake clock may rebind the module's `time` while it runs.
  py::object time = KT_GLOBAL(globals, "time");
  if (PyModule_CheckExact(time.ptr())) {
    // The module type defines no attribute of that name, so the module's own dict
    // answers exactly as attribute access would; this skips the type lookup.
    PyObject* f = PyDict_GetItemWithError(PyModule_GetDict(time.ptr()), KT_NAME("perf_counter"));
    if (f) {
      // Owned during the call, because f is only borrowed from the module's dict and Python code
      // replacing perf_counter while it runs could free it.
      py::object fn = kt::borrow(f);
      // The interpreter's own clock: call its C function without the call machinery.
      if (PyCFunction_CheckExact(f) && PyCFunction_GET_FLAGS(f) == METH_NOARGS)
        return kt::steal(PyCFunction_GET_FUNCTION(f)(PyCFunction_GET_SELF(f), nullptr));
      return kt::steal(PyObject_CallNoArgs(fn.ptr()));
    }
    // A null result means either a missing key or a failed lookup. Only the failure stops here; a
    // missing name goes on to the ordinary method call below, which reports it in the usual way.
    if (PyErr_Occurred()) kt::throw_py();
  }
  return kt::callm(KT_NAME("perf_counter"), {time.ptr()});
}

py::object duration_ms(PyObject* end, PyObject* start) {
  // float * int 1000 converts 1000 exactly, so doubles give the interpreter's result.
  if (PyFloat_CheckExact(end) && PyFloat_CheckExact(start))
    return kt::pyfloat((PyFloat_AS_DOUBLE(end) - PyFloat_AS_DOUBLE(start)) * 1000);
  // Other number types keep their own arithmetic: a fake clock giving the ints 2 and then 5 yields
  // the int 3000, not a float.
  py::object diff = kt::steal(PyNumber_Subtract(end, start));
  return kt::steal(PyNumber_Multiply(diff.ptr(), KT_INT(1000)));
}

}  // namespace lat

namespace {

PyObject* globals_of(PyObject* self) { return kt::globals_of(Py_TYPE(self)); }

// self.measurements[stage].append(d); self.current_cycle[stage] = d
void record(PyObject* globals, PyObject* tracker, PyObject* stage, PyObject* start) {
  // The clock is read before any lookup, so the cost of recording is not charged to the stage.
  py::object end = lat::read_clock(globals);
  py::object d = lat::duration_ms(end.ptr(), start);
  py::object measurements = kt::getattr(tracker, KT_NAME("measurements"));
  // Indexing, not get: with the tracker's defaultdict, the first duration of a stage creates its
  // window.
  py::object window = kt::getitem(measurements.ptr(), stage);
  kt::callm(KT_NAME("append"), {window.ptr(), d.ptr()});
  py::object current = kt::getattr(tracker, KT_NAME("current_cycle"));
  // Assignment keeps just the latest value. If a stage runs twice in one cycle, taking 3 ms and
  // then 5 ms, its window gains both but current_cycle holds 5.
  kt::setitem(current.ptr(), stage, d.ptr());
}

// --- the context manager ------------------------------------------------------

enum Phase { kFresh, kEntered, kUsed };

// The phase goes from kFresh to kUsed, to kEntered once the clock has been read, and back to kUsed
// on exit. start holds a reading only between entry and exit. The object owns its references, and
// since a tracker can lead back to it, it takes part in garbage collection.
struct Timer {
  PyObject_HEAD
  PyObject* tracker;
  PyObject* stage;
  PyObject* start;  // clock reading at entry
  int phase;
};

using TimerRefs = lat::Refs<Timer, &Timer::tracker, &Timer::stage, &Timer::start>;
Timer* as_timer(PyObject* o) { return TimerRefs::of(o); }

PyObject* timer_enter(PyObject* self, PyObject*) {
  return kt::guard([&]() -> PyObject* {
    Timer* t = as_timer(self);
    if (t->phase != kFresh) {
      PyErr_SetString(PyExc_RuntimeError,
                      "a measure() object times one with-statement only; call measure() again");
      kt::throw_py();
    }
    t->phase = kUsed;  // a failed clock read still spends the object
    py::object start = lat::read_clock(globals_of(self));
    Py_XSETREF(t->start, start.release().ptr());
    // Set only after start is stored, so timer_exit never hands record a null reading.
    t->phase = kEntered;
    Py_RETURN_NONE;
  });
}

// The three exception arguments are counted but not looked at, so a block that raises is recorded
// like one that finishes.
PyObject* timer_exit(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
  return kt::guard([&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_Format(PyExc_TypeError, "__exit__ expected 3 arguments, got %zd", nargs);
      kt::throw_py();
    }
    Timer* t = as_timer(self);
    if (t->phase != kEntered) {
      PyErr_SetString(PyExc_RuntimeError, t->phase == kFresh
                                              ? "measure() object exited without being entered"
                                              : "measure() object already exited");
      kt::throw_py();
    }
    // Spent before recording, so an exit whose recording fails cannot be repeated.
    t->phase = kUsed;
    // The reference moves from the field to this local; nulling the field keeps slot_clear and
    // slot_dealloc from releasing it again.
    py::object start = kt::steal(t->start);
    t->start = nullptr;
    record(globals_of(self), t->tracker, t->stage, start.ptr());
    Py_RETURN_FALSE;  // never suppresses the block's exception
  });
}

PyObject* new_timed(PyObject* self, PyObject* func);

// The phase is neither checked nor changed, so one object can decorate several functions, and
// decorating does not use up its single with-statement.
PyObject* timer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* func;
  if (kwargs && PyDict_GET_SIZE(kwargs)) {
    PyErr_SetString(PyExc_TypeError,
                    "a measure() object decorates one function, given positionally");
    return nullptr;
  }
  if (!PyArg_UnpackTuple(args, "measure", 1, 1, &func)) return nullptr;
  return new_timed(self, func);
}

PyMethodDef timer_methods[] = {
    {"__enter__", timer_enter, METH_NOARGS, "__enter__($self, /)\n--\n\nStart timing; gives None."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(timer_exit)),
     METH_FASTCALL,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"
     "Record the stage's duration; the block's exception propagates."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot timer_slots[] = {
    {Py_tp_doc, const_cast<char*>("Times one block of a stage; as a decorator, each call of the "
                                  "function.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(TimerRefs::slot_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(TimerRefs::slot_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(TimerRefs::slot_clear)},
    {Py_tp_call, reinterpret_cast<void*>(timer_call)},
    {Py_tp_methods, timer_methods},
    {0, nullptr}};

PyType_Spec timer_spec{"latency.StageTimer", sizeof(Timer), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       timer_slots};

// --- a decorated function -------------------------------------------------------

struct Timed {
  PyObject_HEAD
  PyObject* tracker;
  PyObject* stage;
  PyObject* func;
  PyObject* dict;  // __name__, __doc__, __wrapped__, ... from functools.update_wrapper
  // Set per instance by new_timed. Both direct vectorcalls and tp_call, through PyVectorcall_Call,
  // reach timed_vectorcall by this pointer.
  vectorcallfunc vectorcall;
};

using TimedRefs = lat::Refs<Timed, &Timed::tracker, &Timed::stage, &Timed::func, &Timed::dict>;
Timed* as_timed(PyObject* o) { return TimedRefs::of(o); }

// Each call is a fresh block: clock at entry, the call, then the recording, which runs
// with the call's exception as the one being handled (so its own failure chains to it,
// as in a with-statement).
PyObject* timed_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
  Timed* w = as_timed(self);
  // Own references for the whole call, since the function may run any code and the recording still
  // needs the tracker and stage afterwards.
  py::object tracker = kt::borrow(w->tracker), stage = kt::borrow(w->stage);
  py::object func = kt::borrow(w->func);
  PyObject* globals = nullptr;
  py::object start;
  PyObject* ok = kt::guard([&]() -> PyObject* {
    globals = globals_of(self);
    start = lat::read_clock(globals);
    Py_RETURN_NONE;
  });
  // If the clock read fails, the function is not called and nothing is recorded.
  if (!ok) return nullptr;
  Py_DECREF(ok);

  // nargsf is passed on with its flag bits, which stay valid because args is the caller's own
  // array, unshifted.
  PyObject* result = PyObject_Vectorcall(func.ptr(), args, nargsf, kwnames);
  auto rec = [&]() -> PyObject* {
    record(globals, tracker.ptr(), stage.ptr(), start.ptr());
    Py_RETURN_NONE;
  };
  if (result) {
    PyObject* r = kt::guard(rec);
    // The function succeeded but its recording did not: the result is dropped and the caller gets
    // the recording's error.
    if (!r) {
      Py_DECREF(result);
      return nullptr;
    }
    Py_DECREF(r);
    return result;
  }
  PyObject *et, *ev, *etb;
  // Takes the exception off the thread before recording, as Python code must not be run with an
  // error still set.
  kt::fetch_normalized(&et, &ev, &etb);
  PyObject* r;
  {
    kt::Handling scope(ev);
    r = kt::guard(rec);
  }
  // The recording's own exception is now the one set, so the function's references are released
  // rather than restored.
  if (!r) {
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(etb);
    return nullptr;
  }
  Py_DECREF(r);
  // Restoring takes over all three references, so they are not released here.
  PyErr_Restore(et, ev, etb);
  return nullptr;
}

// Binds like a function, so decorated methods receive their instance.
PyObject* timed_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class gives the wrapper itself; access through an instance gives a bound
  // method that passes the instance first.
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// These two names are read when the type is created. They tell the interpreter where the instance
// dict and the call pointer lie, and without the first update_wrapper would have nowhere to store
// its attributes.
PyMemberDef timed_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Timed, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Timed, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef timed_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot timed_slots[] = {
    {Py_tp_doc, const_cast<char*>("A function whose every call is timed as one stage block.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(TimedRefs::slot_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(TimedRefs::slot_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(TimedRefs::slot_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(timed_get)},
    {Py_tp_members, timed_members},
    {Py_tp_getset, timed_getset},
    {0, nullptr}};

// The method-descriptor flag lets the interpreter call obj.method(x) with obj as first argument
// and no bound method. That holds only while timed_get binds in the same way.
PyType_Spec timed_spec{"latency.TimedFunction", sizeof(Timed), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       timed_slots};

PyObject* new_timed(PyObject* self, PyObject* func) {
  return kt::guard([&]() -> PyObject* {
    Timer* t = as_timer(self);
    // The type does not allow subclassing, so the type of self is the very one created with this
    // module.
    lat::State* st = lat::state_of_module(PyType_GetModule(Py_TYPE(self)));
    auto* tp = reinterpret_cast<PyTypeObject*>(st->timed_type);
    py::object obj = kt::steal(tp->tp_alloc(tp, 0));
    Timed* w = as_timed(obj.ptr());
    w->tracker = Py_NewRef(t->tracker);
    w->stage = Py_NewRef(t->stage);
    w->func = Py_NewRef(func);
    w->vectorcall = timed_vectorcall;
    // update_wrapper copies the function's name, docstring and attributes, sets __wrapped__ and
    // returns the wrapper, which becomes the decorator's result.
    return kt::call(st->update_wrapper, {obj.ptr(), func}).release().ptr();
  });
}

}  // namespace

namespace lat {

void setup_timer_types(PyObject* module) {
  State* st = state_of_module(module);
  PyObject* functools = PyImport_ImportModule("functools");
  if (!functools) kt::throw_py();
  py::object ft = kt::steal(functools);
  // Works on the null fields of a new state too, and stores the new reference before releasing an
  // old one.
  Py_XSETREF(st->partial, kt::getattr(functools, KT_NAME("partial")).release().ptr());
  Py_XSETREF(st->update_wrapper, kt::getattr(functools, KT_NAME("update_wrapper")).release().ptr());
  Py_XSETREF(st->timer_type,
             kt::steal(PyType_FromModuleAndSpec(module, &timer_spec, nullptr)).release().ptr());
  Py_XSETREF(st->timed_type,
             kt::steal(PyType_FromModuleAndSpec(module, &timed_spec, nullptr)).release().ptr());
}

py::object new_timer(State* st, PyObject* tracker, PyObject* stage) {
  auto* tp = reinterpret_cast<PyTypeObject*>(st->timer_type);
  // The allocation zeroes the fields and takes a reference to the heap type, which slot_dealloc
  // gives back.
  py::object obj = kt::steal(tp->tp_alloc(tp, 0));
  Timer* t = as_timer(obj.ptr());
  t->tracker = Py_NewRef(tracker);
  t->stage = Py_NewRef(stage);
  t->phase = kFresh;
  return obj;
}

}  // namespace lat
