// PreciseRateLimiter, the class of the module rate.
#pragma once

#include "kt.h"

namespace rate {

void add_precise_rate_limiter(PyObject* module);

}  // namespace rate
