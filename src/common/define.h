// Definitions: module functions and methods (one Def for both), classes made by
// type(name, (), ns) with methods bound as descriptors, and the module boilerplate.
#pragma once

#include <initializer_list>
#include <string>

#include "errors.h"
#include "signature.h"

namespace kt {

// What a body sees: the module (a function's self) or the instance, the defining
// module's namespace, and the class that defined the method (null for a function).
struct Ctx {
  PyObject* self;
  PyObject* globals;  // borrowed
  PyTypeObject* cls;
};
using Body = py::object (*)(const Ctx& ctx, PyObject* const* a);

// A module function or a method: signature, docstring and C entry. The entry is made by
// function_entry or method_entry for this very Def, so it reaches its body directly.
struct Def {
  Def(const char* name, const char* doc, std::initializer_list<Param> params, PyCFunction entry)
      : sig(name, params), doc(doc), entry(entry) {}
  Sig sig;
  const char* doc;  // nullptr: no docstring
  PyCFunction entry;
  std::string full_doc;
  PyMethodDef def{};
};

// Namespace of the module that defined `cls` (a class made by make_class).
inline PyObject* globals_of(PyTypeObject* cls) {
  PyObject* m = PyType_GetModule(cls);
  if (!m) throw_py();
  return PyModule_GetDict(m);
}

template <Def& D, Body B>
PyObject* function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[kMaxParams];
    D.sig.parse(args, nargs, kwnames, a, false);
    return B(Ctx{module, PyModule_GetDict(module), nullptr}, a).release().ptr();
  });
}

template <Def& D, Body B>
PyObject* method_entry(PyObject* self, PyTypeObject* cls, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* a[kMaxParams];
    D.sig.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a, true);
    return B(Ctx{self, globals_of(cls), cls}, a).release().ptr();
  });
}

template <class Entry>
PyCFunction as_cfunction(Entry entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// True while `name` on `self` resolves to the method `m` itself: not shadowed in the
// instance dict, not overridden by a subclass or a rebinding on the class.
inline bool resolves_to(PyObject* self, PyObject* name, const Def& m) {
  PyObject* d = _PyType_Lookup(Py_TYPE(self), name);  // borrowed
  if (!d || Py_TYPE(d) != &PyMethodDescr_Type ||
      reinterpret_cast<PyMethodDescrObject*>(d)->d_method != &m.def)
    return false;
  PyObject** dictptr = _PyObject_GetDictPtr(self);
  return !(dictptr && *dictptr && PyDict_GetItem(*dictptr, name));
}

// The module whose make_class made the class of `o` (borrowed), where attribute access
// on `o` is the generic one; null otherwise.
inline PyObject* defining_module(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || tp->tp_getattro != PyObject_GenericGetAttr)
    return nullptr;
  return reinterpret_cast<PyHeapTypeObject*>(tp)->ht_module;
}

// Binds fn in the module namespace (in call order: the namespace keeps insertion order).
void add_function(PyObject* module, Def& fn);

// A real Python class made by type(name, (), ns). `members` fixes the namespace order:
// placeholders are entered before type() runs and replaced afterwards, so the class
// dict reads as a class statement would have written it.
struct Member {
  enum Kind { kMethod, kProperty } kind;
  Def* method;
  Member(Def* method) : kind(kMethod), method(method) {}  // a plain method
  Member(Kind kind, Def* method) : kind(kind), method(method) {}
};
// A read-only property: builtins.property of the method `getter`.
inline Member property(Def* getter) { return Member(Member::kProperty, getter); }
py::object make_class(PyObject* module, const char* name, const char* doc,
                      std::initializer_list<Member> members);

// ---------------------------------------------------------------------------
// The module boilerplate: one execution step, Setup(module), refused outside the main
// interpreter and with C++ exceptions turned into Python ones.
template <void (*Setup)(PyObject*)>
int exec_step(PyObject* module) {
  if (main_interpreter_only(module) < 0) return -1;
  PyObject* r = guard([&]() -> PyObject* {
    Setup(module);
    Py_RETURN_NONE;
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}
template <void (*Setup)(PyObject*)>
PyModuleDef_Slot exec_slots[2] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_step<Setup>)},
                                  {0, nullptr}};
template <void (*Setup)(PyObject*)>
PyModuleDef module_def(const char* name, Py_ssize_t state_size = 0, traverseproc traverse = nullptr,
                       inquiry clear = nullptr, freefunc free = nullptr) {
  return {PyModuleDef_HEAD_INIT, name,     nullptr, state_size, nullptr,
          exec_slots<Setup>,     traverse, clear,   free};
}

}  // namespace kt

// Defines a method of a class made by kt::make_class; the body sees ctx.self, ctx.globals
// (the defining module's namespace) and a[0..n), and returns a new reference. Use:
//   KT_METHOD(Clock, start, "Start the clock.", {"port", 5555}) { ... a[0] ... }
// The definition is CLASS_NAME_def, for make_class.
#define KT_METHOD(CLASS, NAME, DOC, ...)                                           \
  KT_CHECK_PARAMS_(__VA_ARGS__);                                                   \
  static py::object CLASS##_##NAME(const kt::Ctx& ctx, PyObject* const* a);        \
  kt::Def CLASS##_##NAME##_def{                                                    \
      #NAME,                                                                       \
      DOC,                                                                         \
      {__VA_ARGS__},                                                               \
      kt::as_cfunction(&kt::method_entry<CLASS##_##NAME##_def, &CLASS##_##NAME>)}; \
  static py::object CLASS##_##NAME([[maybe_unused]] const kt::Ctx& ctx,            \
                                   [[maybe_unused]] PyObject* const* a)

// The module NAME (at global scope): NAME_module, its definition with one execution
// step SETUP(module), and PyInit_NAME. Further arguments: state size, traverse, clear, free.
#define KT_MODULE(NAME, SETUP, ...)                                        \
  PyModuleDef NAME##_module = kt::module_def<SETUP>(#NAME, ##__VA_ARGS__); \
  PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&NAME##_module); }
