/*
 * Carries errors across the C++/Python boundary and covers C API calls that differ before Python
 * 3.11. main_interpreter_only and module_by_def signal failure by -1 or null with a Python error
 * set. Handling swaps the exception being handled and puts the earlier one back, so nested
 * instances must end in reverse order.
 */
#include "errors.h"

#include <new>
#include <stdexcept>

namespace kt {

int main_interpreter_only(PyObject* module) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return 0;
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return -1;
  PyObject* msg =
      PyUnicode_FromFormat("module %U does not support loading in subinterpreters", name);
  if (msg) PyErr_SetImportError(msg, name, nullptr);
  Py_XDECREF(msg);
  Py_DECREF(name);
  return -1;
}

// Must run inside a catch block: elsewhere the bare throw has nothing to rethrow and terminates
// the process. The pybind11 types come before std::exception, their base, which would otherwise
// turn them into SystemError.
void restore_cpp_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } KT_CATCH_ALL {
    KT_PASS_FORCED_UNWIND();
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

#if PY_VERSION_HEX >= 0x030B0000
Handling::Handling(PyObject* exc) : saved_(PyErr_GetHandledException()) {
  PyErr_SetHandledException(exc == Py_None ? nullptr : exc);
}
Handling::~Handling() {
  PyErr_SetHandledException(saved_);
  // PyErr_SetHandledException takes its own reference, so the one obtained in the constructor
  // still has to be dropped.
  Py_XDECREF(saved_);
}
#else
Handling::Handling(PyObject* exc) {
  PyErr_GetExcInfo(&type_, &value_, &tb_);
  if (!exc || exc == Py_None) {
    PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    return;
  }
  PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                   PyException_GetTraceback(exc));
}
// PyErr_SetExcInfo steals all three references, so nothing is released here.
Handling::~Handling() { PyErr_SetExcInfo(type_, value_, tb_); }
#endif

PyObject* module_by_def(PyTypeObject* type, PyModuleDef* def) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyType_GetModuleByDef(type, def);
#else
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    // Static types have no ht_module field; the cast below is valid for heap types alone.
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;
    PyObject* m = reinterpret_cast<PyHeapTypeObject*>(t)->ht_module;
    if (m && PyModule_GetDef(m) == def) return m;
  }
  PyErr_Format(PyExc_TypeError, "PyType_GetModuleByDef: No superclass of '%s' has the given module",
               type->tp_name);
  return nullptr;
#endif
}

}  // namespace kt
