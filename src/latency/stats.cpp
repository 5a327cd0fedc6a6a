// LatencyStats: one stage's statistics, a record made by dataclasses.dataclass.
#include <limits>

#include "latency.h"

namespace lat {

// Builds the class as a class statement would: it fills a namespace dictionary, calls type(name,
// bases, namespace), then passes the class through dataclass, which derives __init__, __repr__ and
// __eq__ from the annotations.
void add_latency_stats(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  py::object modname = kt::getattr(module, KT_NAME("__name__"));
  struct Field {
    const char* name;
    const char* annotation;
    py::object default_value;  // null: required
  };
  // The dataclass takes its fields in this order. The field without a default has to stay first,
  // since a required field after a defaulted one is a TypeError. With an infinite min_ms, any
  // finite duration is smaller than the default.
  const Field fields[] = {
      {"stage", "str", py::object()},
      {"count", "int", kt::pyint(0)},
      {"mean_ms", "float", kt::pyfloat(0.0)},
      {"std_ms", "float", kt::pyfloat(0.0)},
      {"min_ms", "float", kt::pyfloat(std::numeric_limits<double>::infinity())},
      {"max_ms", "float", kt::pyfloat(0.0)},
  };
  // Namespace in the order a class statement fills it; annotations stay source text.
  py::object ns = kt::steal(PyDict_New());
  kt::setitem(ns.ptr(), KT_NAME("__module__"), modname.ptr());
  kt::setitem(ns.ptr(), KT_NAME("__qualname__"), kt::pystr("LatencyStats").ptr());
  py::object annotations = kt::steal(PyDict_New());
  kt::setitem(ns.ptr(), KT_NAME("__annotations__"), annotations.ptr());
  kt::setitem(ns.ptr(), KT_NAME("__doc__"),
              kt::pystr("Statistics for a stage over multiple measurements.").ptr());
  for (const Field& f : fields) {
    py::object name = kt::steal(PyUnicode_InternFromString(f.name));
    kt::setitem(annotations.ptr(), name.ptr(), kt::pystr(f.annotation).ptr());
    // A default becomes a class attribute in the namespace; stage gets only its annotation, which
    // makes it a required argument.
    if (f.default_value) kt::setitem(ns.ptr(), name.ptr(), f.default_value.ptr());
  }
  py::object bases = kt::steal(PyTuple_New(0));
  py::object cls = kt::call(reinterpret_cast<PyObject*>(&PyType_Type),
                            {kt::pystr("LatencyStats").ptr(), bases.ptr(), ns.ptr()});
  py::object dataclass = KT_GLOBAL(globals, "dataclass");
  cls = kt::call(dataclass.ptr(), {cls.ptr()});
  kt::bind(module, "LatencyStats", cls.ptr());
}

}  // namespace lat
