// The bound NumPy's own float64 inner loops, used directly by the native paths. NumPy's
// arctan2 and arcsin come from its SIMD routines on some CPUs and its matmul from BLAS
// (with fused multiply-adds), so the C library cannot stand in for them; calling the very
// loops NumPy would run keeps results bit-identical at a fraction of the ufunc machinery's
// cost. The loops are resolved when math_utils is set up; when anything about a ufunc
// object looks unfamiliar its loop stays empty and callers keep to the generic path.
#pragma once

#include "kt.h"

namespace kinetrack::native {

using InnerLoop = void (*)(char** args, const Py_intptr_t* dims, const Py_intptr_t* steps,
                           void* data);

struct Loop {
  InnerLoop fn = nullptr;
  void* data = nullptr;
  explicit operator bool() const { return fn != nullptr; }
};

struct Loops {
  Loop arctan2, arcsin, matmul;
};
extern Loops loops;

void resolve_loops(PyObject* np);

// One element through a contiguous float64 loop, as a ufunc call on scalars runs it.
inline double call(const Loop& l, double x) {
  double out = 0.0;
  char* args[2] = {reinterpret_cast<char*>(&x), reinterpret_cast<char*>(&out)};
  const Py_intptr_t n = 1;
  const Py_intptr_t steps[2] = {sizeof(double), sizeof(double)};
  l.fn(args, &n, steps, l.data);
  return out;
}
// out[i] = loop(y[i], x[i]) for i < n, contiguous: element for element what the ufunc gives.
inline void call(const Loop& l, const double* y, const double* x, double* out, Py_intptr_t n) {
  char* args[3] = {reinterpret_cast<char*>(const_cast<double*>(y)),
                   reinterpret_cast<char*>(const_cast<double*>(x)), reinterpret_cast<char*>(out)};
  const Py_intptr_t steps[3] = {sizeof(double), sizeof(double), sizeof(double)};
  l.fn(args, &n, steps, l.data);
}

// (3, 3) C-contiguous matrix @ (3,) vector through NumPy's matmul loop (its BLAS gemv).
void matvec_loop(const Loop& l, const double* m, const double* v, double* out);
inline void matvec3(const double* m, const double* v, double* out) {
  matvec_loop(loops.matmul, m, v, out);
}

}  // namespace kinetrack::native
