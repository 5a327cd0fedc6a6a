// Set-up entry points of the two modules of the deliverable, one per family.
#pragma once
#include "kt.h"

namespace kinetrack {

extern PyModuleDef math_utils_def;

// math_utils
void add_transform_alignment(PyObject* module);

// kinetrack
void setup_catalogue(PyObject* module);  // JointArea, JointInfo, robot_model
void setup_wbt_env(PyObject* module);    // Wbt_env

}  // namespace kinetrack
