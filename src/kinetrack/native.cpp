// Shared steps of the native paths.
#include "native.h"

#include "kernels/rotation.h"

namespace kt {

py::object apply_inverse_rows(const double* q, PyObject* rows) {
  double inv[4];
  rot::inv(q, inv);
  py::array_t<double> m = new_f64({3, 3});
  rot::as_matrix(inv, m.mutable_data());
  static PyObject* matmul = PyObject_GetAttrString(bound.np, "matmul");
  if (!matmul) throw_py();
  py::object mt = getattr(m.ptr(), KT_NAME("T"));
  return call(matmul, {rows, mt.ptr()});
}

}  // namespace kt
