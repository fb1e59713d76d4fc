// The DRNU calibration procedure and the bad-pixel search on one chip (the
// flat functions of chip/calibration.h act on the current chip).
#pragma once

#include <chip/calibration.h>
#include "chip/chip.h"

namespace vx::chip {

int calibrate_drnu(Chip &c);
int create_drnu_step(Chip &c, int step, int frames);
int drnu_from_file(Chip &c, int step);
int auto_renew(Chip &c);
int test_step(Chip &c);
drnuSummary_t *renew_drnu(Chip &c, int step);
drnuSummary_t *show_drnu(Chip &c);
int search_bad_pixels(Chip &c);

}  // namespace vx::chip
