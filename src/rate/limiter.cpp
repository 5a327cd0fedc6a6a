// PreciseRateLimiter: an absolute schedule of deadlines on time.perf_counter, waits cut
// into capped chunks, drift statistics, and one lock per object around every method.
//
// The state lives in the instance's attribute dictionary and every value is a Python
// object: attributes may hold ints, floats or anything numeric, so all arithmetic and
// comparisons go through the interpreter's number protocol and give exactly what the
// equivalent Python expressions give. `time`, `threading`, `min` and `max` are looked up
// in the module namespace at each use, so rebinding `rate.time` hands in another clock.
#include "limiter.h"

namespace {

py::object add(const py::object& a, const py::object& b) {
  return kt::steal(PyNumber_Add(a.ptr(), b.ptr()));
}
py::object sub(const py::object& a, const py::object& b) {
  return kt::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}
// `v <= 0` / `v > 0` as an if or while statement evaluates them.
bool compare_zero(const py::object& v, int op) {
  py::object r = kt::steal(PyObject_RichCompare(v.ptr(), KT_INT(0), op));
  return kt::truth(r.ptr());
}

py::object attr(PyObject* self, PyObject* name) { return kt::getattr(self, name); }
void set(PyObject* self, PyObject* name, const py::object& v) { kt::setattr(self, name, v.ptr()); }

py::object perf_counter(PyObject* globals) {
  py::object time = KT_GLOBAL(globals, "time");
  return kt::callm(KT_NAME("perf_counter"), {time.ptr()});
}

// The interpreter's own min and max, recognised by their C entry point so that a
// rebound name (in the module or in builtins) is still called as the object it is.
PyCFunction g_builtin_min = nullptr;
PyCFunction g_builtin_max = nullptr;

PyCFunction c_entry(PyObject* builtins, const char* name) {
  PyObject* f = PyDict_GetItemString(builtins, name);  // borrowed
  return f && PyCFunction_Check(f) ? PyCFunction_GET_FUNCTION(f) : nullptr;
}

// min(a, b) / max(a, b) as the name resolves at this call. For the builtins themselves
// the comparison is done here, as they do it for two arguments: b wins only if
// `b < a` (min) or `b > a` (max), so on a tie the first argument is kept.
py::object pick(PyObject* globals, PyObject* name, PyCFunction builtin, int op, PyObject* a,
                PyObject* b) {
  py::object f = kt::global(globals, name);
  if (builtin && PyCFunction_Check(f.ptr()) && PyCFunction_GET_FUNCTION(f.ptr()) == builtin) {
    int r = PyObject_RichCompareBool(b, a, op);
    if (r < 0) kt::throw_py();
    return kt::borrow(r ? b : a);
  }
  return kt::call(f.ptr(), {a, b});
}

// A special method as the with statement finds it: on the type. Plain functions and
// method descriptors are called with the object prepended (no bound method is made);
// anything else is bound through its descriptor protocol.
struct Special {
  py::object fn;
  bool prepend_self = false;
};

Special lookup_special(PyObject* obj, PyObject* name) {
  PyObject* found = _PyType_Lookup(Py_TYPE(obj), name);  // borrowed, sets no error
  if (!found) return {};
  py::object hold = kt::borrow(found);
  if (PyFunction_Check(found) || Py_IS_TYPE(found, &PyMethodDescr_Type)) return {hold, true};
  descrgetfunc get = Py_TYPE(found)->tp_descr_get;
  if (!get) return {hold, false};
  return {kt::steal(get(found, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)))), false};
}

PyObject* call_special(const Special& s, PyObject* self, PyObject* a0, PyObject* a1, PyObject* a2,
                       size_t nargs) {
  PyObject* args[] = {self, a0, a1, a2};
  if (s.prepend_self) return PyObject_Vectorcall(s.fn.ptr(), args, nargs + 1, nullptr);
  return PyObject_Vectorcall(s.fn.ptr(), args + 1, nargs, nullptr);
}

