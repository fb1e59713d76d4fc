// Hands the progress of a transfer to the application's callback.
#pragma once

#include <cstdint>

#include "vexil.h"

namespace vx::transfer {

void report_progress(uint32_t done, uint32_t total);

}  // namespace vx::transfer
