// What the native paths must learn from the installed SciPy and BLAS before they stand in
// for them: the form in which SciPy applies a rotation to vectors and the order in which
// this machine's BLAS sums 3 x 3 products. Each is probed once, at set-up.
#pragma once

#include "kt.h"

namespace kinetrack::native {

// How the installed SciPy applies one rotation to vectors, which differs between its
// releases: its own loop (C-ordered results) or NumPy's matmul. `stack` tells whether
// stacks of rotations apply in a loop order rot::mat_vec reproduces. Probed once against
// SciPy itself, which also sets rot::loop_order.
struct ApplyForm {
  enum Single { kLoop, kMatmul, kUnknown } single;
  bool stack;
};
const ApplyForm& scipy_apply_form();
// Whether the BLAS-order kernels (rot::mat_vec_blas, rot::mat_mul_blas, kern::apply_gemm)
// can give what NumPy's matmul gives on this machine: probed once against NumPy, which
// also sets rot::gemv_order and rot::gemm_order.
bool blas_kernels_match();
// From this many vectors on, SciPy rotates them with one matmul over the whole batch.
constexpr Py_ssize_t kSciPyMatmulRows = 4096;

// rows @ m.T for one row, (m @ rows.T).T for several: NumPy's matmul of the row-major 3x3
// matrix `m` and the float64 (3,) or (N, 3) `rows`, as recent SciPy releases call it.
// Large batches go this way rather than through a loop of ours: the same BLAS call gives
// the same bits (and layout), and BLAS spreads large products over its threads.
py::object matmul_rows(const double* m, PyObject* rows);

// SciPy's R.inv().apply(rows) for one rotation, unit quaternion q (scalar-last), and a
// C-contiguous float64 (N, 3) array: the matrix by SciPy's formula, then NumPy's matmul
// as SciPy calls it, since BLAS kernels round differently from plain loops. Bit-identical
// to SciPy on any platform; returns the (N, 3) result.
// Null when this SciPy's apply has a form we do not reproduce (the caller goes generic).
py::object apply_inverse_rows(const double* q, PyObject* rows);

}  // namespace kinetrack::native
