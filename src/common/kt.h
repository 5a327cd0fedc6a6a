// The helpers every module of kinetrack uses, by concern: errors and version shims,
// names and constants, Python objects, signatures, definitions. Every module links its
// own copy of src/common.
#pragma once

#include "define.h"
#include "errors.h"
#include "names.h"
#include "objects.h"
#include "signature.h"
