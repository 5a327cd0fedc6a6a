// JointArea, JointInfo and robot_model.
#include "kinetrack.h"

namespace kt {

void setup_catalogue(PyObject*) {}

}  // namespace kt
