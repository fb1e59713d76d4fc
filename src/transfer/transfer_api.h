// The data and firmware transfers over a low-level handle, for the calls on
// a device record.
#pragma once

#include <cstdint>

#include "vexil.h"

namespace vx::transfer {

// Writes the image file at `path` to the camera as data of `type` and
// `version`, then waits for the camera to come back. 1 or -1.
int bin_data_write(vexil_ll_t *ll, uint8_t type, uint16_t version, const char *path);

// Reads the camera's data of `type` into the file at `path`. 1 or -1.
int bin_data_read(vexil_ll_t *ll, uint8_t type, const char *path);

}  // namespace vx::transfer
