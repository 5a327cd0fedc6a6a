// Signatures: positional-or-keyword parameters with defaults, parsed with the exact
// TypeError texts of a Python function of the same qualified name.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "errors.h"

namespace kt {

struct NoneType {};
inline constexpr NoneType None{};

// A parameter's default as its `def` line writes it: None, a bool, an int, a float or a
// str (interned, as the compiler interns such constants); none for a required parameter.
struct Default {
  enum Kind { kRequired, kNone, kBool, kInt, kFloat, kStr } kind = kRequired;
  long i = 0;
  double f = 0.0;
  const char* s = nullptr;
  constexpr Default() = default;
  constexpr Default(NoneType) : kind(kNone) {}
  constexpr Default(bool v) : kind(kBool), i(v) {}
  constexpr Default(int v) : kind(kInt), i(v) {}
  constexpr Default(double v) : kind(kFloat), f(v) {}
  constexpr Default(const char* v) : kind(kStr), s(v) {}
  PyObject* make() const;  // a new reference
};

struct Param {
  const char* name;
  Default value{};
};

// The most parameters a signature has: parse() fills a fixed array.
constexpr std::size_t kMaxParams = 8;
constexpr bool fits(std::initializer_list<Param> params) { return params.size() <= kMaxParams; }
#define KT_CHECK_PARAMS_(...) \
  static_assert(::kt::fits({__VA_ARGS__}), "a signature has at most kt::kMaxParams parameters")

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
  bool required(std::size_t i) const { return params_[i].value.kind == Default::kRequired; }
  const char* name_;
  std::vector<Param> params_;
  std::vector<PyObject*> defaults_;  // owned, process lifetime
  std::string qualname_;
};

}  // namespace kt
