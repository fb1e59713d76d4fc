// The conversion routine behind vexil_frame_get_distance/_gray and
// vexil_raw2dist/_gray.
#pragma once

#include "vexil.h"

namespace vx::output {

// Decodes `raw` with the device's driver into `dst` (n floats) as `type`
// (VEXIL_DECODE_DISTANCE or VEXIL_DECODE_GRAY), described by `info` or, when
// null, by the device's latest frame record. Returns the floats written.
int _vexil_frame_get_float32(vexil_dev_t *dev, float *dst, int n, const void *raw, int raw_len,
                             const vexil_frame_info_t *info, int type);

}  // namespace vx::output
