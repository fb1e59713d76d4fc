// What the files of the control interface share.
#pragma once

#include "chip/chip.h"

namespace vx::chip {

// DCS per time-of-flight frame: pi delay doubles the count, dual MGX halves it.
int dcs_count(bool pi_delay, bool dual_mgx);

}  // namespace vx::chip
