// The point-cloud calls on a device record: intrinsics from the caller or
// from the device's driver.
#include "core/guard.h"
#include "core/log.h"
#include "device/device.h"
#include "output/point_cloud.h"

namespace {

using vx::output::Fourth;
using vx::output::Intrinsics;

// Both point-cloud exports end up here and differ only in `fourth` and the name used in log lines.
// The result is that of pcl_walk, or 0 when an argument is null or no intrinsics can be had.
int device_pcl(vexil_dev_t *dev, float *out, int out_len, const float *dist, int width, int height,
               const vexil_cam_param_t *cam, Fourth fourth, const char *name) {
  if (dev == nullptr || out == nullptr || dist == nullptr) return 0;
  Intrinsics k{};
  // Intrinsics from the caller take precedence, and the driver is then not asked at all, so this
  // path also works for a driver without lens parameters.
  if (cam != nullptr) {
    k = {cam->cx, cam->cy, cam->fx, cam->fy, cam->scale};
  } else {
    // This call guard lives only inside the else block. The lens values are copied into `k` before
    // it ends, so nothing below uses the driver pointer.
    vx::device::DeviceCall call(dev, vx::device::DeviceCall::Mark::none);
    vx::driver::Driver *drv = call ? &vx::device::driver_of(*call.state()) : nullptr;
    if (drv == nullptr || !drv->has_lens_params()) {
      VX_ERR("[%s] Cannot generate PCL: no lens parameter in driver.\n", name);
      return 0;
    }
    vx_lens_param_t lens{};
    if (!drv->lens_param_get(lens, width, height)) return 0;
    // The driver supplies no scale, so 1.0 is filled in; only a caller's own parameters can set
    // another.
    k = {static_cast<float>(lens.cx), static_cast<float>(lens.cy), static_cast<float>(lens.fx),
         static_cast<float>(lens.fy), 1.0};
  }
  // The walk touches no device state; it counts as a call so close waits for it.
  vx::device::DeviceCall call(dev);
  return vx::output::pcl_walk(k, dist, width, height, out, out_len, fourth, name);
}

}  // namespace

extern "C" {

VEXIL_API int vexil_frame_get_pcl(vexil_dev_t *dev, float *out, int out_len, const float *dist, int /*dist_len*/,
                                  int width, int height, const vexil_cam_param_t *cam) {
  return VX_GUARDED(0, {
    return device_pcl(dev, out, out_len, dist, width, height, cam, Fourth::none, "vexil_frame_get_pcl");
  });
}

// Any nonzero `pseudo_color` selects the color variant of the fourth value; 0 selects distance.
VEXIL_API int vexil_frame_get_pcl_xyzd(vexil_dev_t *dev, float *out, int out_len, const float *dist,
                                       int /*dist_len*/, int width, int height, uint8_t pseudo_color,
                                       const vexil_cam_param_t *cam) {
  return VX_GUARDED(0, {
    return device_pcl(dev, out, out_len, dist, width, height, cam,
                      pseudo_color ? Fourth::color : Fourth::distance, "vexil_frame_get_pcl_xyzd");
  });
}

}  // extern "C"
