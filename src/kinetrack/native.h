// Gatekeeping for the native paths: they run only for plain float64 NumPy arrays and
// only while the module names a function depends on are the objects bound at set-up,
// so that every other case keeps the generic path's exact semantics.
#pragma once
#include <pybind11/numpy.h>

#include <string>

#include "kinetrack.h"

namespace kt {

struct BoundNames {
  PyObject* np = nullptr;  // the numpy module math_utils imported first
  PyObject* R = nullptr;   // scipy.spatial.transform.Rotation
};
extern BoundNames bound;

// PyDict_GetItem would save and restore the error state on every look-up; with interned
// str keys a look-up cannot fail, so the plain probe suffices.
inline PyObject* probe(PyObject* globals, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(globals, name);
  if (!v) PyErr_Clear();
  return v;
}
inline bool np_is_numpy(PyObject* globals) {
  return bound.np && probe(globals, KT_NAME("np")) == bound.np;
}
inline bool R_is_rotation(PyObject* globals) {
  return bound.R && probe(globals, KT_NAME("R")) == bound.R;
}
// True while globals[name] is still the module's own function `fn`.
inline bool is_own(PyObject* globals, PyObject* name, const Function& fn) {
  PyObject* f = probe(globals, name);
  return f && PyCFunction_Check(f) && reinterpret_cast<PyCFunctionObject*>(f)->m_ml == &fn.def;
}

// An exact numpy.ndarray (no subclass) of native-order, aligned float64; any strides.
inline bool is_f64_array(PyObject* o) {
  auto& api = py::detail::npy_api::get();
  if (Py_TYPE(o) != api.PyArray_Type_) return false;
  auto* a = py::detail::array_proxy(o);
  auto* d = py::detail::array_descriptor_proxy(a->descr);
  return d->type_num == py::detail::npy_api::NPY_DOUBLE_ && d->byteorder != '>' &&
         (a->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

// SciPy's compiled Rotation.apply takes writable buffers only (it raises for read-only
// vectors), so the paths that stand in for it serve writable arrays only.
inline bool is_writeable(PyObject* o) {
  return (py::detail::array_proxy(o)->flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) != 0;
}

inline int ndim(PyObject* o) { return py::detail::array_proxy(o)->nd; }
inline const Py_intptr_t* dims(PyObject* o) { return py::detail::array_proxy(o)->dimensions; }
inline const Py_intptr_t* strides(PyObject* o) { return py::detail::array_proxy(o)->strides; }
inline char* data(PyObject* o) { return py::detail::array_proxy(o)->data; }

// A new C-contiguous float64 array of the given shape.
inline py::array_t<double> new_f64(std::initializer_list<py::ssize_t> shape) {
  return py::array_t<double>(std::vector<py::ssize_t>(shape));
}

// SciPy's R.inv().apply(rows) for one rotation, unit quaternion q (scalar-last), and a
// C-contiguous float64 (N, 3) array: the matrix by SciPy's formula, then NumPy's matmul
// as SciPy calls it, since BLAS kernels round differently from plain loops. Bit-identical
// to SciPy on any platform; returns the (N, 3) result.
// Null when this SciPy's apply has a form we do not reproduce (the caller goes generic).
py::object apply_inverse_rows(const double* q, PyObject* rows);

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

}  // namespace kt
