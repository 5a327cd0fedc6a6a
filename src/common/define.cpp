/*
 * Turns Def records into callable Python objects: add_function binds a module function, and
 * make_class builds a class through type() and then attaches its methods and properties. Both go
 * through prepare, which fills the Def's PyMethodDef once. The function and descriptor objects
 * keep pointing at that PyMethodDef, so a Def must outlive them and stay where it is.
 */
#include "define.h"

#include <stdexcept>

#include "names.h"
#include "objects.h"

namespace kt {

namespace {

void prepare(Def& d, bool method) {
  if (d.def.ml_name) return;  // already prepared by an earlier set-up of the module
  d.sig.materialise_defaults();
  d.full_doc = d.sig.text_signature(method);
  if (d.doc) d.full_doc += d.doc;
  d.def.ml_name = d.sig.name();
  d.def.ml_meth = d.entry;
  // METH_METHOD makes the interpreter pass the defining class as well, which method_entry needs to
  // reach the module's namespace; function_entry has no such parameter.
  d.def.ml_flags = METH_FASTCALL | METH_KEYWORDS | (method ? METH_METHOD : 0);
  d.def.ml_doc = d.full_doc.c_str();
}

}  // namespace

void add_function(PyObject* module, Def& fn) {
  prepare(fn, false);
  py::object modname = getattr(module, KT_NAME("__name__"));
  py::object f = steal(PyCFunction_NewEx(&fn.def, module, modname.ptr()));
  bind(module, fn.sig.name(), f.ptr());
}

py::object make_class(PyObject* module, const char* name, const char* doc,
                      std::initializer_list<Member> members) {
  py::object ns = steal(PyDict_New());
  py::object modname = getattr(module, KT_NAME("__name__"));
  setitem(ns.ptr(), KT_NAME("__module__"), modname.ptr());
  setitem(ns.ptr(), KT_NAME("__qualname__"), pystr(name).ptr());
  if (doc) setitem(ns.ptr(), KT_NAME("__doc__"), pystr(doc).ptr());
  for (const Member& m : members) setitem(ns.ptr(), pystr(m.method->sig.name()).ptr(), Py_None);
  py::object bases = steal(PyTuple_New(0));
  py::object cls =
      call(reinterpret_cast<PyObject*>(&PyType_Type), {pystr(name).ptr(), bases.ptr(), ns.ptr()});
  // Methods find their module through the class (PyType_GetModule), as for types made
  // from a spec; type_dealloc releases the reference.
  auto* ht = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
  Py_XSETREF(ht->ht_module, Py_NewRef(module));
  PyObject* property = PyDict_GetItemString(PyEval_GetBuiltins(), "property");
  for (const Member& m : members) {
    Def& me = *m.method;
    me.sig.set_qualname(std::string(name) + "." + me.sig.name());
    prepare(me, true);
    py::object d = steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &me.def));
    if (m.kind == Member::kProperty) {
      if (!property) throw std::runtime_error("builtins.property is missing");
      d = call(property, {d.ptr()});
    }
    // Setting the attribute on the class, rather than writing to its dict, lets type refresh the
    // slots behind special methods, such as tp_init for __init__.
    setattr(cls.ptr(), pystr(me.sig.name()).ptr(), d.ptr());
  }
  return cls;
}

}  // namespace kt
