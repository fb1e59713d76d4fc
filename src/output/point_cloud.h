// Distance images to 3-D points with a pinhole model.
#pragma once

#include "vexil.h"

namespace vx::output {

struct Intrinsics {
  float cx, cy, fx, fy;
  double scale;
};

// What goes into the fourth float of a four-value point.
enum class Fourth { none, distance, color };

// Walks the image row by row and packs the points of usable pixels into
// `out` until it cannot take another whole point. Returns the point count;
// 0 (logged under `fn`) for a negative size or output length.
int pcl_walk(const Intrinsics &k, const float *dist, int width, int height, float *out, int out_len, Fourth fourth,
             const char *fn);

}  // namespace vx::output
