// The output layer's name for the saturating float-to-integer conversion.
#pragma once

#include "core/float_to_int.h"

namespace vx::output {

using vx::core::trunc_to;

}  // namespace vx::output
