// Shared mechanisms of the kinetrack extension modules: argument parsing with the
// interpreter's own error texts, function/method/class definition, module-name lookup
// and translation of C++ exceptions. Every module links its own copy (kt.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace py = pybind11;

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
#define KT_ONCE_IN_(CAPTURE, make)         \
  ([CAPTURE]() -> PyObject* {              \
    static PyObject* kt_once_ = nullptr;   \
    if (!kt_once_) {                       \
      PyObject* kt_made_ = (make);         \
      if (!kt_made_) ::kt::throw_py();     \
      kt_once_ = kt_made_;                 \
    }                                      \
    return kt_once_;                       \
  }())

// Tuple of interned keyword names, for vectorcalls with keywords.
PyObject* make_kwnames(std::initializer_list<const char*> names);
#define KT_KWNAMES(...) KT_ONCE_IN_(, ::kt::make_kwnames({__VA_ARGS__}))

// ---------------------------------------------------------------------------
// Thread teardown. At finalization CPython ends a daemon thread that asks for the GIL
// back (here, or in any C code called from here) with pthread_exit, which unwinds C++
// frames as abi::__forced_unwind. It must travel up to the thread's start: a handler
// that ends without rethrowing it, or a noexcept frame in its way, aborts the process.
// So every catch-all is written KT_CATCH_ALL, which lets it through untouched.
#if defined(__GLIBCXX__)
#define KT_CATCH_ALL \
  catch (abi::__forced_unwind&) { throw; } catch (...)
#else
#define KT_CATCH_ALL catch (...)
#endif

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
    } catch (abi::__forced_unwind&) {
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
inline int main_interpreter_only(PyObject* module) {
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

// ---------------------------------------------------------------------------
// Error plumbing: a NULL from the C API becomes a C++ exception; guard() turns any
// C++ exception back into a Python one so nothing escapes into the interpreter (but a
// forced unwind, which passes through).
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
    restore_cpp_exception();
    return nullptr;
  }
}

// Takes the raised exception as an except clause sees it: normalised, with its
// traceback attached to the instance. All three are new references (tb may be NULL).
inline void fetch_normalized(PyObject** type, PyObject** value, PyObject** tb) {
  PyErr_Fetch(type, value, tb);
  PyErr_NormalizeException(type, value, tb);
  if (*tb) PyException_SetTraceback(*value, *tb);
}

// The exception being handled (what sys.exception() gives): a new reference or NULL.
// The 3.11 calls where they exist, the exc_info triple before.
inline PyObject* handled_exception() {
#if PY_VERSION_HEX >= 0x030B0000
  return PyErr_GetHandledException();
#else
  PyObject *type, *value, *tb;
  PyErr_GetExcInfo(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}
// Makes exc (or nothing, for NULL or None) the exception being handled; exc is borrowed.
inline void set_handled_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030B0000
  PyErr_SetHandledException(exc);
#else
  if (!exc || exc == Py_None) {
    PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    return;
  }
  PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                   PyException_GetTraceback(exc));
#endif
}

// The module of the first class in type's MRO defined by a module of `def` (borrowed),
// as PyType_GetModuleByDef (3.11) finds it.
inline PyObject* module_by_def(PyTypeObject* type, PyModuleDef* def) {
#if PY_VERSION_HEX >= 0x030B0000
  return PyType_GetModuleByDef(type, def);
#else
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;
    PyObject* m = reinterpret_cast<PyHeapTypeObject*>(t)->ht_module;
    if (m && PyModule_GetDef(m) == def) return m;
  }
  PyErr_Format(PyExc_TypeError, "PyType_GetModuleByDef: No superclass of '%s' has the given module",
               type->tp_name);
  return nullptr;
#endif
}

