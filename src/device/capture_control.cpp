// Capture set-up and control: the frame buffer size, the callbacks, and
// starting and stopping the camera's stream.
#include <algorithm>
#include <climits>
#include <cstring>

#include "core/arg_check.h"
#include "core/guard.h"
#include "core/log.h"
#include "device/capture_engine.h"
#include "platform/byte_order.h"

namespace {

using vx::device::DeviceCall;
using vx::device::DeviceState;

constexpr int kFrameBufferUnit = VEXIL_FRAME_BUFFER_UNIT;
constexpr uint32_t kMinFrames = 2;

std::atomic<uint32_t> g_frames_per_second{0};

uint32_t max_frames_of(const DeviceState &st) { return st.parser->cfg().max_frames; }

// Reads the camera's frame rate (parameter 12) into the process-wide value.
void read_frame_rate(DeviceState &st) {
  vexil_param_t fps{};
  fps.param_id = PARAM_FRAME_RATE;
  fps.param_val_len = 4;
  if (!vx::device::param_batch_get(st, &fps, 1)) return;
  vx::capture::set_frames_per_second(vx::le::get32(fps.param_val));
}

}  // namespace

namespace vx::capture {

uint32_t frames_per_second() { return g_frames_per_second.load(); }
void set_frames_per_second(uint32_t fps) { g_frames_per_second.store(fps); }

uint8_t cap_start(vexil_dev_t *dev) {
  DeviceCall call(dev);
  if (!call || call->ll.priv == nullptr) {
    VX_ERR("[%s]  Device handler Is NULL!\r\n", "vexil_cap_start");
    return 0;
  }
  DeviceState &st = *call.state();
  read_frame_rate(st);
  if (max_frames_of(st) < kMinFrames) {
    VX_ERR("[%s]  capture buffer not set or size is not correct \n", "vexil_cap_start");
    return 0;
  }
  VX_TRC("[%s] Enter ... \n", "_vexil_cap_start");
  CaptureState &cap = st.cap;
  cap.timeout_count = 0;
  cap.broken_reported = 0;
  cap.stop_by_cb = 0;
  cap.stream_ended = 0;
  cap.pending_err = 0;
  cap.err_detail = 0;
  cap.cap_stopped = 0;
  {
    std::lock_guard<std::mutex> feed(cap.feed_mutex);
    st.parser->reset();
    // The parser's counts start over, so discards are measured from zero.
    std::memset(&cap.stat_snapshot, 0, sizeof cap.stat_snapshot);
  }
  VX_DBG("[%s] issue start cmd\n", "_vexil_cap_start");
  const uint8_t ok = vexil_ll_cap_start(&st.ll, cap.start_arg, on_capture_event, &st);
  if (ok)
    st.capturing = 1;
  else
    cap.cap_stopped = 1;  // idle again: polling calls must not wait for a ring that never ran
  return ok;
}

uint8_t cap_stop(vexil_dev_t *dev) {
  VX_DBG("[%s] Enter\n", "vexil_cap_stop");
  DeviceCall call(dev);
  if (!call) {
    VX_ERR("[%s]  Device handler Is NULL!\r\n", "vexil_cap_stop");
    return 0;
  }
  DeviceState &st = *call.state();
  if (st.capturing.load() != 0) {
    VX_TRC("[%s] Enter\n", "_vexil_cap_stop");
    // Set already when a ring error ended the stream: the camera may then
    // be gone, and a stop it cannot answer is no new failure.
    const bool ended_by_error = st.cap.cap_stopped.exchange(1) != 0;
    const uint8_t stopped = vexil_ll_cap_stop(&st.ll);
    {
      std::lock_guard<std::mutex> lock(st.cap.mutex);
      st.cap.cv.notify_all();
    }
    // The ring is cancelled and never resubmitted whatever the camera
    // answered, so capture has ended on this side: a close that follows
    // does not ask the camera again and wait as long once more.
    st.capturing = 0;
    VX_TRC("[%s] Exit\n", "_vexil_cap_stop");
    if (!stopped && !ended_by_error) {
      VX_ERR("[%s] the camera did not acknowledge the stop\n", "vexil_cap_stop");
      return 0;
    }
  }
  return 1;
}

}  // namespace vx::capture

