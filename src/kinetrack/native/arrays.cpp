#include "native/arrays.h"

namespace kinetrack::native {

namespace {

PyObject* g_f64_type = nullptr;  // numpy.float64, process lifetime

}  // namespace

PyObject* g_f64_descr = nullptr;

PyTypeObject* g_f64_scalar_type = nullptr;

void resolve_results(PyObject* np) {
  // pybind11 imports NumPy's C API on its first use, behind a C++ static: that import
  // runs Python code, so it happens here, before any function of the module can run.
  auto& api = npy::npy_api::get();
  if (!g_f64_descr) {
    g_f64_descr = api.PyArray_DescrFromType_(npy::npy_api::NPY_DOUBLE_);
    if (!g_f64_descr) kt::throw_py();
  }
  if (!g_f64_type) {
    PyObject* type = PyObject_GetAttrString(np, "float64");
    if (!type) kt::throw_py();
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    // NumPy's scalar is a float subclass with the float's layout: it is then allocated
    // by its own type and filled as NumPy fills it; otherwise the type is called.
    if (PyType_Check(type) && PyType_IsSubtype(tp, &PyFloat_Type) &&
        tp->tp_basicsize == sizeof(PyFloatObject) && tp->tp_alloc)
      g_f64_scalar_type = tp;
    g_f64_type = type;
  }
}

py::object new_array(const double* v, Py_intptr_t n) {
  py::object a = new_array(1, &n);
  std::memcpy(out_data(a), v, n * sizeof(double));
  return a;
}

py::object f64_scalar(double v) {
  if (!g_f64_scalar_type) {
    py::object f = kt::pyfloat(v);
    return kt::steal(PyObject_CallOneArg(g_f64_type, f.ptr()));
  }
  PyObject* o = g_f64_scalar_type->tp_alloc(g_f64_scalar_type, 0);
  if (!o) kt::throw_py();
  reinterpret_cast<PyFloatObject*>(o)->ob_fval = v;
  return kt::steal(o);
}

}  // namespace kinetrack::native
