// Component-order converters between [w, x, y, z] and [x, y, z, w].
#include "kinetrack.h"

namespace {

// `a, b, c, d = arg` with the interpreter's own unpacking errors.
void unpack4(PyObject* arg, py::object (&out)[4]) {
  PyObject* it = PyObject_GetIter(arg);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(arg)->tp_iter == nullptr &&
        !PySequence_Check(arg))
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(arg)->tp_name);
    kt::throw_py();
  }
  py::object iter = kt::steal(it);
  for (int i = 0; i < 4; ++i) {
    PyObject* v = PyIter_Next(it);
    if (!v) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", i);
      kt::throw_py();
    }
    out[i] = kt::steal(v);
  }
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
    kt::throw_py();
  }
  if (PyErr_Occurred()) kt::throw_py();
}

// np.array([v[order[0]], ..., v[order[3]]])
py::object reorder(PyObject* module, PyObject* arg, const int (&order)[4]) {
  py::object v[4];
  unpack4(arg, v);
  py::object np = KT_GLOBAL(PyModule_GetDict(module), "np");
  py::object array = kt::getattr(np.ptr(), KT_NAME("array"));
  py::object lst = kt::list({v[order[0]].ptr(), v[order[1]].ptr(), v[order[2]].ptr(),
                             v[order[3]].ptr()});
  return kt::call(array.ptr(), {lst.ptr()});
}

}  // namespace

KT_FUNCTION(wxyz_to_xyzw, "把 [w, x, y, z] 转换成 [x, y, z, w]", {"q_wxyz"}) {
  return reorder(module, a[0], {1, 2, 3, 0});
}

KT_FUNCTION(xyzw_to_wxyz, "把 [x, y, z, w] 转换成 [w, x, y, z]", {"q_xyzw"}) {
  return reorder(module, a[0], {3, 0, 1, 2});
}