// `with self._lock: return body()`. The lock is read afresh; its __exit__ runs on every
// way out, with the exception as the one being handled so that anything __exit__ raises
// chains to it, and a true result from __exit__ swallows the exception (the method then
// falls through to None, as a function body would).
template <class Body>
py::object with_lock(PyObject* self, Body&& body) {
  py::object mgr = attr(self, KT_NAME("_lock"));
  Special enter = lookup_special(mgr.ptr(), KT_NAME("__enter__"));
  if (!enter.fn) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(mgr.ptr())->tp_name);
    kt::throw_py();
  }
  Special exit = lookup_special(mgr.ptr(), KT_NAME("__exit__"));
  if (!exit.fn) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the context manager protocol "
                 "(missed __exit__ method)",
                 Py_TYPE(mgr.ptr())->tp_name);
    kt::throw_py();
  }
  kt::steal(call_special(enter, mgr.ptr(), nullptr, nullptr, nullptr, 0));

  py::object result;
  try {
    result = body();
  } KT_CATCH_ALL {
    KT_PASS_FORCED_UNWIND();
    kt::restore_cpp_exception();
    PyObject *type, *value, *tb;
    kt::fetch_normalized(&type, &value, &tb);
    PyObject* res;
    {
      kt::Handling scope(value);
      res = call_special(exit, mgr.ptr(), type, value, tb ? tb : Py_None, 3);
    }
    int swallow = res ? PyObject_IsTrue(res) : -1;
    Py_XDECREF(res);
    if (swallow != 0) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      if (swallow < 0) kt::throw_py();
      return kt::borrow(Py_None);
    }
    PyErr_Restore(type, value, tb);
    kt::throw_py();
  }
  kt::steal(call_special(exit, mgr.ptr(), Py_None, Py_None, Py_None, 3));
  return result;
}

}  // namespace

KT_METHOD(PreciseRateLimiter, __init__,
          "\n        Args:\n"
          "            frequency: target frequency in Hz\n"
          "            max_sleep_time: maximum single sleep in seconds (avoids long blocking)\n"
          "        ",
          {"frequency"}, {"max_sleep_time", 0.1}) {
  PyObject* self = ctx.self;
  kt::setattr(self, KT_NAME("frequency"), a[0]);
  set(self, KT_NAME("period"), kt::steal(PyNumber_TrueDivide(KT_FLOAT(1.0), a[0])));
  kt::setattr(self, KT_NAME("max_sleep_time"), a[1]);
  kt::setattr(self, KT_NAME("_next_time"), Py_None);
  set(self, KT_NAME("_last_sleep_time"), kt::pyfloat(0.0));
  py::object threading = KT_GLOBAL(ctx.globals, "threading");
  set(self, KT_NAME("_lock"), kt::callm(KT_NAME("Lock"), {threading.ptr()}));
  kt::setattr(self, KT_NAME("_total_sleeps"), KT_INT(0));
  set(self, KT_NAME("_total_drift"), kt::pyfloat(0.0));
  set(self, KT_NAME("_max_drift"), kt::pyfloat(0.0));
  return kt::borrow(Py_None);
}

KT_METHOD(PreciseRateLimiter, sleep,
          "\n        Sleep until the next cycle.\n\n"
          "        Returns:\n"
          "            the sleep time requested, in seconds\n"
          "        ") {
  PyObject* self = ctx.self;
  PyObject* g = ctx.globals;
  return with_lock(self, [&]() -> py::object {
    // Read after the lock is held: waiting for it counts as lateness.
    py::object current = perf_counter(g);
    if (attr(self, KT_NAME("_next_time")).ptr() == Py_None)
      set(self, KT_NAME("_next_time"), add(current, attr(self, KT_NAME("period"))));
    py::object sleep_time = sub(attr(self, KT_NAME("_next_time")), current);

    if (compare_zero(sleep_time, Py_LE)) {
      // Late: record the lateness and restart the schedule from now.
      py::object drift = kt::steal(PyNumber_Negative(sleep_time.ptr()));
      set(self, KT_NAME("_total_drift"), add(attr(self, KT_NAME("_total_drift")), drift));
      py::object prev = attr(self, KT_NAME("_max_drift"));
      set(self, KT_NAME("_max_drift"),
          pick(g, KT_NAME("max"), g_builtin_max, Py_GT, prev.ptr(), drift.ptr()));
      set(self, KT_NAME("_next_time"), add(current, attr(self, KT_NAME("period"))));
      return kt::pyfloat(0.0);
    }

    py::object actual = kt::pyfloat(0.0);
    while (compare_zero(sleep_time, Py_GT)) {
      // A signal that arrived between chunks is acted on here, not after the whole wait;
      // nothing has been committed yet, so a raising handler leaves the state intact.
      if (PyErr_CheckSignals() < 0) kt::throw_py();
      py::object cap = attr(self, KT_NAME("max_sleep_time"));
      py::object chunk = pick(g, KT_NAME("min"), g_builtin_min, Py_LT, sleep_time.ptr(), cap.ptr());
      py::object time = KT_GLOBAL(g, "time");
      kt::callm(KT_NAME("sleep"), {time.ptr(), chunk.ptr()});
      actual = add(actual, chunk);  // the requested length, never a measured one
      sleep_time = sub(sleep_time, chunk);
      if (compare_zero(sleep_time, Py_GT)) {
        // Capped chunk: measure again so the next chunk absorbs this one's oversleep.
        current = perf_counter(g);
        sleep_time = sub(attr(self, KT_NAME("_next_time")), current);
      }
    }
    // Fixed rate: one period after the deadline served, however late the wake-up.
    set(self, KT_NAME("_next_time"),
        add(attr(self, KT_NAME("_next_time")), attr(self, KT_NAME("period"))));
    set(self, KT_NAME("_total_sleeps"),
        add(attr(self, KT_NAME("_total_sleeps")), kt::borrow(KT_INT(1))));
    set(self, KT_NAME("_last_sleep_time"), actual);
    return actual;
  });
}

