// LatencyTracker: bounded per-stage windows of durations, cycle totals and rate samples.
#include "latency.h"

namespace {

// Keeps all tracker state in ordinary instance attributes, read again at each use so that a
// replaced attribute is honoured. start_cycle samples the rate, stamps the start and empties
// current_cycle; the timers made by measure fill it along with the per-stage windows; end_cycle
// adds the total and returns a copy. The statistics methods read the windows, which carry over
// from cycle to cycle. A full cycle is therefore start_cycle, the measured blocks, then end_cycle.
py::object attr(PyObject* self, PyObject* name) { return kt::getattr(self, name); }

}  // namespace

KT_METHOD(LatencyTracker, __init__, nullptr, {"window_size", 50}) {
  PyObject* self = ctx.self;
  PyObject* window_size = a[0];
  kt::setattr(self, KT_NAME("window_size"), window_size);
  // The factory keeps the value passed here, not the attribute.
  py::object defaultdict = KT_GLOBAL(ctx.globals, "defaultdict");
  py::object deque = KT_GLOBAL(ctx.globals, "deque");
  // Each new stage gets its own deque from this factory. With a window_size of 3, durations 1, 2,
  // 3, 4 leave 2, 3, 4.
  py::object factory =
      kt::call(lat::state_for(self)->partial, {deque.ptr(), window_size}, KT_KWNAMES("maxlen"));
  kt::setattr(self, KT_NAME("measurements"), kt::call(defaultdict.ptr(), {factory.ptr()}).ptr());
  kt::setattr(self, KT_NAME("current_cycle"), kt::steal(PyDict_New()).ptr());
  kt::setattr(self, KT_NAME("cycle_start_time"), Py_None);
  kt::setattr(self, KT_NAME("last_cycle_start_time"), Py_None);
  // Built last: deque validates window_size only here.
  py::object deque2 = KT_GLOBAL(ctx.globals, "deque");
  kt::setattr(self, KT_NAME("fps_measurements"),
              kt::call(deque2.ptr(), {window_size}, KT_KWNAMES("maxlen")).ptr());
  return kt::borrow(Py_None);
}

// On every stage's path: the module comes from the defining class directly, without a
// search of the instance's type.
KT_METHOD(LatencyTracker, measure, "Context manager for measuring a single stage.", {"stage"}) {
  PyObject* module = PyType_GetModule(ctx.cls);
  if (!module) kt::throw_py();
  // Nothing is timed yet: the clock is read when the returned object is entered.
  return lat::new_timer(lat::state_of_module(module), ctx.self, a[0]);
}

KT_METHOD(LatencyTracker, start_cycle, "Start a new measurement cycle.") {
  PyObject* self = ctx.self;
  py::object now = lat::read_clock(ctx.globals);
  py::object last = attr(self, KT_NAME("last_cycle_start_time"));
  // The first start has no predecessor, so it adds no sample; n starts give n - 1 rates.
  if (last.ptr() != Py_None) {
    py::object fps;
    if (PyFloat_CheckExact(now.ptr()) && PyFloat_CheckExact(last.ptr())) {
      // The interpreter's float arithmetic, done in place.
      const double cycle = PyFloat_AS_DOUBLE(now.ptr()) - PyFloat_AS_DOUBLE(last.ptr());
      // Starts at 10.0 and 10.25 give 4.0. A cycle of zero or negative length counts as 0.0 and
      // avoids the division.
      fps = kt::pyfloat(cycle > 0 ? 1.0 / cycle : 0.0);
    } else {
      PyObject* const zero = KT_INT(0);
      PyObject* const one = KT_FLOAT(1.0);
      // The same rule for other number types: int readings 3 and 5 give a cycle of 2 and a rate of
      // 0.5.
      py::object cycle = kt::steal(PyNumber_Subtract(now.ptr(), last.ptr()));
      int positive = PyObject_RichCompareBool(cycle.ptr(), zero, Py_GT);
      if (positive < 0) kt::throw_py();
      fps = positive ? kt::steal(PyNumber_TrueDivide(one, cycle.ptr())) : kt::pyfloat(0.0);
    }
    py::object window = attr(self, KT_NAME("fps_measurements"));
    kt::callm(KT_NAME("append"), {window.ptr(), fps.ptr()});
  }
  // Stored only after the sample is appended, so a failure above leaves the previous stamps in
  // place. One reading serves both the next rate and this cycle's total.
  kt::setattr(self, KT_NAME("last_cycle_start_time"), now.ptr());
  kt::setattr(self, KT_NAME("cycle_start_time"), now.ptr());
  py::object current = attr(self, KT_NAME("current_cycle"));
  // Empties the same dict in place, which is why end_cycle gives callers a copy.
  kt::callm(KT_NAME("clear"), {current.ptr()});
  return kt::borrow(Py_None);
}

