// Raw frames to float images through the device's driver, and the driver's
// per-frame filter switches.
#include <climits>
#include <cstdint>

#include "core/arg_check.h"
#include "core/guard.h"
#include "core/log.h"
#include "device/device.h"

namespace {

using vx::device::DeviceCall;
using vx::device::DeviceState;

// Destination sizes go to the driver in bytes, as an int.
constexpr int kMaxFloats = INT32_MAX / 4;

// The frame of both filter calls: an open device, busy while its driver
// runs `call`; -1 when the driver has no filters.
template <typename Call>
int filter_call(vexil_dev_t *dev, Call call) {
  DeviceCall device(dev);
  if (!device) return -1;
  vx::driver::Driver &drv = vx::device::driver_of(*device.state());
  if (!drv.has_filters()) return -1;
  return call(drv);
}

// Decodes `raw` with the device's driver into `dst` (n floats) as `type`
// (VEXIL_DECODE_DISTANCE or VEXIL_DECODE_GRAY), described by `info` or, when
// null, by the device's latest frame record. Returns the floats written.
int frame_get_float32(vexil_dev_t *dev, float *dst, int n, const void *raw, int raw_len,
                      const vexil_frame_info_t *info, int type) {
  static const char *const kName = "_vexil_frame_get_float32";
  if (dev == nullptr) return 0;
  DeviceCall call(dev);
  DeviceState *st = call.state();
  if (st == nullptr || dst == nullptr || raw == nullptr) {
    VX_DBG("[%s] Wrong params\n", kName);
    return 0;
  }
  if (!vx::core::in_range(kName, "dst_len", n, 0, INT_MAX) || !vx::core::in_range(kName, "raw_len", raw_len, 0, INT_MAX))
    return 0;
  const vexil_frame_info_t record = info != nullptr ? *info : st->cap.frame_info;
  if (static_cast<int64_t>(raw_len) < static_cast<int64_t>(record.frame_size)) {
    VX_ERR("[%s] raw frame length too small: datalen=%d, frlen=%d\n", kName, raw_len,
           static_cast<int>(record.frame_size));
    return 0;
  }
  if (n > kMaxFloats) n = kMaxFloats;
  const std::size_t src_bytes = raw_len > 0 ? static_cast<std::size_t>(raw_len) : 0;
  const int bytes = vx::device::driver_of(*st).frame_decode(
      std::span<float>(dst, static_cast<std::size_t>(n)), type,
      std::span<const uint8_t>(static_cast<const uint8_t *>(raw), src_bytes), record);
  if (bytes < 0) {
    VX_ERR("[%s] raw frame decode to %d failed: %d\n", kName, type, bytes);
    return 0;
  }
  // A decoder reports the frame's size; never claim more than the caller's
  // destination holds.
  const int floats = bytes / 4;
  return floats < n ? floats : n;
}

}  // namespace

extern "C" {

VEXIL_API int vexil_frame_get_distance(vexil_dev_t *dev, float *dst, int dst_len, const void *raw,
                                       int raw_len, const vexil_frame_info_t *info) {
  return VX_GUARDED(0, {
    return frame_get_float32(dev, dst, dst_len, raw, raw_len, info, VEXIL_DECODE_DISTANCE);
  });
}

VEXIL_API int vexil_frame_get_gray(vexil_dev_t *dev, float *dst, int dst_len, const void *raw, int raw_len,
                                   const vexil_frame_info_t *info) {
  return VX_GUARDED(0, { return frame_get_float32(dev, dst, dst_len, raw, raw_len, info, VEXIL_DECODE_GRAY); });
}

VEXIL_API void vexil_raw2dist(float *dst, int dst_len, const void *raw, int raw_len) {
  VX_GUARDED_VOID({
    if (vexil_dev_t *dev = vx::device::current_device())
      (void)frame_get_float32(dev, dst, dst_len, raw, raw_len, nullptr, VEXIL_DECODE_DISTANCE);
  });
}

VEXIL_API void vexil_raw2gray(float *dst, int dst_len, const void *raw, int raw_len) {
  VX_GUARDED_VOID({
    if (vexil_dev_t *dev = vx::device::current_device())
      (void)frame_get_float32(dev, dst, dst_len, raw, raw_len, nullptr, VEXIL_DECODE_GRAY);
  });
}

VEXIL_API int vexil_filter_enable(vexil_dev_t *dev, int id, void *arg, int arg_size) {
  return VX_GUARDED(-1, {
    if (!vx::core::in_range("vexil_filter_enable", "arg_size", arg_size, 0, INT_MAX) ||
        !vx::core::has_buffer("vexil_filter_enable", "arg", arg, arg_size))
      return -1;
    return filter_call(dev, [&](vx::driver::Driver &drv) -> int {
      const std::size_t n = arg != nullptr && arg_size > 0 ? static_cast<std::size_t>(arg_size) : 0;
      return drv.filter_enable(id, std::span<const uint8_t>(static_cast<const uint8_t *>(arg), n));
    });
  });
}

VEXIL_API int vexil_filter_disable(vexil_dev_t *dev, int id) {
  return VX_GUARDED(-1, {
    return filter_call(dev, [&](vx::driver::Driver &drv) -> int { return drv.filter_disable(id); });
  });
}

}  // extern "C"
