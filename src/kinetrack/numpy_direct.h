// The bound NumPy's own float64 inner loops and scalar type, used directly by the native
// paths. NumPy's arctan2 and arcsin come from its SIMD routines on some CPUs and its matmul
// from BLAS (with fused multiply-adds), so the C library cannot stand in for them; calling
// the very loops NumPy would run keeps results bit-identical at a fraction of the ufunc
// machinery's cost. Each loop is resolved once, and when anything about the ufunc object
// looks unfamiliar it stays unresolved and callers keep to the generic path.
#pragma once
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "native.h"

namespace kt::npd {

using InnerLoop = void (*)(char** args, const Py_intptr_t* dims, const Py_intptr_t* steps,
                           void* data);

// Head of NumPy's ufunc object: public C API, unchanged from NumPy 1.x to 2.x.
struct UFuncHead {
  PyObject_HEAD
  int nin, nout, nargs;
  int identity;
  InnerLoop* functions;
  void* const* data;
  int ntypes;
  int reserved1;
  const char* name;
  const char* types;  // ntypes * nargs type numbers
};

struct Loop {
  InnerLoop fn = nullptr;
  void* data = nullptr;
  explicit operator bool() const { return fn != nullptr; }
};

// The all-float64 loop of numpy.<name>, the first in the ufunc's table as NumPy's own type
// resolution picks it; empty if the object is not a ufunc of the expected shape.
inline Loop resolve_loop(const char* name, int nin) {
  Loop loop;
  if (!bound.np) return loop;
  PyObject* version = PyObject_GetAttrString(bound.np, "__version__");
  const char* v = version && PyUnicode_Check(version) ? PyUnicode_AsUTF8(version) : nullptr;
  const bool known_abi = v && (v[0] == '1' || v[0] == '2') && v[1] == '.';  // 1.x and 2.x
  Py_XDECREF(version);
  PyObject* u = known_abi ? PyObject_GetAttrString(bound.np, name) : nullptr;
  PyObject* add = known_abi ? PyObject_GetAttrString(bound.np, "add") : nullptr;
  if (u && add && Py_TYPE(u) == Py_TYPE(add)) {
    auto* h = reinterpret_cast<UFuncHead*>(u);
    if (h->nin == nin && h->nout == 1 && h->nargs == nin + 1 && h->name &&
        std::strcmp(h->name, name) == 0 && h->functions && h->types) {
      for (int i = 0; i < h->ntypes; ++i) {
        bool all_f64 = true;
        for (int k = 0; k < h->nargs; ++k)
          all_f64 = all_f64 && h->types[i * h->nargs + k] == py::detail::npy_api::NPY_DOUBLE_;
        if (all_f64) {
          loop.fn = h->functions[i];
          loop.data = h->data ? h->data[i] : nullptr;
          break;
        }
      }
    }
  }
  Py_XDECREF(u);
  Py_XDECREF(add);
  PyErr_Clear();
  return loop;  // the bound numpy lives for the process: its loops stay valid
}

// numpy.<name>(*args) on Python floats, as a double; NaN if the call fails.
inline double ufunc_value(const char* name, std::initializer_list<double> args) {
  PyObject* f = PyObject_GetAttrString(bound.np, name);
  PyObject* a[2] = {nullptr, nullptr};
  size_t n = 0;
  for (double x : args) a[n++] = PyFloat_FromDouble(x);
  PyObject* r = f && a[0] && (n < 2 || a[1]) ? PyObject_Vectorcall(f, a, n, nullptr) : nullptr;
  const double out = r ? PyFloat_AsDouble(r) : std::nan("");
  Py_XDECREF(r);
  for (PyObject* o : a) Py_XDECREF(o);
  Py_XDECREF(f);
  PyErr_Clear();
  return out;
}

// One element through a contiguous float64 loop, as a ufunc call on scalars runs it.
inline double call(const Loop& l, double x) {
  double out = 0.0;
  char* args[2] = {reinterpret_cast<char*>(&x), reinterpret_cast<char*>(&out)};
  const Py_intptr_t n = 1;
  const Py_intptr_t steps[2] = {sizeof(double), sizeof(double)};
  l.fn(args, &n, steps, l.data);
  return out;
}
// out[i] = loop(y[i], x[i]) for i < n, contiguous: element for element what the ufunc gives.
inline void call(const Loop& l, const double* y, const double* x, double* out, Py_intptr_t n) {
  char* args[3] = {reinterpret_cast<char*>(const_cast<double*>(y)),
                   reinterpret_cast<char*>(const_cast<double*>(x)),
                   reinterpret_cast<char*>(out)};
  const Py_intptr_t steps[3] = {sizeof(double), sizeof(double), sizeof(double)};
  l.fn(args, &n, steps, l.data);
}

// (3, 3) C-contiguous matrix @ (3,) vector through NumPy's matmul loop (its BLAS gemv).
inline void matvec_loop(const Loop& l, const double* m, const double* v, double* out) {
  double o[3] = {0.0, 0.0, 0.0};
  char* args[3] = {reinterpret_cast<char*>(const_cast<double*>(m)),
                   reinterpret_cast<char*>(const_cast<double*>(v)), reinterpret_cast<char*>(o)};
  // outer loop of one; core dims m, n, p; core strides is1_m, is1_n, is2_n, is2_p, os_m, os_p
  const Py_intptr_t dims[4] = {1, 3, 3, 1};
  const Py_intptr_t steps[9] = {0, 0, 0, 3 * sizeof(double), sizeof(double), sizeof(double),
                                sizeof(double), sizeof(double), sizeof(double)};
  l.fn(args, dims, steps, l.data);
  out[0] = o[0];
  out[1] = o[1];
  out[2] = o[2];
}
// Resolved loops are kept only if they give what the ufunc itself gives on a few inputs
// whose results differ between NumPy's routines and the C library's.
inline const Loop& arctan2() {
  static const Loop l = [] {
    Loop r = resolve_loop("arctan2", 2);
    const double y[3] = {-0.62, -1.25, 1.35}, x[3] = {0.04, -0.73, 0.78};
    double out[3];
    if (r) call(r, y, x, out, 3);
    for (int i = 0; r && i < 3; ++i)
      if (out[i] != ufunc_value("arctan2", {y[i], x[i]})) r = Loop{};
    return r;
  }();
  return l;
}
inline const Loop& arcsin() {
  static const Loop l = [] {
    Loop r = resolve_loop("arcsin", 1);
    for (double x : {-0.19, 0.44, 0.3})
      if (r && call(r, x) != ufunc_value("arcsin", {x})) r = Loop{};
    return r;
  }();
  return l;
}
inline const Loop& matmul() {
  static const Loop l = [] {
    Loop r = resolve_loop("matmul", 2);
    const double m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, v[3] = {1, -1, 2};
    double out[3] = {0, 0, 0};
    if (r) matvec_loop(r, m, v, out);
    if (!(out[0] == 5 && out[1] == 11 && out[2] == 17)) r = Loop{};
    return r;
  }();
  return l;
}

inline void matvec3(const double* m, const double* v, double* out) {
  matvec_loop(matmul(), m, v, out);
}

// numpy.float64(v). NumPy's scalar is a float subclass with the float's layout, so it is
// allocated by its own type and filled as NumPy fills it; otherwise the type is called.
inline py::object f64_scalar(double v) {
  struct Type {
    PyObject* type = nullptr;  // process lifetime
    bool float_layout = false;
  };
  static const Type t = []() {
    Type r;
    r.type = bound.np ? PyObject_GetAttrString(bound.np, "float64") : nullptr;
    if (!r.type) {
      PyErr_Clear();
      return r;
    }
    auto* tp = reinterpret_cast<PyTypeObject*>(r.type);
    r.float_layout = PyType_Check(r.type) && PyType_IsSubtype(tp, &PyFloat_Type) &&
                     tp->tp_basicsize == sizeof(PyFloatObject) && tp->tp_alloc;
    return r;
  }();
  if (!t.type) {
    PyErr_SetString(PyExc_SystemError, "numpy.float64 is not available");
    throw_py();
  }
  if (!t.float_layout) {
    py::object f = steal(PyFloat_FromDouble(v));
    return steal(PyObject_CallOneArg(t.type, f.ptr()));
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(t.type);
  PyObject* o = tp->tp_alloc(tp, 0);
  if (!o) throw_py();
  reinterpret_cast<PyFloatObject*>(o)->ob_fval = v;
  return steal(o);
}

// Reads n float64 values from a 1-d float64 array (any strides) whose length is n, or at
// least n when `at_least`, or from an exact list/tuple of such length whose first n items
// are exact floats. False for anything else.
inline bool read_f64(PyObject* o, double* out, Py_ssize_t n, bool at_least = false) {
  if (is_f64_array(o)) {
    if (ndim(o) != 1) return false;
    const Py_intptr_t len = dims(o)[0];
    if (at_least ? len < n : len != n) return false;
    const char* p = data(o);
    const Py_intptr_t s = strides(o)[0];
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], p + i * s, sizeof(double));
    return true;
  }
  PyObject* const* items;
  Py_ssize_t len;
  if (PyList_CheckExact(o)) {
    items = reinterpret_cast<PyListObject*>(o)->ob_item;
    len = PyList_GET_SIZE(o);
  } else if (PyTuple_CheckExact(o)) {
    items = reinterpret_cast<PyTupleObject*>(o)->ob_item;
    len = PyTuple_GET_SIZE(o);
  } else {
    return false;
  }
  if (at_least ? len < n : len != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyFloat_CheckExact(items[i])) return false;
    out[i] = PyFloat_AS_DOUBLE(items[i]);
  }
  return true;
}

// A new C-contiguous float64 array holding v[0..n), made as numpy.array makes it.
inline py::object f64_array(const double* v, Py_intptr_t n) {
  auto& api = py::detail::npy_api::get();
  static PyObject* const descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (!descr) throw_py();
  Py_INCREF(descr);  // stolen by the constructor
  PyObject* a =
      api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, &n, nullptr, nullptr, 0, nullptr);
  if (!a) throw_py();
  std::memcpy(data(a), v, n * sizeof(double));
  return steal(a);
}

}  // namespace kt::npd