KT_METHOD(LatencyTracker, end_cycle, "End current cycle and return measurements.") {
  PyObject* self = ctx.self;
  // None before the first start_cycle, in which case no total is recorded. This is a truth test,
  // so a start reading of zero also skips it.
  if (kt::truth(attr(self, KT_NAME("cycle_start_time")).ptr())) {
    py::object now = lat::read_clock(ctx.globals);
    py::object start = attr(self, KT_NAME("cycle_start_time"));
    py::object total = lat::duration_ms(now.ptr(), start.ptr());
    py::object current = attr(self, KT_NAME("current_cycle"));
    kt::setitem(current.ptr(), KT_NAME("total"), total.ptr());
    py::object measurements = attr(self, KT_NAME("measurements"));
    py::object window = kt::getitem(measurements.ptr(), KT_NAME("total"));
    // The start time stays set, so another end_cycle before the next start_cycle records a further
    // total from the same start.
    kt::callm(KT_NAME("append"), {window.ptr(), total.ptr()});
  }
  py::object current = attr(self, KT_NAME("current_cycle"));
  // An exact dict is copied directly; any other mapping goes through its own copy method.
  if (PyDict_CheckExact(current.ptr())) return kt::steal(PyDict_Copy(current.ptr()));
  return kt::callm(KT_NAME("copy"), {current.ptr()});
}

