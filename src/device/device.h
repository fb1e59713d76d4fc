// The internal state behind vexil_dev_t::handle, and helpers shared by the
// modules that act on an open device.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/capture_state.h"
#include "vexil.h"

namespace vx::core {

struct DeviceState {
  vexil_ll_t ll{};  // must stay first: the transport sees the state through it
  vexil_drv_t *drv = nullptr;
  std::atomic<uint8_t> is_open{0};
  std::atomic<uint8_t> capturing{0};
  vx_stream_t *stream = nullptr;
  capture::CaptureState cap;
};

// The state of `dev`, or null for a null record or one without handle.
inline DeviceState *state_of(vexil_dev_t *dev) {
  return dev != nullptr ? static_cast<DeviceState *>(dev->handle) : nullptr;
}

// The state of `dev` when it is open, else null.
inline DeviceState *open_state_of(vexil_dev_t *dev) {
  DeviceState *st = state_of(dev);
  return st != nullptr && st->is_open.load() ? st : nullptr;
}

// api_busy is polled by vexil_dev_close on another thread. It counts the
// blocking calls in progress, so a call that ends on one thread (or inside
// another call) does not clear the mark of a call still running elsewhere.
inline void enter_api(vexil_dev_t *dev) { std::atomic_ref<uint8_t>(dev->api_busy).fetch_add(1); }
inline void leave_api(vexil_dev_t *dev) {
  std::atomic_ref<uint8_t> busy(dev->api_busy);
  uint8_t v = busy.load();
  while (v != 0 && !busy.compare_exchange_weak(v, static_cast<uint8_t>(v - 1))) {
  }
}
inline void set_api_busy(vexil_dev_t *dev, bool busy) {
  std::atomic_ref<uint8_t>(dev->api_busy).store(busy ? 1 : 0);
}
inline bool api_busy(vexil_dev_t *dev) { return std::atomic_ref<uint8_t>(dev->api_busy).load() != 0; }

// Marks a blocking operation for its scope.
class ApiBusy {
 public:
  explicit ApiBusy(vexil_dev_t *dev) : dev_(dev) { enter_api(dev_); }
  ~ApiBusy() { leave_api(dev_); }
  ApiBusy(const ApiBusy &) = delete;
  ApiBusy &operator=(const ApiBusy &) = delete;

 private:
  vexil_dev_t *dev_;
};

// The most recently opened device (null when none).
vexil_dev_t *current_device();
void set_current_device(vexil_dev_t *dev);

// Copies the location block (fd .. reserved, location_valid) between the
// public record and the low-level handle.
void copy_location(vexil_dev_t &dst, const vexil_ll_t &src);
void copy_location(vexil_ll_t &dst, const vexil_dev_t &src);

// Parameter read with the name the open sequence logs under.
uint8_t param_batch_get(vexil_dev_t *dev, vexil_param_t *params, int n);

}  // namespace vx::core
