/*
 * Resolves module-level names and performs imports through the interpreter's own dictionaries and
 * `__import__`, so a name rebound at run time or a replaced import hook takes effect at the next
 * call.
 */
#include "names.h"

#include "objects.h"

namespace kt {

PyObject* make_kwnames(std::initializer_list<const char*> names) {
  PyObject* t = PyTuple_New(names.size());
  if (!t) return nullptr;
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t, i++, PyUnicode_InternFromString(n));
  return t;
}

PyObject* lookup_borrowed(PyObject* globals, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(globals, name);
  if (v) return v;
  // Null from PyDict_GetItemWithError means absent or failed; only the error indicator tells them
  // apart, and a failure must not fall through to the builtins.
  if (PyErr_Occurred()) throw_py();
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins) {
    v = PyDict_GetItemWithError(builtins, name);
    if (v) return v;
    if (PyErr_Occurred()) throw_py();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw_py();
}

static py::object do_import(PyObject* globals, const char* name, PyObject* fromlist) {
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* imp = builtins ? PyDict_GetItemString(builtins, "__import__") : nullptr;
  if (!imp) {
    PyErr_SetString(PyExc_ImportError, "__import__ not found");
    throw_py();
  }
  py::object level = pyint(0);
  return call(imp, {pystr(name).ptr(), globals, Py_None, fromlist, level.ptr()});
}

py::object import_module(PyObject* globals, const char* name) {
  return do_import(globals, name, Py_None);
}

py::object import_from(PyObject* globals, const char* module, const char* name) {
  py::object n = pystr(name);
  // For a.b, a non-empty fromlist makes `__import__` return the module b rather than the top
  // package a.
  py::object fromlist = tuple({n.ptr()});
  py::object m = do_import(globals, module, fromlist.ptr());
  PyObject* v = PyObject_GetAttr(m.ptr(), n.ptr());
  if (!v) {
    // Only a missing attribute becomes an ImportError; other errors from the lookup pass through
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw_py();
  }
  return steal(v);
}

void bind(PyObject* module, const char* name, PyObject* value) {
  if (PyDict_SetItemString(PyModule_GetDict(module), name, value) < 0) throw_py();
}

}  // namespace kt