KT_METHOD(LatencyTracker, get_stats, "Get statistics for specified stages or all stages.",
          {"stages", kt::None}) {
  PyObject* self = ctx.self;
  py::object stages = kt::borrow(a[0]);
  if (stages.ptr() == Py_None) {
    py::object measurements = attr(self, KT_NAME("measurements"));
    py::object keys = kt::callm(KT_NAME("keys"), {measurements.ptr()});
    // A list fixed before the loop, so a stage that first appears meanwhile cannot disturb the
    // iteration.
    stages = kt::steal(PySequence_List(keys.ptr()));
  }
  py::object stats = kt::steal(PyDict_New());
  py::object it = kt::steal(PyObject_GetIter(stages.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object stage = kt::steal(raw);
    py::object measurements = attr(self, KT_NAME("measurements"));
    // get, because indexing the defaultdict would create an empty window for an unknown stage.
    py::object window = kt::callm(KT_NAME("get"), {measurements.ptr(), raw});
    // Catches both a missing stage and a window with nothing in it, so the calculations below have
    // at least one value.
    if (!kt::truth(window.ptr())) {
      PyErr_Format(PyExc_ValueError, "No stage=%R in stages=%R!", raw, stages.ptr());
      kt::throw_py();
    }
    // One snapshot feeds every figure, so they agree even if the window grows meanwhile. Durations
    // 2, 4, 6 give count 3, mean 4, deviation 2, minimum 2 and maximum 6.
    py::object data = kt::steal(PySequence_List(window.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(data.ptr());
    py::object cls = KT_GLOBAL(ctx.globals, "LatencyStats");
    py::object count = kt::steal(PyLong_FromSsize_t(n));
    py::object statistics = KT_GLOBAL(ctx.globals, "statistics");
    py::object mean = kt::callm(KT_NAME("mean"), {statistics.ptr(), data.ptr()});
    py::object std;
    // stdev is the sample deviation and raises for fewer than two values, so a single duration
    // reports 0.0.
    if (n > 1) {
      py::object statistics2 = KT_GLOBAL(ctx.globals, "statistics");
      std = kt::callm(KT_NAME("stdev"), {statistics2.ptr(), data.ptr()});
    } else {
      std = kt::pyfloat(0.0);
    }
    py::object min = KT_GLOBAL(ctx.globals, "min");
    py::object lo = kt::call(min.ptr(), {data.ptr()});
    py::object max = KT_GLOBAL(ctx.globals, "max");
    py::object hi = kt::call(max.ptr(), {data.ptr()});
    py::object record =
        kt::call(cls.ptr(), {raw, count.ptr(), mean.ptr(), std.ptr(), lo.ptr(), hi.ptr()},
                 KT_KWNAMES("stage", "count", "mean_ms", "std_ms", "min_ms", "max_ms"));
    kt::setitem(stats.ptr(), raw, record.ptr());
  }
  // The iterator returns null both at its end and on failure; only a pending error tells them
  // apart.
  if (PyErr_Occurred()) kt::throw_py();
  return stats;
}

KT_METHOD(LatencyTracker, get_stats_str, "Get formatted one-line latency statistics string.") {
  // Called as a method on the instance, so a subclass's get_stats is used.
  py::object stats = kt::callm(KT_NAME("get_stats"), {ctx.self});
  if (!kt::truth(stats.ptr())) return kt::steal(PyUnicode_FromString(""));
  // Fixes both the order and the selection: stages with other names are left out of the string.
  PyObject* const order[] = {KT_NAME("read_state"), KT_NAME("preprocessing"),
                             KT_NAME("inference"),  KT_NAME("postprocessing"),
                             KT_NAME("action_pub"), KT_NAME("total")};
  PyObject* const spec = KT_NAME(".3f");
  py::object parts = kt::steal(PyList_New(0));
  for (PyObject* name : order) {
    int has = PySequence_Contains(stats.ptr(), name);
    if (has < 0) kt::throw_py();
    if (!has) continue;
    py::object stat = kt::getitem(stats.ptr(), name);
    py::object mean = kt::steal(PyObject_Format(attr(stat.ptr(), KT_NAME("mean_ms")).ptr(), spec));
    py::object std = kt::steal(PyObject_Format(attr(stat.ptr(), KT_NAME("std_ms")).ptr(), spec));
    // 0x00B1 is the plus-minus sign. A mean of 4 and a deviation of 2 for inference read
    // "inference: 4.000±2.000ms".
    py::object part =
        kt::steal(PyUnicode_FromFormat("%U: %U%c%Ums", name, mean.ptr(), 0x00B1, std.ptr()));
    if (PyList_Append(parts.ptr(), part.ptr()) < 0) kt::throw_py();
  }
  if (PyList_GET_SIZE(parts.ptr()) == 0) return kt::steal(PyUnicode_FromString(""));
  return kt::steal(PyUnicode_Join(KT_NAME(" | "), parts.ptr()));
}

KT_METHOD(LatencyTracker, get_fps, "Get current FPS (frames per second) based on cycle timing.") {
  // mean raises on empty data, so the rate is 0.0 until a second start_cycle has added a sample.
  if (!kt::truth(attr(ctx.self, KT_NAME("fps_measurements")).ptr())) return kt::pyfloat(0.0);
  py::object statistics = KT_GLOBAL(ctx.globals, "statistics");
  py::object window = attr(ctx.self, KT_NAME("fps_measurements"));
  // Averages the rates, not the cycle times: cycles of 0.5 s and 0.25 s give 2 and 4, so the
  // result is 3.
  return kt::callm(KT_NAME("mean"), {statistics.ptr(), window.ptr()});
}

// Clearing in place keeps the defaultdict and its factory, so later stages get windows of the same
// length. The rate samples and cycle stamps are not touched.
KT_METHOD(LatencyTracker, reset, "Reset all measurements.") {
  py::object measurements = attr(ctx.self, KT_NAME("measurements"));
  kt::callm(KT_NAME("clear"), {measurements.ptr()});
  py::object current = attr(ctx.self, KT_NAME("current_cycle"));
  kt::callm(KT_NAME("clear"), {current.ptr()});
  return kt::borrow(Py_None);
}

namespace lat {

void add_latency_tracker(PyObject* module) {
  py::object cls = kt::make_class(
      module, "LatencyTracker", "Minimal latency measurement system.",
      {&LatencyTracker___init___def, &LatencyTracker_measure_def, &LatencyTracker_start_cycle_def,
       &LatencyTracker_end_cycle_def, &LatencyTracker_get_stats_def,
       &LatencyTracker_get_stats_str_def, &LatencyTracker_get_fps_def, &LatencyTracker_reset_def});
  kt::bind(module, "LatencyTracker", cls.ptr());
}

}  // namespace lat
