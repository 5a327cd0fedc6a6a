// Component-order converters between [w, x, y, z] and [x, y, z, w].
#include "kinetrack.h"
#include "numpy_direct.h"

namespace {

// np.array([v[order[0]], ..., v[order[3]]])
py::object reorder(PyObject* module, PyObject* arg, const int (&order)[4]) {
  py::object v[4];
  kt::unpack(arg, v, 4);
  py::object np = KT_GLOBAL(PyModule_GetDict(module), "np");
  py::object array = kt::getattr(np.ptr(), KT_NAME("array"));
  py::object lst = kt::list({v[order[0]].ptr(), v[order[1]].ptr(), v[order[2]].ptr(),
                             v[order[3]].ptr()});
  return kt::call(array.ptr(), {lst.ptr()});
}

// A (4,) float64 array, or a list/tuple of four floats, while np is numpy: the new float64
// array that np.array of the four values gives.
PyObject* reorder_native(PyObject* module, PyObject* arg, const int (&order)[4]) {
  double v[4];
  if (!kt::np_is_numpy(PyModule_GetDict(module)) || !kt::npd::read_f64(arg, v, 4)) return nullptr;
  const double out[4] = {v[order[0]], v[order[1]], v[order[2]], v[order[3]]};
  return kt::npd::f64_array(out, 4).release().ptr();
}

}  // namespace

KT_FUNCTION(wxyz_to_xyzw, "把 [w, x, y, z] 转换成 [x, y, z, w]", {"q_wxyz"}) {
  if (PyObject* r = reorder_native(module, a[0], {1, 2, 3, 0})) return kt::steal(r);
  return reorder(module, a[0], {1, 2, 3, 0});
}

KT_FUNCTION(xyzw_to_wxyz, "把 [x, y, z, w] 转换成 [w, x, y, z]", {"q_xyzw"}) {
  if (PyObject* r = reorder_native(module, a[0], {3, 0, 1, 2})) return kt::steal(r);
  return reorder(module, a[0], {3, 0, 1, 2});
}
