// The native path of TransformAlignment's methods, for the environment's anchor reads.
#pragma once

#include "kt.h"

namespace kinetrack::alignment {

// How the native path reads R_base: SciPy's stored quaternions where it keeps them
// (TransformAlignment's own methods), or as_quat() alone (the environment's anchor reads,
// which make that one rotation call and build no rotation object).
enum class BaseRead { kStored, kAsQuat };

// align.align_pos(rows) and align.align_quat(rows) by the native path, where `align` is
// a TransformAlignment of math_utils whose method is its own; empty where the call must
// run (the generic path then decides).
py::object align_pos(PyObject* align, PyObject* rows, BaseRead how);
py::object align_quat(PyObject* align, PyObject* rows, BaseRead how);

}  // namespace kinetrack::alignment
