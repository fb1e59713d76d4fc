// Distance images to 3-D points with a pinhole model.
#include <cmath>
#include <cstdint>
#include <memory>

#include "core/device.h"
#include "core/log.h"
#include "output/float_to_int.h"
#include "output/shared_cmap.h"

namespace {

// Offset of the measuring plane behind the lens, meters per pixel unit.
constexpr double kLensOffset = 0.000001 * 20;
constexpr float kMaxDistance = 60.0f;

struct Intrinsics {
  float cx, cy, fx, fy;
  double scale;
};

// What goes into the fourth float of a four-value point.
enum class Fourth { none, distance, color };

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

// Walks the image row by row and packs the points of usable pixels into
// `out` until it cannot take another whole point. Returns the point count.
int walk(const Intrinsics &k, const float *dist, int width, int height, float *out, int out_len, Fourth fourth) {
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

// The device-bound calls: intrinsics from the caller or the driver.
int device_pcl(vexil_dev_t *dev, float *out, int out_len, const float *dist, int width, int height,
               const vexil_cam_param_t *cam, Fourth fourth, const char *name) {
  if (dev == nullptr || out == nullptr || dist == nullptr) return 0;
  Intrinsics k{};
  if (cam != nullptr) {
    k = {cam->cx, cam->cy, cam->fx, cam->fy, cam->scale};
  } else {
    vx::core::DeviceState *st = vx::core::open_state_of(dev);
    vexil_drv_t *drv = st != nullptr ? st->drv : nullptr;
    if (drv == nullptr || drv->ops == nullptr || drv->ops->lens_param_get == nullptr) {
      VX_ERR("[%s] Cannot generate PCL: no lens parameter in driver.\n", name);
      return 0;
    }
    vx_lens_param_t lens{};
    if (!drv->ops->lens_param_get(drv, &lens, width, height)) return 0;
    k = {static_cast<float>(lens.cx), static_cast<float>(lens.cy), static_cast<float>(lens.fx),
         static_cast<float>(lens.fy), 1.0};
  }
  vx::core::ApiBusy busy(dev);
  return walk(k, dist, width, height, out, out_len, fourth);
}

}  // namespace

extern "C" {

VEXIL_API int vexil_frame_get_pcl(vexil_dev_t *dev, float *out, int out_len, const float *dist, int /*dist_len*/,
                                  int width, int height, const vexil_cam_param_t *cam) {
  try {
    return device_pcl(dev, out, out_len, dist, width, height, cam, Fourth::none, "vexil_frame_get_pcl");
  } catch (...) {
    return 0;
  }
}

VEXIL_API int vexil_frame_get_pcl_xyzd(vexil_dev_t *dev, float *out, int out_len, const float *dist,
                                       int /*dist_len*/, int width, int height, uint8_t pseudo_color,
                                       const vexil_cam_param_t *cam) {
  try {
    return device_pcl(dev, out, out_len, dist, width, height, cam, pseudo_color ? Fourth::color : Fourth::distance,
                      "vexil_frame_get_pcl_xyzd");
  } catch (...) {
    return 0;
  }
}

VEXIL_API int vexil_depth_to_pcl(float *out, int out_len, const float *dist, int rows, int cols,
                                 const vexil_cam_param_t *cam) {
  try {
    if (out == nullptr || dist == nullptr || cam == nullptr) return 0;
    const Intrinsics k{cam->cx, cam->cy, cam->fx, cam->fy, 1.0};
    return walk(k, dist, cols, rows, out, out_len, Fourth::none);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