// ---------------------------------------------------------------------------
// Calls. All return new references wrapped in py::object and throw on failure.
inline py::object call(PyObject* f, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr) {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  return steal(PyObject_Vectorcall(f, const_cast<PyObject* const*>(args.begin()),
                                   args.size() - nkw, kwnames));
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
inline py::object tuple(std::initializer_list<PyObject*> items) {
  PyObject* t = PyTuple_New(items.size());
  if (!t) throw_py();
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SET_ITEM(t, i++, Py_NewRef(o));
  return steal(t);
}
inline py::object list(std::initializer_list<PyObject*> items) {
  PyObject* l = PyList_New(items.size());
  if (!l) throw_py();
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyList_SET_ITEM(l, i++, Py_NewRef(o));
  return steal(l);
}
inline py::object pyfloat(double v) { return steal(PyFloat_FromDouble(v)); }
inline py::object pyint(long v) { return steal(PyLong_FromLong(v)); }
inline py::object pystr(const char* s) { return steal(PyUnicode_FromString(s)); }
// format(o, ""): the text an f-string replacement field gives.
inline py::object format(PyObject* o) { return steal(PyObject_Format(o, nullptr)); }

// `t0, ..., t{n-1} = seq`: fills out[0..n) with the interpreter's unpacking errors
// ("cannot unpack non-iterable ...", "not enough values ...", "too many values ...").
void unpack(PyObject* seq, py::object* out, int n);

// ---------------------------------------------------------------------------
// Module-level names: the module namespace at each call, then builtins, else the
// interpreter's NameError.
PyObject* lookup_borrowed(PyObject* globals, PyObject* name);  // throws
inline py::object global(PyObject* globals, PyObject* name) {
  return borrow(lookup_borrowed(globals, name));
}
#define KT_GLOBAL(globals, s) kt::global((globals), KT_NAME(s))

// ---------------------------------------------------------------------------
// Signatures: positional-or-keyword parameters with defaults, parsed with the exact
// TypeError texts of a Python function of the same qualified name.
using DefaultFactory = PyObject* (*)();  // returns a new reference
PyObject* d_none();
PyObject* d_false();
PyObject* d_true();

struct Param {
  const char* name;
  DefaultFactory make_default = nullptr;  // nullptr: required
};

constexpr int kMaxParams = 8;

class Sig {
 public:
  Sig(const char* name, std::initializer_list<Param> params) : name_(name), params_(params) {}
  // qualname: the function's own name, or "Class.method" (set when a method is bound).
  void set_qualname(std::string q) { qualname_ = std::move(q); }
  // Fills out[0..n) with borrowed references (defaults included) or throws TypeError.
  void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
             bool method) const;
  // "name($self, a, b=None)\n--\n\n" + doc: gives __doc__ and inspect.signature.
  std::string text_signature(bool method) const;
  void materialise_defaults();
  const char* name() const { return name_; }
  size_t size() const { return params_.size(); }

 private:
  [[noreturn]] void fail_missing(PyObject** out) const;
  const char* name_;
  std::vector<Param> params_;
  std::vector<PyObject*> defaults_;  // owned, process lifetime
  std::string qualname_;
};

// Namespace of the module that defined `cls` (a class made by make_class).
inline PyObject* globals_of(PyTypeObject* cls) {
  PyObject* m = PyType_GetModule(cls);
  if (!m) throw_py();
  return PyModule_GetDict(m);
}

// A module-level function (self is the module) or a method (self is the instance,
// globals come from the defining class's module).
using FnBody = py::object (*)(PyObject* module, PyObject* const* a);
struct Ctx {
  PyObject* self;
  PyObject* globals;  // borrowed: the defining module's namespace
  PyTypeObject* cls;  // the class that defined the method
};
using MethodBody = py::object (*)(const Ctx& ctx, PyObject* const* a);

using FnEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using MethodEntry = PyObject* (*)(PyObject*, PyTypeObject*, PyObject* const*, size_t, PyObject*);

struct Function {
  Function(const char* name, const char* doc, std::initializer_list<Param> params, FnBody body,
           FnEntry entry)
      : sig(name, params), doc(doc), body(body), entry(entry) {}
  Sig sig;
  const char* doc;  // nullptr: no docstring
  FnBody body;
  FnEntry entry;
  std::string full_doc;
  PyMethodDef def{};
};

struct Method {
  Method(const char* name, const char* doc, std::initializer_list<Param> params, MethodBody body,
         MethodEntry entry)
      : sig(name, params), doc(doc), body(body), entry(entry) {}
  Sig sig;
  const char* doc;  // nullptr: no docstring
  MethodBody body;
  MethodEntry entry;
  std::string full_doc;
  PyMethodDef def{};
};

