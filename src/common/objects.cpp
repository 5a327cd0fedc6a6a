/*
 * Spreads an iterable over a fixed number of slots; slots filled before a failure keep their new
 * values.
 */
#include "objects.h"

namespace kt {

void unpack(PyObject* seq, py::object* out, int n) {
  PyObject* it = PyObject_GetIter(seq);
  if (!it) {
    // A TypeError raised inside an existing `__iter__` keeps its own text; only a type with no
    // iteration support gets this message.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(seq)->tp_iter == nullptr &&
        !PySequence_Check(seq))
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(seq)->tp_name);
    throw_py();
  }
  py::object iter = steal(it);
  for (int i = 0; i < n; ++i) {
    PyObject* v = PyIter_Next(it);
    if (!v) {
      // Null means exhausted or failed; an error already set is kept.
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
      throw_py();
    }
    out[i] = steal(v);
  }
  // The interpreter asks for exactly one more item and consumes nothing beyond it.
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
    throw_py();
  }
  if (PyErr_Occurred()) throw_py();
}

}  // namespace kt
