// Distance images to 3-D points with a pinhole model.
#include "output/point_cloud.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "core/guard.h"
#include "output/float_to_int.h"
#include "output/shared_cmap.h"

namespace vx::output {

namespace {

// Offset of the measuring plane behind the lens, meters per pixel unit.
constexpr double kLensOffset = 0.000001 * 20;
constexpr float kMaxDistance = 60.0f;

// Writes the point of the pixel at (col, row) with scaled distance `d` to
// out[0..2]. The roots are single precision of sums rounded to single
// precision; products and quotients are double, stored as floats.
void write_point(const Intrinsics &k, int col, int row, double d, float *out) {
  const float xc = static_cast<float>(col) - k.cx;
  const float yc = static_cast<float>(row) - k.cy;
  const float rx = std::sqrt(static_cast<float>(static_cast<double>(k.fx) * k.fx + static_cast<double>(xc) * xc));
  const float ry = std::sqrt(static_cast<float>(static_cast<double>(k.fy) * k.fy + static_cast<double>(yc) * yc));
  out[0] = static_cast<float>(d * xc / rx - kLensOffset * xc);
  out[1] = static_cast<float>(d * yc / ry - kLensOffset * yc);
  out[2] = static_cast<float>(d * k.fx / rx - kLensOffset * k.fx);
}

}  // namespace

int pcl_walk(const Intrinsics &k, const float *dist, int width, int height, float *out, int out_len, Fourth fourth) {
  const int64_t per_point = fourth == Fourth::none ? 3 : 4;
  std::unique_ptr<vx::output::SharedCmapAccess> cmap;
  if (fourth == Fourth::color) cmap = std::make_unique<vx::output::SharedCmapAccess>();
  int points = 0;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      if (per_point * points + per_point - 1 >= out_len) return points;
      const float d = dist[static_cast<int64_t>(row) * width + col];
      if (!(d > 0.0f && d < kMaxDistance)) continue;
      const double scaled = static_cast<double>(d) * k.scale;
      float *p = out + per_point * points;
      write_point(k, col, row, scaled, p);
      if (fourth == Fourth::distance) p[3] = static_cast<float>(scaled);
      if (fourth == Fourth::color)
        p[3] = static_cast<float>(vx_cmap_get_color(&cmap->cmap(), vx::output::trunc_to<int>(scaled * 1000.0)));
      ++points;
    }
  }
  return points;
}

}  // namespace vx::output

extern "C" {

VEXIL_API int vexil_depth_to_pcl(float *out, int out_len, const float *dist, int rows, int cols,
                                 const vexil_cam_param_t *cam) {
  return VX_GUARDED(0, {
    if (out == nullptr || dist == nullptr || cam == nullptr) return 0;
    const vx::output::Intrinsics k{cam->cx, cam->cy, cam->fx, cam->fy, 1.0};
    return vx::output::pcl_walk(k, dist, cols, rows, out, out_len, vx::output::Fourth::none);
  });
}

}  // extern "C"
