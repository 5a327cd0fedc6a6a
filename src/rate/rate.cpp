// The deliverable rate: a loop pacer on the interpreter's high-resolution clock.
#include "kt.h"
#include "limiter.h"

namespace {

void setup_rate(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  kt::bind(module, "__doc__", Py_None);
  kt::bind(module, "threading", kt::import_module(globals, "threading").ptr());
  kt::bind(module, "time", kt::import_module(globals, "time").ptr());
  rate::add_precise_rate_limiter(module);
  // A second name for the very same class object.
  kt::bind(module, "RateLimiter", KT_GLOBAL(globals, "PreciseRateLimiter").ptr());
}

}  // namespace

KT_MODULE(rate, setup_rate);
