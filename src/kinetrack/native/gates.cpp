#include "native/gates.h"

#include "native/arrays.h"
#include "native/numpy_loops.h"
#include "native/probes.h"

namespace kinetrack::native {

Libraries bound;

void bind_libraries(PyObject* np, PyObject* R) {
  if (bound.np) return;
  resolve_results(np);
  resolve_loops(np);
  bound.np = Py_NewRef(np);
  bound.R = Py_NewRef(R);
  // learn once, now, how this SciPy and this BLAS form their products
  scipy_apply_form();
  blas_kernels_match();
}

}  // namespace kinetrack::native