inline PyObject* dispatch(Function& f, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[kMaxParams];
    f.sig.parse(args, nargs, kwnames, a, false);
    return f.body(module, a).release().ptr();
  });
}

inline PyObject* dispatch(Method& m, PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          size_t nargsf, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[kMaxParams];
    m.sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a, true);
    Ctx ctx{self, globals_of(cls), cls};
    return m.body(ctx, a).release().ptr();
  });
}

// True while `name` on `self` resolves to the method `m` itself: not shadowed in the
// instance dict, not overridden by a subclass or a rebinding on the class.
inline bool resolves_to(PyObject* self, PyObject* name, const Method& m) {
  PyObject* d = _PyType_Lookup(Py_TYPE(self), name);  // borrowed
  if (!d || Py_TYPE(d) != &PyMethodDescr_Type ||
      reinterpret_cast<PyMethodDescrObject*>(d)->d_method != &m.def)
    return false;
  PyObject** dictptr = _PyObject_GetDictPtr(self);
  return !(dictptr && *dictptr && PyDict_GetItem(*dictptr, name));
}

// Binds fn in the module namespace (in call order: the namespace keeps insertion order).
void add_function(PyObject* module, Function& fn);

// A real Python class made by type(name, (), ns). `members` fixes the namespace order:
// placeholders are entered before type() runs and replaced afterwards, so the class
// dict reads as a class statement would have written it.
struct Member {
  enum Kind { kMethod, kProperty } kind;
  Method* method;
};
py::object make_class(PyObject* module, const char* name, const char* doc,
                      std::initializer_list<Member> members);


// ---------------------------------------------------------------------------
// Imports, as the import statement performs them, relative to a module namespace.
py::object import_module(PyObject* globals, const char* name);                 // import a.b -> a.b
py::object import_from(PyObject* globals, const char* module, const char* name);  // from m import n
void bind(PyObject* module, const char* name, PyObject* value);

}  // namespace kt

// Defines a module-level function. Use:
//   KT_FUNCTION(quat_inv, "Compute inverse of quaternion(s).", {"q"}, {"eps", make_eps}) {
//     ... a[0], a[1] ...
//   }
// and declare `extern kt::Function kt_fn_quat_inv;` where the module binds it.
#define KT_FUNCTION(NAME, DOC, ...)                                                       \
  static py::object NAME##_body(PyObject* module, PyObject* const* a);                    \
  static PyObject* NAME##_entry(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);      \
  kt::Function kt_fn_##NAME{#NAME, DOC, {__VA_ARGS__}, &NAME##_body, &NAME##_entry};      \
  static PyObject* NAME##_entry(PyObject* m, PyObject* const* args, Py_ssize_t n,         \
                                PyObject* kw) {                                           \
    return kt::dispatch(kt_fn_##NAME, m, args, n, kw);                                    \
  }                                                                                       \
  static py::object NAME##_body([[maybe_unused]] PyObject* module,                        \
                                [[maybe_unused]] PyObject* const* a)

// Defines a method of a class made by kt::make_class; the body sees ctx.self and
// ctx.globals (the defining module's namespace).
#define KT_METHOD(CLASS, NAME, DOC, ...)                                                  \
  static py::object CLASS##_##NAME##_body(const kt::Ctx& ctx, PyObject* const* a);        \
  static PyObject* CLASS##_##NAME##_entry(PyObject*, PyTypeObject*, PyObject* const*,     \
                                          size_t, PyObject*);                             \
  kt::Method kt_m_##CLASS##_##NAME{#NAME, DOC, {__VA_ARGS__}, &CLASS##_##NAME##_body,     \
                                   &CLASS##_##NAME##_entry};                              \
  static PyObject* CLASS##_##NAME##_entry(PyObject* self, PyTypeObject* cls,              \
                                          PyObject* const* args, size_t n, PyObject* kw) { \
    return kt::dispatch(kt_m_##CLASS##_##NAME, self, cls, args, n, kw);                   \
  }                                                                                       \
  static py::object CLASS##_##NAME##_body([[maybe_unused]] const kt::Ctx& ctx,            \
                                          [[maybe_unused]] PyObject* const* a)
