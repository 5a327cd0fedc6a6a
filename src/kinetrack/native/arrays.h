// Reading the arguments of the native paths and allocating their results. Arguments are
// exact numpy.ndarray objects of aligned, native-order float64 (any strides), read in
// place as rows of components; small vectors may also come as lists or tuples of floats.
// Results are new float64 arrays as numpy.array makes them, and numpy.float64 scalars.
#pragma once
#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/quat_algebra.h"
#include "kt.h"

namespace kinetrack::native {

using kt::kern::Rows;
namespace npy = py::detail;

// ---------------------------------------------------------------------------
// Views.
inline npy::PyArray_Proxy* proxy(PyObject* o) { return npy::array_proxy(o); }
inline int ndim(PyObject* o) { return proxy(o)->nd; }
inline const Py_intptr_t* dims(PyObject* o) { return proxy(o)->dimensions; }
inline const Py_intptr_t* strides(PyObject* o) { return proxy(o)->strides; }
inline char* data(PyObject* o) { return proxy(o)->data; }

// An exact numpy.ndarray (no subclass) of native-order, aligned float64; any strides.
inline bool is_f64_array(PyObject* o) {
  auto& api = npy::npy_api::get();
  if (Py_TYPE(o) != api.PyArray_Type_) return false;
  auto* d = npy::array_descriptor_proxy(proxy(o)->descr);
  return d->type_num == npy::npy_api::NPY_DOUBLE_ && d->byteorder != '>' &&
         (proxy(o)->flags & npy::npy_api::NPY_ARRAY_ALIGNED_);
}

// SciPy's compiled Rotation.apply takes writable buffers only (it raises for read-only
// vectors), so the paths that stand in for it serve writable arrays only.
inline bool is_writeable(PyObject* o) {
  return (proxy(o)->flags & npy::npy_api::NPY_ARRAY_WRITEABLE_) != 0;
}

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

inline bool same_shape(const ArrRows& a, const ArrRows& b) {
  if (a.nd != b.nd) return false;
  for (int i = 0; i < a.nd; ++i)
    if (a.dims[i] != b.dims[i]) return false;
  return true;
}

// The rows lie one after another in memory, as a plain double[n][k].
inline bool packed(const ArrRows& a, int k) {
  return a.rows.cs == static_cast<std::ptrdiff_t>(sizeof(double)) &&
         (a.n == 1 || a.rows.rs == static_cast<std::ptrdiff_t>(k * sizeof(double)));
}

// No entry is infinite or NaN. An OR over the exponent bits vectorises, unlike an
// early-exit loop.
inline bool all_finite(const ArrRows& a, int k) {
  constexpr uint64_t kExp = 0x7ff0000000000000ull;
  uint64_t bad = 0;
  const auto check = [&](const char* p) {
    uint64_t bits;
    std::memcpy(&bits, p, sizeof bits);
    bad |= static_cast<uint64_t>((bits & kExp) == kExp);
  };
  if (packed(a, k)) {
    for (std::ptrdiff_t i = 0; i < a.n * k; ++i) check(a.rows.base + i * sizeof(double));
  } else {
    for (std::ptrdiff_t r = 0; r < a.n; ++r)
      for (int j = 0; j < k; ++j) check(a.rows.base + r * a.rows.rs + j * a.rows.cs);
  }
  return bad == 0;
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

// Result shape of a rotation of vectors by quaternions that broadcast trivially: equal
// leading shapes, or one side a single quaternion/vector of no more axes than the other.
struct Broadcast {
  const ArrRows* like = nullptr;  // whose leading axes give the result's (null: not served)
  Rows q{nullptr, 0, 0}, v{nullptr, 0, 0};  // the rows, a repeated side at row stride 0
};
inline Broadcast broadcast_rows(const ArrRows& q, const ArrRows& v) {
  Broadcast b{nullptr, q.rows, v.rows};
  if (q.nd == v.nd) {
    bool same = true;
    for (int i = 0; i + 1 < q.nd; ++i) same = same && q.dims[i] == v.dims[i];
    if (same) {
      b.like = &v;
      return b;
    }
  }
  if (q.n == 1 && q.nd <= v.nd) {
    b.q.rs = 0;
    b.like = &v;
  } else if (v.n == 1 && v.nd <= q.nd) {
    b.v.rs = 0;
    b.like = &q;
  }
  return b;
}

// numpy.float64 where it is laid out as a Python float (null before set-up).
extern PyTypeObject* g_f64_scalar_type;

// An item NumPy and the interpreter both read as the double it holds: a float, or a
// numpy.float64. (Another float subclass may define its own __float__ and arithmetic.)
inline bool is_double_item(PyObject* o) {
  return PyFloat_CheckExact(o) || Py_TYPE(o) == g_f64_scalar_type;
}

enum class Len { kExact, kAtLeast };

// The first `n` entries of a one-quaternion (or one-vector) argument as indexing reads
// them: a one-axis float64 array of `n` entries (at least `n` with kAtLeast), or a list
// or tuple whose first `n` items are doubles.
inline bool read_vector(PyObject* o, int n, Len len, double* out) {
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
    if (len == Len::kExact ? size != n : size < n) return false;
    PyObject** item = PySequence_Fast_ITEMS(o);
    for (int i = 0; i < n; ++i) {
      if (!is_double_item(item[i])) return false;
      out[i] = PyFloat_AS_DOUBLE(item[i]);
    }
    return true;
  }
  if (!is_f64_array(o) || ndim(o) != 1) return false;
  const Py_intptr_t size = dims(o)[0];
  if (len == Len::kExact ? size != n : size < n) return false;
  const char* p = data(o);
  const Py_intptr_t s = strides(o)[0];
  for (int i = 0; i < n; ++i) std::memcpy(&out[i], p + i * s, sizeof(double));
  return true;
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

// ---------------------------------------------------------------------------
// Results. The descriptor and scalar type are resolved when math_utils is set up
// (resolve_results), never by a first call.

extern PyObject* g_f64_descr;  // numpy.dtype(float64)

// A new float64 array of the given shape, C order (or Fortran order).
inline py::object new_array(int nd, const Py_intptr_t* dims, bool fortran = false) {
  auto& api = npy::npy_api::get();
  Py_INCREF(g_f64_descr);  // stolen by the constructor
  return kt::steal(
      api.PyArray_NewFromDescr_(api.PyArray_Type_, g_f64_descr, nd, dims, nullptr, nullptr,
                                fortran ? npy::npy_api::NPY_ARRAY_F_CONTIGUOUS_ : 0, nullptr));
}
inline py::object new_array(const Shape& s, bool fortran = false) {
  return new_array(s.nd, s.dims, fortran);
}
inline double* out_data(const py::object& a) { return reinterpret_cast<double*>(data(a.ptr())); }
// A new (n,) float64 array holding v[0..n).
py::object new_array(const double* v, Py_intptr_t n);
// numpy.float64(v).
py::object f64_scalar(double v);

void resolve_results(PyObject* np);

}  // namespace kinetrack::native
