// Shared steps of the native paths.
#include "native.h"

#include "kernels/rotation.h"

namespace kt {

py::object apply_inverse_rows(const double* q, PyObject* rows) {
  double inv[4];
  rot::inv(q, inv);
  py::array_t<double> m = new_f64({3, 3});
  rot::as_matrix(inv, m.mutable_data());
  // The product as SciPy forms it, for the same bits and layout: rows @ m.T for one row,
  // (m @ rows.T).T (a Fortran-ordered view) for several.
  if (ndim(rows) == 2 && dims(rows)[0] > 1) {
    py::object rt = getattr(rows, KT_NAME("T"));
    py::object p = steal(PyNumber_MatrixMultiply(m.ptr(), rt.ptr()));
    return getattr(p.ptr(), KT_NAME("T"));
  }
  py::object mt = getattr(m.ptr(), KT_NAME("T"));
  return steal(PyNumber_MatrixMultiply(rows, mt.ptr()));
}

}  // namespace kt
