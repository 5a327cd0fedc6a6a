// Python objects through the C API: calls, attribute and item access, small containers
// and numbers. All return new references wrapped in py::object and throw on failure.
#pragma once

#include <initializer_list>

#include "errors.h"

namespace kt {

inline py::object call(PyObject* f, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr) {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  return steal(PyObject_Vectorcall(f, const_cast<PyObject* const*>(args.begin()), args.size() - nkw,
                                   kwnames));
}
// Method call: args[0] is the receiver.
inline py::object callm(PyObject* name, std::initializer_list<PyObject*> args,
                        PyObject* kwnames = nullptr) {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  return steal(PyObject_VectorcallMethod(name, const_cast<PyObject* const*>(args.begin()),
                                         args.size() - nkw, kwnames));
}
inline py::object getattr(PyObject* o, PyObject* name) { return steal(PyObject_GetAttr(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) {
  if (PyObject_SetAttr(o, name, v) < 0) throw_py();
}
inline py::object getitem(PyObject* o, PyObject* key) { return steal(PyObject_GetItem(o, key)); }
inline void setitem(PyObject* o, PyObject* key, PyObject* v) {
  if (PyObject_SetItem(o, key, v) < 0) throw_py();
}
inline bool truth(PyObject* o) {
  int r = PyObject_IsTrue(o);
  if (r < 0) throw_py();
  return r != 0;
}
// A new tuple or list `seq` (null with an error set, as its constructor gives it) filled
// with new references to `items` through `set`, the container's own item setter.
template <class Set>
py::object filled(PyObject* seq, std::initializer_list<PyObject*> items, Set&& set) {
  if (!seq) throw_py();
  Py_ssize_t i = 0;
  for (PyObject* o : items) set(seq, i++, Py_NewRef(o));
  return steal(seq);
}
inline py::object tuple(std::initializer_list<PyObject*> items) {
  return filled(PyTuple_New(items.size()), items,
                [](PyObject* t, Py_ssize_t i, PyObject* o) { PyTuple_SET_ITEM(t, i, o); });
}
inline py::object list(std::initializer_list<PyObject*> items) {
  return filled(PyList_New(items.size()), items,
                [](PyObject* l, Py_ssize_t i, PyObject* o) { PyList_SET_ITEM(l, i, o); });
}
inline py::object pyfloat(double v) { return steal(PyFloat_FromDouble(v)); }
inline py::object pyint(long v) { return steal(PyLong_FromLong(v)); }
inline py::object pystr(const char* s) { return steal(PyUnicode_FromString(s)); }
// format(o, ""): the text an f-string replacement field gives.
inline py::object format(PyObject* o) { return steal(PyObject_Format(o, nullptr)); }

// `t0, ..., t{n-1} = seq`: fills out[0..n) with the interpreter's unpacking errors
// ("cannot unpack non-iterable ...", "not enough values ...", "too many values ...").
void unpack(PyObject* seq, py::object* out, int n);

}  // namespace kt
