// The reference motion environment Wbt_env.
#include "kinetrack.h"

namespace kt {

void setup_wbt_env(PyObject*) {}

}  // namespace kt