KT_METHOD(PreciseRateLimiter, set_frequency,
          "\n        Set a new target frequency.\n\n"
          "        Args:\n"
          "            frequency: new target frequency in Hz\n"
          "        ",
          {"frequency"}) {
  PyObject* self = ctx.self;
  PyObject* frequency = a[0];
  return with_lock(self, [&]() -> py::object {
    kt::setattr(self, KT_NAME("frequency"), frequency);
    set(self, KT_NAME("period"), kt::steal(PyNumber_TrueDivide(KT_FLOAT(1.0), frequency)));
    return kt::borrow(Py_None);
  });
}

KT_METHOD(PreciseRateLimiter, get_stats, "Return a dictionary of statistics.") {
  PyObject* self = ctx.self;
  PyObject* g = ctx.globals;
  return with_lock(self, [&]() -> py::object {
    py::object total_drift = attr(self, KT_NAME("_total_drift"));
    py::object count = attr(self, KT_NAME("_total_sleeps"));
    py::object divisor = pick(g, KT_NAME("max"), g_builtin_max, Py_GT, count.ptr(), KT_INT(1));
    py::object avg = kt::steal(PyNumber_TrueDivide(total_drift.ptr(), divisor.ptr()));

    struct Entry {
      PyObject* key;  // interned: hashed once per process
      py::object value;
    };
    Entry entries[] = {
        {KT_NAME("frequency"), attr(self, KT_NAME("frequency"))},
        {KT_NAME("period"), attr(self, KT_NAME("period"))},
        {KT_NAME("total_sleeps"), attr(self, KT_NAME("_total_sleeps"))},
        {KT_NAME("total_drift"), attr(self, KT_NAME("_total_drift"))},
        {KT_NAME("max_drift"), attr(self, KT_NAME("_max_drift"))},
        {KT_NAME("avg_drift"), avg},
        {KT_NAME("last_sleep_time"), attr(self, KT_NAME("_last_sleep_time"))},
    };
    py::object d = kt::steal(_PyDict_NewPresized(7));
    for (const Entry& e : entries)
      if (PyDict_SetItem(d.ptr(), e.key, e.value.ptr()) < 0) kt::throw_py();
    return d;
  });
}

KT_METHOD(PreciseRateLimiter, reset_stats, "Reset statistics") {
  PyObject* self = ctx.self;
  return with_lock(self, [&]() -> py::object {
    kt::setattr(self, KT_NAME("_total_sleeps"), KT_INT(0));
    set(self, KT_NAME("_total_drift"), kt::pyfloat(0.0));
    set(self, KT_NAME("_max_drift"), kt::pyfloat(0.0));
    return kt::borrow(Py_None);
  });
}

namespace rate {

void add_precise_rate_limiter(PyObject* module) {
  if (!g_builtin_min) {
    g_builtin_min = c_entry(PyEval_GetBuiltins(), "min");
    g_builtin_max = c_entry(PyEval_GetBuiltins(), "max");
  }
  py::object cls =
      kt::make_class(module, "PreciseRateLimiter",
                     "\n    High-precision rate limiter on time.perf_counter.\n\n"
                     "    - automatic drift compensation: deadlines follow an absolute schedule\n"
                     "    - thread-safe: one lock per limiter\n"
                     "    - the frequency can be changed at run time\n    ",
                     {&PreciseRateLimiter___init___def, &PreciseRateLimiter_sleep_def,
                      &PreciseRateLimiter_set_frequency_def, &PreciseRateLimiter_get_stats_def,
                      &PreciseRateLimiter_reset_stats_def});
  kt::bind(module, "PreciseRateLimiter", cls.ptr());
}

}  // namespace rate
