// Pieces of the generic paths shared by the math families: the interpreter's operations,
// one call each, in the order the Python expressions evaluate them.
#pragma once

#include <initializer_list>

#include "kt.h"

namespace kinetrack::math {

inline py::object mul(PyObject* a, PyObject* b) { return kt::steal(PyNumber_Multiply(a, b)); }
inline py::object add(PyObject* a, PyObject* b) { return kt::steal(PyNumber_Add(a, b)); }
inline py::object sub(PyObject* a, PyObject* b) { return kt::steal(PyNumber_Subtract(a, b)); }

// [q[i] for i in order]: components reordered by indexing, one item at a time.
inline py::object items(PyObject* q, std::initializer_list<long> order) {
  py::object l = kt::steal(PyList_New(0));
  for (long i : order)
    if (PyList_Append(l.ptr(), kt::getitem(q, kt::pyint(i).ptr()).ptr()) < 0) kt::throw_py();
  return l;
}
// Scalar-first to scalar-last, and back.
inline py::object xyzw_list(PyObject* q) { return items(q, {1, 2, 3, 0}); }
inline py::object wxyz_list(PyObject* q) { return items(q, {3, 0, 1, 2}); }

// np.<name>, `np` resolved in the module namespace now.
inline py::object np_attr(PyObject* globals, PyObject* name) {
  return kt::getattr(KT_GLOBAL(globals, "np").ptr(), name);
}

}  // namespace kinetrack::math
