// Raw frames to float images through the device's driver, and the driver's
// per-frame filter switches.
#include "device/frame_convert.h"

#include <cstdint>

#include "device/device.h"
#include "core/log.h"

namespace {

// Destination sizes go to the driver in bytes, as an int.
constexpr int kMaxFloats = INT32_MAX / 4;

using vx::core::DeviceState;

// The driver row serving an open device, found and remembered when the
// state has none yet; null (logged) when no driver knows the product.
vexil_drv_t *driver_of(vexil_dev_t *dev, DeviceState &st, const char *caller) {
  if (st.drv == nullptr) st.drv = vexil_drv_find(dev);
  if (st.drv == nullptr)
    VX_ERR("[%s] cannot find driver for device: product=%s\n", caller, dev->product);
  return st.drv;
}

// The frame of both filter calls: an open device, busy while the driver
// runs `call`; -1 when there is no driver (or no table) to ask. An empty
// slot is the driver's "no such filters": `call` answers -1 for it.
template <typename Call>
int filter_call(vexil_dev_t *dev, const char *caller, Call call) {
  DeviceState *st = vx::core::open_state_of(dev);
  if (st == nullptr) return -1;
  vx::core::ApiBusy busy(dev);
  vexil_drv_t *drv = driver_of(dev, *st, caller);
  if (drv == nullptr || drv->ops == nullptr) return -1;
  return call(*drv);
}

}  // namespace

namespace vx::output {

int _vexil_frame_get_float32(vexil_dev_t *dev, float *dst, int n, const void *raw, int raw_len,
                             const vexil_frame_info_t *info, int type) {
  static const char *const kName = "_vexil_frame_get_float32";
  if (dev == nullptr) return 0;
  vx::core::ApiBusy busy(dev);
  DeviceState *st = vx::core::open_state_of(dev);
  if (st == nullptr || dst == nullptr || raw == nullptr) {
    VX_DBG("[%s] Wrong params\n", kName);
    return 0;
  }
  const vexil_frame_info_t record = info != nullptr ? *info : st->cap.frame_info;
  if (static_cast<int64_t>(raw_len) < static_cast<int64_t>(record.frame_size)) {
    VX_ERR("[%s] raw frame length too small: datalen=%d, frlen=%d\n", kName, raw_len,
           static_cast<int>(record.frame_size));
    return 0;
  }
  if (n < 0) n = 0;
  if (n > kMaxFloats) n = kMaxFloats;
  const vexil_drv_ops_t *ops = st->drv != nullptr ? st->drv->ops : nullptr;
  // A driver without a decoder cannot serve the call: that is a failed decode.
  const int bytes = ops != nullptr && ops->frame_decode != nullptr
                        ? ops->frame_decode(st->drv, dst, n * 4, type, static_cast<const uint16_t *>(raw),
                                            raw_len, &record)
                        : -1;
  if (bytes < 0) {
    VX_ERR("[%s] raw frame decode to %d failed: %d\n", kName, type, bytes);
    return 0;
  }
  // A decoder reports the frame's size; never claim more than the caller's
  // destination holds.
  const int floats = bytes / 4;
  return floats < n ? floats : n;
}

}  // namespace vx::output

extern "C" {

VEXIL_API int vexil_frame_get_distance(vexil_dev_t *dev, float *dst, int dst_len, const void *raw,
                                       int raw_len, const vexil_frame_info_t *info) {
  try {
    return vx::output::_vexil_frame_get_float32(dev, dst, dst_len, raw, raw_len, info, VEXIL_DECODE_DISTANCE);
  } catch (...) {
    return 0;
  }
}

VEXIL_API int vexil_frame_get_gray(vexil_dev_t *dev, float *dst, int dst_len, const void *raw, int raw_len,
                                   const vexil_frame_info_t *info) {
  try {
    return vx::output::_vexil_frame_get_float32(dev, dst, dst_len, raw, raw_len, info, VEXIL_DECODE_GRAY);
  } catch (...) {
    return 0;
  }
}

VEXIL_API void vexil_raw2dist(float *dst, int dst_len, const void *raw, int raw_len) {
  try {
    if (vexil_dev_t *dev = vx::core::current_device())
      (void)vx::output::_vexil_frame_get_float32(dev, dst, dst_len, raw, raw_len, nullptr, VEXIL_DECODE_DISTANCE);
  } catch (...) {
  }
}

VEXIL_API void vexil_raw2gray(float *dst, int dst_len, const void *raw, int raw_len) {
  try {
    if (vexil_dev_t *dev = vx::core::current_device())
      (void)vx::output::_vexil_frame_get_float32(dev, dst, dst_len, raw, raw_len, nullptr, VEXIL_DECODE_GRAY);
  } catch (...) {
  }
}

VEXIL_API int vexil_filter_enable(vexil_dev_t *dev, int id, void *arg, int arg_size) {
  try {
    return filter_call(dev, "vexil_filter_enable", [&](vexil_drv_t &drv) {
      return drv.ops->filter_enable != nullptr ? drv.ops->filter_enable(&drv, id, arg, arg_size) : -1;
    });
  } catch (...) {
    return -1;
  }
}

VEXIL_API int vexil_filter_disable(vexil_dev_t *dev, int id) {
  try {
    return filter_call(dev, "vexil_filter_disable", [&](vexil_drv_t &drv) {
      return drv.ops->filter_disable != nullptr ? drv.ops->filter_disable(&drv, id) : -1;
    });
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
