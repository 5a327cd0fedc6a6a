// Glue of the native math paths: views of float64 NumPy arrays as rows of components,
// fast result allocation, the floating-point status check and GIL release for large
// batches. The arithmetic itself lives in kernels/*.h (plain C++).
//
// A native path computes first and looks afterwards: if the computation raised any
// floating-point exception NumPy reports (invalid, divide by zero, overflow, underflow)
// or produced a NaN, the result is dropped and the generic path runs, so every warning
// (or error under np.errstate) and every NaN payload is NumPy's own.
#pragma once

#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "kernels/quat_algebra.h"
#include "native.h"

namespace kt::nat {

using kern::Rows;

// ---------------------------------------------------------------------------
// Floating-point status: cleared on construction; the flags the caller had raised are
// raised again on destruction, so a caller watching them (a NumPy loop calling back into
// Python) loses nothing.
class FpWatch {
 public:
#if defined(__x86_64__) || defined(__i386__)
  FpWatch() : saved_(_mm_getcsr() & kAll) { _mm_setcsr(_mm_getcsr() & ~kAll); }
  ~FpWatch() { _mm_setcsr(_mm_getcsr() | saved_); }
  // True if none of the exceptions NumPy watches was raised since construction.
  bool clean() const { return (_mm_getcsr() & kWatched) == 0; }

 private:
  static constexpr unsigned kAll = 0x3F;      // the six exception flags of MXCSR
  static constexpr unsigned kWatched = 0x1D;  // invalid, divide by zero, overflow, underflow
  unsigned saved_;
#else
  FpWatch() : saved_(std::fetestexcept(FE_ALL_EXCEPT)) { std::feclearexcept(FE_ALL_EXCEPT); }
  ~FpWatch() { std::feraiseexcept(saved_); }
  bool clean() const {
    return !std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW);
  }

 private:
  int saved_;
#endif
  FpWatch(const FpWatch&) = delete;
  FpWatch& operator=(const FpWatch&) = delete;
};

// Releases the GIL for the kernels of large batches only. Taking the GIL back from a busy
// thread costs up to a whole switch interval (5 ms), so shorter work keeps it: from about
// a million rows the kernels run for several intervals and the hand-off is lost in them.
constexpr std::ptrdiff_t kReleaseGilRows = std::ptrdiff_t{1} << 20;
class MaybeNoGil {
 public:
  explicit MaybeNoGil(std::ptrdiff_t rows) : nogil_(rows >= kReleaseGilRows) {}

 private:
  NoGil nogil_;
};

// ---------------------------------------------------------------------------
// Arrays.
constexpr int kMaxAxes = 8;  // arrays with more axes take the generic path

struct Shape {
  int nd = 0;
  Py_intptr_t dims[kMaxAxes + 2];
};

// A float64 array whose leading axes flatten to one strided run of rows (any strides
// for one- and two-axis arrays; C order of the leading axes beyond that) and whose last
// axis has `k` entries (at least `k` with `at_least`).
struct ArrRows {
  Rows rows{nullptr, 0, 0};
  std::ptrdiff_t n = 0;  // number of rows (product of the leading axes)
  int nd = 0;            // axes of the array
  const Py_intptr_t* dims = nullptr;
};

inline bool rows_of(PyObject* o, int k, bool at_least, ArrRows& out) {
  if (!is_f64_array(o)) return false;
  const int nd = ndim(o);
  if (nd < 1 || nd > kMaxAxes) return false;
  const Py_intptr_t* d = dims(o);
  const Py_intptr_t* s = strides(o);
  const Py_intptr_t last = d[nd - 1];
  if (at_least ? last < k : last != k) return false;
  std::ptrdiff_t n = 1;
  for (int i = 0; i + 1 < nd; ++i) n *= d[i];
  std::ptrdiff_t rs = 0;
  if (n > 1) {
    int inner = -1;  // the innermost leading axis longer than 1 seen so far
    for (int i = nd - 2; i >= 0; --i) {
      if (d[i] == 1) continue;
      if (inner < 0) {
        rs = s[i];
      } else if (s[i] != s[inner] * d[inner]) {
        return false;
      }
      inner = i;
    }
  }
  out.rows = Rows{data(o), rs, s[nd - 1]};
  out.n = n;
  out.nd = nd;
  out.dims = d;
  return true;
}

inline bool writeable(PyObject* o) { return is_writeable(o); }

