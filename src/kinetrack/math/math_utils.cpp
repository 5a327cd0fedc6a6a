// Set-up of the module math_utils: imports, logger, then the functions in their public
// order, then TransformAlignment.
#include "kinetrack.h"
#include "math/functions.h"
#include "native/gates.h"

namespace kinetrack {

namespace {

void setup_math_utils(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  kt::bind(module, "__doc__", Py_None);
  py::object np = kt::import_module(globals, "numpy");
  kt::bind(module, "np", np.ptr());
  kt::bind(module, "Optional", kt::import_from(globals, "typing", "Optional").ptr());
  kt::bind(module, "Tuple", kt::import_from(globals, "typing", "Tuple").ptr());
  py::object R = kt::import_from(globals, "scipy.spatial.transform", "Rotation");
  kt::bind(module, "R", R.ptr());
  kt::bind(module, "torch", kt::import_module(globals, "torch").ptr());
  py::object logging = kt::import_module(globals, "logging");
  kt::bind(module, "logging", logging.ptr());
  py::object name = KT_GLOBAL(globals, "__name__");
  kt::bind(module, "logger", kt::callm(KT_NAME("getLogger"), {logging.ptr(), name.ptr()}).ptr());
#define KT_MATH_ADD(fn) kt::add_function(module, math::fn);
  KT_MATH_FUNCTIONS(KT_MATH_ADD)
#undef KT_MATH_ADD
  add_transform_alignment(module);
  native::bind_libraries(np.ptr(), R.ptr());
}

}  // namespace

// Served by kinetrack's finder: no PyInit of its own.
PyModuleDef math_utils_def = kt::module_def<setup_math_utils>("math_utils");

}  // namespace kinetrack
