// What a family file of math_utils builds on: the list of functions, the generic path's
// operations, and the native layer.
#pragma once

#include "math/functions.h"
#include "math/generic.h"
#include "native/arrays.h"
#include "native/gates.h"
#include "native/run.h"

namespace kt::kern {}
namespace kt::rot {}

namespace kinetrack::math {

namespace nat = kinetrack::native;
namespace kern = kt::kern;
namespace rot = kt::rot;

}  // namespace kinetrack::math
