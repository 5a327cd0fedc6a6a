/*
 * Provides the runtime that lets C++ modules act like Python ones: name lookup, unpacking,
 * argument binding, imports, and the creation of functions and classes. At set-up, prepare builds
 * a Sig's defaults and docstring and fills the PyMethodDef. At call time Sig::parse fills an array
 * from positionals, keywords and those defaults, so set-up must come first. Python errors travel
 * as C++ exceptions raised by throw_py and steal.
 */
#include "kt.h"

#include <new>
#include <stdexcept>

namespace kt {

// Builds a name tuple in the form vectorcall takes, where the keyword values follow the positional
// arguments in the order of these names. Returns a new reference.
PyObject* make_kwnames(std::initializer_list<const char*> names) {
  PyObject* t = PyTuple_New(names.size());
  if (!t) return nullptr;
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t, i++, PyUnicode_InternFromString(n));
  return t;
}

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
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// Resolves a global as Python does, module namespace first, then builtins. The result is borrowed
// from the dict, so take a reference before running code that could rebind the name.
PyObject* lookup_borrowed(PyObject* globals, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(globals, name);
  if (v) return v;
  // Null without an error means the key is absent; a failed lookup must not pass for a missing
  // name.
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

void unpack(PyObject* seq, py::object* out, int n) {
  PyObject* it = PyObject_GetIter(seq);
  if (!it) {
    // Only a type with neither tp_iter nor the sequence protocol gets this wording, so a TypeError
    // raised inside a custom __iter__ reaches the caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(seq)->tp_iter == nullptr &&
        !PySequence_Check(seq))
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(seq)->tp_name);
    throw_py();
  }
  py::object iter = steal(it);
  for (int i = 0; i < n; ++i) {
    PyObject* v = PyIter_Next(it);
    if (!v) {
      // PyIter_Next returns null for exhaustion and for an error alike. With n = 2 and a one-item
      // iterable, i is 1 here: expected 2, got 1.
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n,
                     i);
      throw_py();
    }
    out[i] = steal(v);
  }
  // The interpreter asks for exactly one more item and consumes nothing beyond it.
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
    throw_py();
  }
  if (PyErr_Occurred()) throw_py();
}

PyObject* d_none() { return Py_NewRef(Py_None); }
PyObject* d_false() { return Py_NewRef(Py_False); }
PyObject* d_true() { return Py_NewRef(Py_True); }

void Sig::materialise_defaults() {
  // Defaults are made once and shared by later calls, like those of a def statement. A null entry
  // marks a required parameter and keeps the indexes aligned with params_.
  if (!defaults_.empty() || params_.empty()) return;
  defaults_.resize(params_.size(), nullptr);
  for (size_t i = 0; i < params_.size(); ++i)
    if (params_[i].make_default) {
      defaults_[i] = params_[i].make_default();
      if (!defaults_[i]) throw_py();
    }
}

std::string Sig::text_signature(bool method) const {
  std::string s = name_;
  s += "(";
  bool first = true;
  if (method) {
    s += "$self";
    first = false;
  }
  for (size_t i = 0; i < params_.size(); ++i) {
    if (!first) s += ", ";
    first = false;
    s += params_[i].name;
    // Defaults show up only after materialise_defaults has run. A method __init__ whose port
    // defaults to 5555 gives __init__($self, port=5555).
    if (defaults_.size() == params_.size() && defaults_[i]) {
      py::object r = steal(PyObject_Repr(defaults_[i]));
      s += "=";
      s += PyUnicode_AsUTF8(r.ptr());
    }
  }
  // CPython looks for this exact ending to split the text into __text_signature__ and __doc__.
  s += ")\n--\n\n";
  return s;
}

static const char* qualname_or(const std::string& q, const char* name) {
  return q.empty() ? name : q.c_str();
}

// Expects out with the keywords already placed, so that one error names all the missing
// parameters.
void Sig::fail_missing(PyObject** out) const {
  std::vector<const char*> missing;
  for (size_t i = 0; i < params_.size(); ++i)
    if (!out[i] && !params_[i].make_default) missing.push_back(params_[i].name);
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    // Two names read 'a' and 'b'; three read 'a', 'b', and 'c'.
    if (i) names += (missing.size() == 2) ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += "'";
    names += missing[i];
    names += "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s",
               qualname_or(qualname_, name_), (int)missing.size(), missing.size() == 1 ? "" : "s",
               names.c_str());
  throw_py();
}

