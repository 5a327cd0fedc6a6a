// Pieces of the generic paths shared by the math families: the interpreter's operations,
// one call each, in the order the Python expressions evaluate them.
#pragma once

#include "kt.h"

namespace kinetrack::math {

inline py::object mul(PyObject* a, PyObject* b) { return kt::steal(PyNumber_Multiply(a, b)); }
inline py::object add(PyObject* a, PyObject* b) { return kt::steal(PyNumber_Add(a, b)); }
inline py::object sub(PyObject* a, PyObject* b) { return kt::steal(PyNumber_Subtract(a, b)); }

// [q[1], q[2], q[3], q[0]]: scalar-first reordered to scalar-last by indexing.
inline py::object xyzw_list(PyObject* q) {
  py::object x = kt::getitem(q, KT_INT(1));
  py::object y = kt::getitem(q, KT_INT(2));
  py::object z = kt::getitem(q, KT_INT(3));
  py::object w = kt::getitem(q, KT_INT(0));
  return kt::list({x.ptr(), y.ptr(), z.ptr(), w.ptr()});
}

// [q[3], q[0], q[1], q[2]]: scalar-last reordered to scalar-first by indexing.
inline py::object wxyz_list(PyObject* q) {
  py::object w = kt::getitem(q, KT_INT(3));
  py::object x = kt::getitem(q, KT_INT(0));
  py::object y = kt::getitem(q, KT_INT(1));
  py::object z = kt::getitem(q, KT_INT(2));
  return kt::list({w.ptr(), x.ptr(), y.ptr(), z.ptr()});
}

// np.<name>, `np` resolved in the module namespace now.
inline py::object np_attr(PyObject* globals, PyObject* name) {
  return kt::getattr(KT_GLOBAL(globals, "np").ptr(), name);
}

}  // namespace kinetrack::math
