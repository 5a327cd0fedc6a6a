#include "native/numpy_loops.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace kinetrack::native {

Loops loops;

namespace {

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

// The all-float64 loop of numpy.<name>, the first in the ufunc's table as NumPy's own type
// resolution picks it; empty if the object is not a ufunc of the expected shape.
Loop resolve_loop(PyObject* np, const char* name, int nin) {
  Loop loop;
  PyObject* version = PyObject_GetAttrString(np, "__version__");
  const char* v = version && PyUnicode_Check(version) ? PyUnicode_AsUTF8(version) : nullptr;
  const bool known_abi = v && (v[0] == '1' || v[0] == '2') && v[1] == '.';  // 1.x and 2.x
  Py_XDECREF(version);
  PyObject* u = known_abi ? PyObject_GetAttrString(np, name) : nullptr;
  PyObject* add = known_abi ? PyObject_GetAttrString(np, "add") : nullptr;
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
double ufunc_value(PyObject* np, const char* name, std::initializer_list<double> args) {
  PyObject* f = PyObject_GetAttrString(np, name);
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

// Resolved loops are kept only if they give what the ufunc itself gives on a few inputs
// whose results differ between NumPy's routines and the C library's.
Loop checked_arctan2(PyObject* np) {
  Loop r = resolve_loop(np, "arctan2", 2);
  const double y[3] = {-0.62, -1.25, 1.35}, x[3] = {0.04, -0.73, 0.78};
  double out[3];
  if (r) call(r, y, x, out, 3);
  for (int i = 0; r && i < 3; ++i)
    if (out[i] != ufunc_value(np, "arctan2", {y[i], x[i]})) r = Loop{};
  return r;
}

Loop checked_arcsin(PyObject* np) {
  Loop r = resolve_loop(np, "arcsin", 1);
  for (double x : {-0.19, 0.44, 0.3})
    if (r && call(r, x) != ufunc_value(np, "arcsin", {x})) r = Loop{};
  return r;
}

Loop checked_matmul(PyObject* np) {
  Loop r = resolve_loop(np, "matmul", 2);
  const double m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, v[3] = {1, -1, 2};
  double out[3] = {0, 0, 0};
  if (r) matvec_loop(r, m, v, out);
  if (!(out[0] == 5 && out[1] == 11 && out[2] == 17)) r = Loop{};
  return r;
}

}  // namespace

void matvec_loop(const Loop& l, const double* m, const double* v, double* out) {
  double o[3] = {0.0, 0.0, 0.0};
  char* args[3] = {reinterpret_cast<char*>(const_cast<double*>(m)),
                   reinterpret_cast<char*>(const_cast<double*>(v)), reinterpret_cast<char*>(o)};
  // outer loop of one; core dims m, n, p; core strides is1_m, is1_n, is2_n, is2_p, os_m, os_p
  const Py_intptr_t dims[4] = {1, 3, 3, 1};
  const Py_intptr_t steps[9] = {0,
                                0,
                                0,
                                3 * sizeof(double),
                                sizeof(double),
                                sizeof(double),
                                sizeof(double),
                                sizeof(double),
                                sizeof(double)};
  l.fn(args, dims, steps, l.data);
  out[0] = o[0];
  out[1] = o[1];
  out[2] = o[2];
}

void resolve_loops(PyObject* np) {
  loops.arctan2 = checked_arctan2(np);
  loops.arcsin = checked_arcsin(np);
  loops.matmul = checked_matmul(np);
}

}  // namespace kinetrack::native