// Binds a call's arguments to the parameters. out needs one slot per parameter and receives
// borrowed references, valid while the caller's arguments and this Sig live. Keywords are checked
// before surplus positionals, so a call with both mistakes reports the keyword.
void Sig::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                bool method) const {
  const Py_ssize_t n = static_cast<Py_ssize_t>(params_.size());
  const Py_ssize_t npos = nargs < n ? nargs : n;
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];
  for (Py_ssize_t i = npos; i < n; ++i) out[i] = nullptr;
  const char* qn = qualname_or(qualname_, name_);
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t j = 0;
      for (; j < n; ++j)
        if (PyUnicode_CompareWithASCIIString(key, params_[j].name) == 0) break;
      if (j == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qn, key);
        throw_py();
      }
      // A positional argument may have taken the slot: f(1, port=2) fails here when port is the
      // first parameter.
      if (out[j]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qn, key);
        throw_py();
      }
      // Keyword values sit after all nargs positionals, surplus ones included, hence nargs and not
      // npos.
      out[j] = args[nargs + k];
    }
  }
  if (nargs > n) {
    Py_ssize_t ndef = 0;
    for (const Param& p : params_) ndef += p.make_default != nullptr;
    // Python's message counts self, which args leaves out. A method with one defaulted parameter
    // given two arguments has total 2 and given 3: takes from 1 to 2 positional arguments but 3
    // were given.
    const Py_ssize_t off = method ? 1 : 0;
    const Py_ssize_t total = n + off, given = nargs + off;
    std::string takes = ndef ? std::to_string(total - ndef) + " to " + std::to_string(total)
                             : std::to_string(total);
    if (ndef) takes = "from " + takes;
    const bool plural = ndef || total != 1;
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", qn,
                 takes.c_str(), plural ? "s" : "", given, given == 1 ? "was" : "were");
    throw_py();
  }
  for (Py_ssize_t i = npos; i < n; ++i) {
    if (out[i]) continue;
    if (!params_[i].make_default) fail_missing(out);
    out[i] = defaults_[i];
  }
}

static void prepare(Sig& sig, std::string& full_doc, PyMethodDef& def, const char* doc,
                    bool method, void* entry) {
  if (def.ml_name) return;  // already prepared by an earlier set-up of the module
  sig.materialise_defaults();
  full_doc = sig.text_signature(method);
  if (doc) full_doc += doc;
  // ml_name is also the mark tested above, so it is set after the steps that can throw. ml_doc
  // will point into full_doc, which must stay unchanged while functions made from def exist.
  def.ml_name = sig.name();
  def.ml_meth = reinterpret_cast<PyCFunction>(entry);
  def.ml_flags = METH_FASTCALL | METH_KEYWORDS | (method ? METH_METHOD : 0);
  def.ml_doc = full_doc.c_str();
}

void add_function(PyObject* module, Function& fn) {
  prepare(fn.sig, fn.full_doc, fn.def, fn.doc, false, reinterpret_cast<void*>(fn.entry));
  py::object modname = getattr(module, KT_NAME("__name__"));
  // The module is bound as self, so the entry receives it as its first argument; modname becomes
  // the function's __module__.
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
  py::object cls = call(reinterpret_cast<PyObject*>(&PyType_Type),
                        {pystr(name).ptr(), bases.ptr(), ns.ptr()});
  // Methods find their module through the class (PyType_GetModule), as for types made
  // from a spec; type_dealloc releases the reference.
  auto* ht = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
  Py_XSETREF(ht->ht_module, Py_NewRef(module));
  PyObject* property = PyDict_GetItemString(PyEval_GetBuiltins(), "property");
  for (const Member& m : members) {
    Method& me = *m.method;
    // parse puts the qualified name in its error messages, as in ClockPub.publish().
    me.sig.set_qualname(std::string(name) + "." + me.sig.name());
    prepare(me.sig, me.full_doc, me.def, me.doc, true, reinterpret_cast<void*>(me.entry));
    // The descriptor needs the finished class, hence this second pass after type() has run.
    py::object d = steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &me.def));
    if (m.kind == Member::kProperty) {
      if (!property) throw std::runtime_error("builtins.property is missing");
      d = call(property, {d.ptr()});
    }
    setattr(cls.ptr(), pystr(me.sig.name()).ptr(), d.ptr());
  }
  return cls;
}

static py::object do_import(PyObject* globals, const char* name, PyObject* fromlist) {
  PyObject* builtins = PyEval_GetBuiltins();
  // Looking up __import__ on each call honours a replacement installed in builtins.
  PyObject* imp = builtins ? PyDict_GetItemString(builtins, "__import__") : nullptr;
  if (!imp) {
    PyErr_SetString(PyExc_ImportError, "__import__ not found");
    throw_py();
  }
  py::object level = pyint(0);
  return call(imp, {pystr(name).ptr(), globals, Py_None, fromlist, level.ptr()});
}

py::object import_module(PyObject* globals, const char* name) {
  // With no fromlist, __import__ returns the top-level package: a.b yields a, just as the
  // statement import a.b binds a.
  return do_import(globals, name, Py_None);
}

py::object import_from(PyObject* globals, const char* module, const char* name) {
  py::object n = pystr(name);
  py::object fromlist = tuple({n.ptr()});
  // A non-empty fromlist makes __import__ return the named module itself, a.b and not a.
  py::object m = do_import(globals, module, fromlist.ptr());
  PyObject* v = PyObject_GetAttr(m.ptr(), n.ptr());
  if (!v) {
    // Only a missing attribute becomes ImportError, as in a from-import; other errors pass
    // through.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw_py();
  }
  return steal(v);
}

void bind(PyObject* module, const char* name, PyObject* value) {
  // The namespace takes its own reference, and rebinding an existing name keeps its position.
  if (PyDict_SetItemString(PyModule_GetDict(module), name, value) < 0) throw_py();
}

}  // namespace kt
