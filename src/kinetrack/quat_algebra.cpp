// Quaternion algebra on scalar-first arrays of any leading shape.
#include "kinetrack.h"

namespace {

// Declares the quaternion functions' names, docstrings and parameters; each body only passes its
// own name to kt::not_built and does no arithmetic. The `eps` parameter of quat_inv takes its
// default from make_eps, which returns a new Python float, 1e-09.
PyObject* make_eps() { return PyFloat_FromDouble(1e-09); }

}  // namespace

KT_FUNCTION(quat_conjugate, "Return the conjugate of a quaternion (w, x, y, z).", {"q"}) {
  kt::not_built("quat_conjugate");
}

KT_FUNCTION(quat_inv, "Compute inverse of quaternion(s).", {"q"}, {"eps", make_eps}) {
  kt::not_built("quat_inv");
}

KT_FUNCTION(quat_mul, "Multiply two quaternions.", {"q1"}, {"q2"}) {
  kt::not_built("quat_mul");
}

KT_FUNCTION(quat_mul_e, "Optimized quaternion multiplication (product of two quaternions).", {"q1"}, {"q2"}) {
  kt::not_built("quat_mul_e");
}

KT_FUNCTION(quat_apply, "Rotate vector(s) by quaternion(s).", {"quat"}, {"vec"}) {
  kt::not_built("quat_apply");
}
