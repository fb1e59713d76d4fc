// The ground truth of an in-process virtual camera's frames, for
// applications that measure the library against the scene.
#include <algorithm>

#include "core/guard.h"
#include "transport/vcam_bus.h"
#include "vcam/camera.h"

namespace {

// The camera model behind an open device of the virtual transport. An open
// device's state begins with its low-level handle.
vexil::vcam::Camera *camera_of(vexil_dev_t *dev) {
  if (dev == nullptr || dev->handle == nullptr) return nullptr;
  return dynamic_cast<vexil::vcam::Camera *>(vx::vcam_ll::device_of(static_cast<vexil_ll_t *>(dev->handle)));
}

}  // namespace

extern "C" {

VEXIL_API int vexil_vcam_frame_truth(vexil_dev_t *dev, uint32_t frame_idx, float *distance, float *amplitude,
                                     int count) {
  return VX_GUARDED(-1, {
    vexil::vcam::Camera *cam = camera_of(dev);
    if (cam == nullptr || frame_idx > 0xFFFF) return -1;
    const auto truth = cam->frame_truth(static_cast<uint16_t>(frame_idx));
    if (!truth) return -1;
    const std::size_t n = truth->distance.size();
    if (count < 0 || static_cast<std::size_t>(count) < n) return -1;
    if (distance != nullptr) std::copy(truth->distance.begin(), truth->distance.end(), distance);
    if (amplitude != nullptr) std::copy(truth->amplitude.begin(), truth->amplitude.end(), amplitude);
    return static_cast<int>(n);
  });
}

}  // extern "C"
