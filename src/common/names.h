// Names: process-lifetime constants (interned strings, ints, floats, keyword tuples), the
// module-level names a function resolves at each call, and imports as the import
// statement performs them.
#pragma once

#include <initializer_list>

#include "errors.h"

namespace kt {

// ---------------------------------------------------------------------------
// Process-lifetime constants. KT_ONCE(make) keeps the object `make` gives (a new
// reference, or NULL with an error set) from its first evaluation on; KT_NAME("np")
// then costs one static load per call. Not a C++ static initialiser: making an object
// may run Python code (a collection, a finaliser) that lets another thread in, which
// would then wait on the initialiser's guard while holding the GIL. Under the GIL a plain
// pointer suffices; a thread that races in makes its own and one of the two is kept.
#define KT_ONCE(make) KT_ONCE_IN_(&, make)
// Constants of literal values: the lambda captures nothing, so a runtime value (which
// would be kept from the first call on) does not compile.
#define KT_NAME(s) KT_ONCE_IN_(, PyUnicode_InternFromString("" s))
#define KT_INT(v) KT_ONCE_IN_(, PyLong_FromLong(v))
#define KT_FLOAT(v) KT_ONCE_IN_(, PyFloat_FromDouble(v))
// A tuple of interned keyword names, for vectorcalls with keywords.
#define KT_KWNAMES(...) KT_ONCE_IN_(, ::kt::make_kwnames({__VA_ARGS__}))
#define KT_ONCE_IN_(CAPTURE, make)       \
  ([CAPTURE]() -> PyObject* {            \
    static PyObject* kt_once_ = nullptr; \
    if (!kt_once_) {                     \
      PyObject* kt_made_ = (make);       \
      if (!kt_made_) ::kt::throw_py();   \
      kt_once_ = kt_made_;               \
    }                                    \
    return kt_once_;                     \
  }())

PyObject* make_kwnames(std::initializer_list<const char*> names);

// ---------------------------------------------------------------------------
// Module-level names: the module namespace at each call, then builtins, else the
// interpreter's NameError.
PyObject* lookup_borrowed(PyObject* globals, PyObject* name);  // throws
inline py::object global(PyObject* globals, PyObject* name) {
  return borrow(lookup_borrowed(globals, name));
}
#define KT_GLOBAL(globals, s) ::kt::global((globals), KT_NAME(s))

// ---------------------------------------------------------------------------
// Imports, as the import statement performs them, relative to a module namespace.
py::object import_module(PyObject* globals, const char* name);  // import a.b -> a.b
py::object import_from(PyObject* globals, const char* module, const char* name);  // from m import n
void bind(PyObject* module, const char* name, PyObject* value);

}  // namespace kt
