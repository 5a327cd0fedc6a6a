/*
 * Matches a call's positional and keyword arguments to named parameters and turns literal defaults
 * into Python objects. The defaults must be materialised before parsing, which lends them out as
 * borrowed references, and before the text signature is built, or it shows no defaults. Error
 * texts use the qualified name when one is set and the bare name otherwise.
 */
#include "signature.h"

#include "objects.h"

namespace kt {

PyObject* Default::make() const {
  switch (kind) {
    case kNone:
      return Py_NewRef(Py_None);
    case kBool:
      return PyBool_FromLong(i);
    case kInt:
      return PyLong_FromLong(i);
    case kFloat:
      return PyFloat_FromDouble(f);
    case kStr:
      return PyUnicode_InternFromString(s);
    case kRequired:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "a required parameter has no default");
  return nullptr;
}

void Sig::materialise_defaults() {
  // Once the slots exist a further call changes nothing, so objects already lent out by parse stay
  // in place. Required parameters keep a null slot, which text_signature reads as no default.
  if (!defaults_.empty() || params_.empty()) return;
  defaults_.resize(params_.size(), nullptr);
  for (size_t i = 0; i < params_.size(); ++i)
    if (!required(i)) {
      defaults_[i] = params_[i].value.make();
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
    if (defaults_.size() == params_.size() && defaults_[i]) {
      py::object r = steal(PyObject_Repr(defaults_[i]));
      s += "=";
      s += PyUnicode_AsUTF8(r.ptr());
    }
  }
  // CPython takes the text up to the `--` line as the signature and the rest as the docstring.
  s += ")\n--\n\n";
  return s;
}

static const char* qualname_or(const std::string& q, const char* name) {
  return q.empty() ? name : q.c_str();
}

void Sig::fail_missing(PyObject** out) const {
  std::vector<const char*> missing;
  for (size_t i = 0; i < params_.size(); ++i)
    if (!out[i] && required(i)) missing.push_back(params_[i].name);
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
      if (out[j]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qn, key);
        throw_py();
      }
      // Keyword values follow the positionals in the vectorcall array, in kwnames order.
      out[j] = args[nargs + k];
    }
  }
  // Tested after the keywords, so an unexpected or repeated keyword is reported before an excess
  // of positionals.
  if (nargs > n) {
    Py_ssize_t ndef = 0;
    for (const Param& p : params_) ndef += p.value.kind != Default::kRequired;
    // The receiver is not in args but counts in the message: a method with two optional parameters
    // called with three arguments has total 3 and given 4, so it "takes from 1 to 3 positional
    // arguments but 4 were given".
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
    // The first gap is enough to stop: fail_missing rescans all of out for nulls, so one error
    // names every missing parameter.
    if (required(static_cast<std::size_t>(i))) fail_missing(out);
    out[i] = defaults_[i];
  }
}

}  // namespace kt
