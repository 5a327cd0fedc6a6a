// Set-up entry points of the two modules of the deliverable, one per family.
#pragma once
#include "kt.h"

namespace kt {

extern PyModuleDef math_utils_def;

// math_utils
void add_transform_alignment(PyObject* module);

// kinetrack
void setup_catalogue(PyObject* module);  // JointArea, JointInfo, robot_model
void setup_wbt_env(PyObject* module);    // Wbt_env

}  // namespace kt

namespace kt {
// Placeholder body for a function whose family is not built yet.
[[noreturn]] inline void not_built(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", name);
  throw_py();
}
}  // namespace kt
