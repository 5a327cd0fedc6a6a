// Errors across the C++/Python boundary: a NULL from the C API becomes a C++ exception,
// guard() turns any C++ exception back into a Python one so nothing escapes into the
// interpreter (but a forced unwind, which passes through); the exception being handled;
// thread teardown; and the shims over C API calls that differ between versions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <exception>
#include <pybind11/pybind11.h>
#include <unistd.h>

namespace py = pybind11;

namespace kt {

// ---------------------------------------------------------------------------
// Thread teardown. At finalization CPython ends a daemon thread that asks for the GIL
// back (here, or in any C code called from here) with pthread_exit, which unwinds C++
// frames as abi::__forced_unwind. It must travel up to the thread's start: a handler
// that ends without rethrowing it, or a noexcept frame in its way, aborts the process.
// So every catch-all is written `KT_CATCH_ALL { KT_PASS_FORCED_UNWIND(); ... }`. The
// unwind is told apart as the one exception without a C++ object: a handler naming
// abi::__forced_unwind would bind a reference to that missing object.
#define KT_CATCH_ALL catch (...)
#define KT_PASS_FORCED_UNWIND()           \
  do {                                    \
    if (!std::current_exception()) throw; \
  } while (0)

// Releases the GIL (when `release` is true) for plain C++ on raw buffers. Retaking it at
// finalization ends a daemon thread as above; unwinding from here would drop the
// references of the frames above without the GIL while the interpreter tears down, so
// the thread parks instead, holding nothing, until the process exits.
class NoGil {
 public:
  explicit NoGil(bool release = true) : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~NoGil() {
    if (!state_) return;
#if defined(__GLIBCXX__)
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {  // nothing else can come out of it: the thread is being ended
      for (;;) pause();
    }
#else
    PyEval_RestoreThread(state_);
#endif
  }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  PyThreadState* state_;
};

// These modules keep process-wide state (interned names, bound libraries, pybind11's
// internals, whose error handling takes the GIL through the main interpreter's thread
// state), so they load in the main interpreter only. First thing in every exec slot;
// plain C API, so that nothing of pybind11 runs in a subinterpreter.
int main_interpreter_only(PyObject* module);

// ---------------------------------------------------------------------------
// C++ exceptions.
[[noreturn]] inline void throw_py() { throw py::error_already_set(); }

inline py::object steal(PyObject* o) {
  if (!o) throw_py();
  return py::reinterpret_steal<py::object>(o);
}
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// Sets the Python error for the C++ exception being handled; rethrows a forced unwind.
void restore_cpp_exception();

template <class F>
PyObject* guard(F&& f) {
  try {
    return f();
  } KT_CATCH_ALL {
    KT_PASS_FORCED_UNWIND();
    restore_cpp_exception();
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// The exception being handled.

// Takes the raised exception as an except clause sees it: normalised, with its
// traceback attached to the instance. All three are new references (tb may be NULL).
inline void fetch_normalized(PyObject** type, PyObject** value, PyObject** tb) {
  PyErr_Fetch(type, value, tb);
  PyErr_NormalizeException(type, value, tb);
  if (*tb) PyException_SetTraceback(*value, *tb);
}

// For its lifetime, `exc` (borrowed; NULL or None for none) is the exception being
// handled, what sys.exception() gives, as inside an except clause: anything raised in
// the scope chains onto it. The one handled before is restored afterwards.
class Handling {
 public:
  explicit Handling(PyObject* exc);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* saved_;
#else
  PyObject *type_, *value_, *tb_;
#endif
};

// ---------------------------------------------------------------------------
// Version shims.

// The module of the first class in type's MRO defined by a module of `def` (borrowed),
// as PyType_GetModuleByDef (3.11) finds it.
PyObject* module_by_def(PyTypeObject* type, PyModuleDef* def);

// o.name, or null (no error set) when it is missing or fails, as PyObject_GetOptionalAttr
// (3.13) reads it.
inline py::object optional_attr(PyObject* o, PyObject* name) {
  PyObject* v = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject_GetOptionalAttr(o, name, &v) < 0) PyErr_Clear();
#else
  if (_PyObject_LookupAttr(o, name, &v) < 0) PyErr_Clear();
#endif
  return py::reinterpret_steal<py::object>(v);
}

}  // namespace kt
