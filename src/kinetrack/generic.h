// Pieces of the generic path shared by the math families.
#pragma once

#include "kinetrack.h"

namespace kt::gen {

// The Python ints 0 to 4, made once.
inline PyObject* int_const(int which) {
  static PyObject* v[5] = {};
  if (!v[which]) v[which] = pyint(which).release().ptr();
  return v[which];
}

// [q[1], q[2], q[3], q[0]]: scalar-first reordered to scalar-last by indexing.
inline py::object xyzw_list(PyObject* q) {
  py::object x = getitem(q, int_const(1));
  py::object y = getitem(q, int_const(2));
  py::object z = getitem(q, int_const(3));
  py::object w = getitem(q, int_const(0));
  return list({x.ptr(), y.ptr(), z.ptr(), w.ptr()});
}

}  // namespace kt::gen