extern "C" {

VEXIL_API uint8_t vexil_cap_set_frame_buffer(vexil_dev_t *dev, void * /*buf*/, int size) {
  return VX_GUARDED(uint8_t{0}, {
    if (dev == nullptr) return uint8_t{0};
    DeviceCall call(dev);
    if (!call || call->capturing.load() != 0) {
      VX_ERR("[%s]  Set frame buffer is not allowed when device is not open or is capturing\n",
             "vexil_cap_set_frame_buffer");
      return uint8_t{0};
    }
    if (!vx::core::in_range("vexil_cap_set_frame_buffer", "size", size, 0, INT_MAX)) return uint8_t{0};
    const vx_stream_cfg_t cfg{static_cast<uint32_t>(size / kFrameBufferUnit)};
    {
      std::lock_guard<std::mutex> feed(call->cap.feed_mutex);
      call->parser->set_cfg(cfg);
    }
    VX_DBG("[%s] frame buffer: %d frames\n", "vexil_cap_set_frame_buffer", static_cast<int>(cfg.max_frames));
    call->cap.start_arg = 0;
    return uint8_t{1};
  });
}

VEXIL_API uint8_t vexil_cap_get_frame_buffer(vexil_dev_t *dev, void **buf, int *size) {
  return VX_GUARDED(uint8_t{0}, {
    DeviceCall call(dev, DeviceCall::Mark::none);
    if (!call) return uint8_t{0};
    if (buf != nullptr) *buf = nullptr;
    if (size != nullptr) {
      const int64_t bytes = int64_t{max_frames_of(*call.state())} * kFrameBufferUnit;
      *size = static_cast<int>(std::min<int64_t>(bytes, INT_MAX));
    }
    return uint8_t{1};
  });
}

VEXIL_API void vexil_cap_set_callback_on_frame_ready(vexil_dev_t *dev, vexil_on_frame_ready_t cb) {
  VX_GUARDED_VOID({
    DeviceCall call(dev, DeviceCall::Mark::none);
    if (!call) return;
    call->cap.on_frame_ready = cb;
    VX_DBG("[%s] set on_cap_frdy to %p\n", "vexil_cap_set_callback_on_frame_ready", reinterpret_cast<void *>(cb));
  });
}

VEXIL_API void vexil_cap_set_callback_on_error(vexil_dev_t *dev, vexil_on_error_t cb) {
  VX_GUARDED_VOID({
    DeviceCall call(dev, DeviceCall::Mark::none);
    if (!call) return;
    call->cap.on_error = cb;
    VX_DBG("[%s] set on_cap_err to %p\n", "vexil_cap_set_callback_on_error", reinterpret_cast<void *>(cb));
  });
}

VEXIL_API uint8_t vexil_cap_is_ongoing(vexil_dev_t *dev) {
  return VX_GUARDED(uint8_t{0}, {
    DeviceCall call(dev, DeviceCall::Mark::none);
    // A stream that a fault, the error callback or a reset ended is no longer
    // capturing, even before vexil_cap_stop tidies up. A stop the camera did
    // not acknowledge leaves it on, so that the application stops again.
    return static_cast<uint8_t>(call && call->capturing.load() != 0 && call->cap.stream_ended.load() == 0 &&
                                        call->cap.stop_by_cb.load() == 0
                                    ? 1
                                    : 0);
  });
}

VEXIL_API uint8_t vexil_cap_start(vexil_dev_t *dev) {
  return VX_GUARDED(uint8_t{0}, { return vx::capture::cap_start(dev); });
}

VEXIL_API uint8_t vexil_cap_stop(vexil_dev_t *dev) {
  return VX_GUARDED(uint8_t{0}, { return vx::capture::cap_stop(dev); });
}

VEXIL_API uint8_t vexil_cap_get_stream_state(vexil_dev_t *dev, vx_stream_state_t *state) {
  return VX_GUARDED(uint8_t{0}, {
    DeviceCall call(dev, DeviceCall::Mark::none);
    if (!call || state == nullptr) return uint8_t{0};
    *state = call->parser->state();
    return uint8_t{1};
  });
}

}  // extern "C"