// A new float64 array, C order (or Fortran order).
inline py::object new_array(int nd, const Py_intptr_t* dims, bool fortran = false) {
  auto& api = py::detail::npy_api::get();
  static PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (!descr) throw_py();
  Py_INCREF(descr);  // stolen by the constructor
  PyObject* a = api.PyArray_NewFromDescr_(
      api.PyArray_Type_, descr, nd, dims, nullptr, nullptr,
      fortran ? py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_ : 0, nullptr);
  return steal(a);
}

inline double* out_data(const py::object& a) { return reinterpret_cast<double*>(data(a.ptr())); }

// (m @ v.T).T: NumPy's matmul of a 3x3 matrix and the transposed rows of `v`, the product
// SciPy forms to rotate many vectors by one rotation. Large batches go this way rather
// than through a loop of ours: the same BLAS call gives the same bits (and layout), and
// BLAS spreads large products over its threads.
inline py::object rotate_rows_matmul(const double* m, PyObject* v) {
  const Py_intptr_t d[2] = {3, 3};
  py::object ma = new_array(2, d);
  std::memcpy(out_data(ma), m, 9 * sizeof(double));
  py::object vt = getattr(v, KT_NAME("T"));
  py::object p = steal(PyNumber_MatrixMultiply(ma.ptr(), vt.ptr()));
  return getattr(p.ptr(), KT_NAME("T"));
}
constexpr std::ptrdiff_t kMatmulRows = kSciPyMatmulRows;

// A NumPy float64 scalar.
inline py::object f64_scalar(double v) {
  auto& api = py::detail::npy_api::get();
  static PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (!descr) throw_py();
  return steal(api.PyArray_Scalar_(&v, descr, nullptr));
}

// Result shape of a rotation of vectors by quaternions that broadcast trivially: equal
// leading shapes, or one side a single quaternion/vector of no more axes than the other.
// Returns the array whose leading axes give the result's (nullptr: not served).
inline const ArrRows* broadcast_rows(const ArrRows& q, const ArrRows& v, Rows& qr, Rows& vr) {
  qr = q.rows;
  vr = v.rows;
  if (q.nd == v.nd) {
    bool same = true;
    for (int i = 0; i + 1 < q.nd; ++i) same = same && q.dims[i] == v.dims[i];
    if (same) return &v;
  }
  if (q.n == 1 && q.nd <= v.nd) {
    qr.rs = 0;
    return &v;
  }
  if (v.n == 1 && v.nd <= q.nd) {
    vr.rs = 0;
    return &q;
  }
  return nullptr;
}

// `dims` of `like` with the last axis replaced by `k` (and a trailing `k2` if nonzero).
inline Shape shape_with_last(const ArrRows& like, Py_intptr_t k, Py_intptr_t k2 = 0) {
  Shape s;
  s.nd = like.nd;
  for (int i = 0; i + 1 < like.nd; ++i) s.dims[i] = like.dims[i];
  s.dims[like.nd - 1] = k;
  if (k2) s.dims[s.nd++] = k2;
  return s;
}

// A float read from a Python number that NumPy converts to float64 exactly: a float (or
// subclass, such as numpy.float64) or a plain int of at most 2**53 in magnitude.
inline bool exact_double(PyObject* o, double& v) {
  if (PyFloat_Check(o)) {
    v = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || (i == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    if (i > (1LL << 53) || i < -(1LL << 53)) return false;
    v = static_cast<double>(i);
    return true;
  }
  return false;
}

// The first `n` entries of a one-quaternion (or one-vector) argument as indexing would
// read them: a one-axis float64 array of at least `n` entries (exactly `n` with
// `exact`), or a list or tuple whose first `n` items are floats.
inline bool read_small(PyObject* o, int n, bool exact, double* out,
                       bool unit_stride = false) {
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const Py_ssize_t len = PySequence_Fast_GET_SIZE(o);
    if (exact ? len != n : len < n) return false;
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (int i = 0; i < n; ++i) {
      if (!PyFloat_Check(items[i])) return false;
      out[i] = PyFloat_AS_DOUBLE(items[i]);
    }
    return true;
  }
  if (!is_f64_array(o) || ndim(o) != 1) return false;
  const Py_intptr_t len = dims(o)[0];
  if (exact ? len != n : len < n) return false;
  const Py_intptr_t s = strides(o)[0];
  if (unit_stride && s != sizeof(double)) return false;
  const char* p = data(o);
  for (int i = 0; i < n; ++i) out[i] = *reinterpret_cast<const double*>(p + i * s);
  return true;
}

}  // namespace kt::nat
