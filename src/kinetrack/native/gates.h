// Gatekeeping for the native paths: they run only while the module names a function
// depends on are the objects bound at set-up, so that every other case keeps the generic
// path's exact semantics.
#pragma once

#include "kt.h"

namespace kinetrack::native {

struct Libraries {
  PyObject* np = nullptr;  // the numpy module math_utils imported first
  PyObject* R = nullptr;   // scipy.spatial.transform.Rotation
};
extern Libraries bound;

// Records the libraries of the first math_utils set-up and learns, once, what the native
// paths need from them: NumPy's result types and inner loops, how SciPy applies rotations
// and how this BLAS sums. Runs before the module's functions exist.
void bind_libraries(PyObject* np, PyObject* R);

// With interned str keys a look-up cannot fail, so the plain probe suffices (PyDict_GetItem
// would save and restore the error state on every call).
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
inline bool is_own(PyObject* globals, PyObject* name, const kt::Def& fn) {
  PyObject* f = probe(globals, name);
  return f && PyCFunction_Check(f) && reinterpret_cast<PyCFunctionObject*>(f)->m_ml == &fn.def;
}
// is_own for a function of math/functions.h, by its name.
#define KT_IS_OWN(globals, fn) \
  ::kinetrack::native::is_own((globals), KT_NAME(#fn), ::kinetrack::math::fn)

}  // namespace kinetrack::native
