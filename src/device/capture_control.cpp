// Capture set-up and control: the frame buffer size, the callbacks, and
// starting and stopping the camera's stream.
#include <algorithm>
#include <climits>
#include <cstring>

#include "device/capture_engine.h"
#include "core/log.h"

namespace {

using vx::core::DeviceState;

constexpr int kFrameBufferUnit = VEXIL_FRAME_BUFFER_UNIT;
constexpr uint32_t kMinFrames = 2;

std::atomic<uint32_t> g_frames_per_second{0};

uint32_t max_frames_of(vx_stream_t *stream) {
  vx_stream_cfg_t cfg{};
  vx_stream_get_cfg(stream, &cfg);
  return cfg.max_frames;
}

// Reads the camera's frame rate (parameter 12) into the process-wide value.
void read_frame_rate(vexil_dev_t *dev) {
  vexil_param_t fps{};
  fps.param_id = PARAM_FRAME_RATE;
  fps.param_val_len = 4;
  if (!vx::core::param_batch_get(dev, &fps, 1)) return;
  uint32_t value = 0;
  std::memcpy(&value, fps.param_val, sizeof value);  // little-endian on the wire and on the host
  vx::capture::set_frames_per_second(value);
}

}  // namespace

namespace vx::capture {

uint32_t frames_per_second() { return g_frames_per_second.load(); }
void set_frames_per_second(uint32_t fps) { g_frames_per_second.store(fps); }

}  // namespace vx::capture

extern "C" {

VEXIL_API uint8_t vexil_cap_set_frame_buffer(vexil_dev_t *dev, void * /*buf*/, int size) {
  try {
    if (dev == nullptr) return 0;
    DeviceState *st = vx::core::open_state_of(dev);
    if (st == nullptr || st->capturing.load() != 0) {
      VX_ERR("[%s]  Set frame buffer is not allowed when device is not open or is capturing\n",
             "vexil_cap_set_frame_buffer");
      return 0;
    }
    vx::core::ApiBusy busy(dev);
    const vx_stream_cfg_t cfg{static_cast<uint32_t>(std::max(size, 0) / kFrameBufferUnit)};
    {
      std::lock_guard<std::mutex> feed(st->cap.feed_mutex);
      vx_stream_set_cfg(st->stream, &cfg);
    }
    VX_DBG("[%s] frame buffer: %d frames\n", "vexil_cap_set_frame_buffer", static_cast<int>(cfg.max_frames));
    st->cap.start_arg = 0;
    return 1;
  } catch (...) {
    return 0;
  }
}

VEXIL_API uint8_t vexil_cap_get_frame_buffer(vexil_dev_t *dev, void **buf, int *size) {
  try {
    DeviceState *st = vx::core::open_state_of(dev);
    if (st == nullptr) return 0;
    if (buf != nullptr) *buf = nullptr;
    if (size != nullptr) {
      const int64_t bytes = int64_t{max_frames_of(st->stream)} * kFrameBufferUnit;
      *size = static_cast<int>(std::min<int64_t>(bytes, INT_MAX));
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

VEXIL_API void vexil_cap_set_callback_on_frame_ready(vexil_dev_t *dev, vexil_on_frame_ready_t cb) {
  DeviceState *st = vx::core::state_of(dev);
  if (st == nullptr) return;
  st->cap.on_frame_ready = cb;
  VX_DBG("[%s] set on_cap_frdy to %p\n", "vexil_cap_set_callback_on_frame_ready", reinterpret_cast<void *>(cb));
}

VEXIL_API void vexil_cap_set_callback_on_error(vexil_dev_t *dev, vexil_on_error_t cb) {
  DeviceState *st = vx::core::state_of(dev);
  if (st == nullptr) return;
  st->cap.on_error = cb;
  VX_DBG("[%s] set on_cap_err to %p\n", "vexil_cap_set_callback_on_error", reinterpret_cast<void *>(cb));
}

VEXIL_API uint8_t vexil_cap_is_ongoing(vexil_dev_t *dev) {
  DeviceState *st = vx::core::state_of(dev);
  return st != nullptr && st->capturing.load() != 0;
}

VEXIL_API uint8_t vexil_cap_start(vexil_dev_t *dev) {
  try {
    DeviceState *st = vx::core::open_state_of(dev);
    if (st == nullptr || st->ll.priv == nullptr) {
      VX_ERR("[%s]  Device handler Is NULL!\r\n", "vexil_cap_start");
      return 0;
    }
    read_frame_rate(dev);
    if (max_frames_of(st->stream) < kMinFrames) {
      VX_ERR("[%s]  capture buffer not set or size is not correct \n", "vexil_cap_start");
      return 0;
    }
    VX_TRC("[%s] Enter ... \n", "_vexil_cap_start");
    vx::core::ApiBusy busy(dev);
    vx::capture::CaptureState &cap = st->cap;
    cap.timeout_count = 0;
    cap.broken_reported = 0;
    cap.stop_by_cb = 0;
    cap.pending_err = 0;
    cap.err_detail = 0;
    cap.cap_stopped = 0;
    {
      std::lock_guard<std::mutex> feed(cap.feed_mutex);
      vx_stream_reset(st->stream);
      // The parser's counts start over, so discards are measured from zero.
      std::memset(&cap.stat_snapshot, 0, sizeof cap.stat_snapshot);
    }
    VX_DBG("[%s] issue start cmd\n", "_vexil_cap_start");
    const uint8_t ok = vexil_ll_cap_start(&st->ll, cap.start_arg, vx::capture::on_capture_event, dev);
    if (ok)
      st->capturing = 1;
    else
      cap.cap_stopped = 1;  // idle again: polling calls must not wait for a ring that never ran
    return ok;
  } catch (...) {
    return 0;
  }
}

VEXIL_API uint8_t vexil_cap_stop(vexil_dev_t *dev) {
  try {
    VX_DBG("[%s] Enter\n", "vexil_cap_stop");
    DeviceState *st = vx::core::open_state_of(dev);
    if (st == nullptr) {
      VX_ERR("[%s]  Device handler Is NULL!\r\n", "vexil_cap_stop");
      return 0;
    }
    if (st->capturing.load() != 0) {
      vx::core::ApiBusy busy(dev);
      VX_TRC("[%s] Enter\n", "_vexil_cap_stop");
      st->cap.cap_stopped = 1;
      const uint8_t stopped = vexil_ll_cap_stop(&st->ll);
      {
        std::lock_guard<std::mutex> lock(st->cap.mutex);
        st->cap.cv.notify_all();
      }
      if (stopped) st->capturing = 0;
      VX_TRC("[%s] Exit\n", "_vexil_cap_stop");
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

VEXIL_API uint8_t vexil_cap_get_stream_state(vexil_dev_t *dev, vx_stream_state_t *state) {
  try {
    DeviceState *st = vx::core::open_state_of(dev);
    if (st == nullptr || state == nullptr) return 0;
    vx_stream_get_state(st->stream, state);
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
