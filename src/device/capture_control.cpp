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

namespace {

constexpr std::size_t kMaxRegisterRun = 256;  // registers in one replayed write

void wake_waiters(CaptureState &cap) {
  std::lock_guard<std::mutex> lock(cap.mutex);
  cap.cv.notify_all();
}

// Writes the journal's entries again, consecutive registers of one target
// in one write.
bool replay(vexil_ll_t &ll, const std::vector<vx::device::WriteJournal::Entry> &writes) {
  std::vector<uint32_t> run;
  for (std::size_t i = 0; i < writes.size();) {
    const auto &first = writes[i];
    if (first.is_param) {
      vexil_wire_param_t p = first.param;
      if (!vexil_ll_param_set(&ll, &p, 1)) return false;
      ++i;
      continue;
    }
    run.assign(1, first.value);
    std::size_t j = i + 1;
    while (j < writes.size() && run.size() < kMaxRegisterRun && !writes[j].is_param &&
           writes[j].target == first.target && writes[j].reg == first.reg + run.size()) {
      run.push_back(writes[j].value);
      ++j;
    }
    if (!vexil_ll_reg_write(&ll, first.target, first.reg, run.data(), static_cast<int>(run.size()))) return false;
    i = j;
  }
  return true;
}

}  // namespace

bool restore_and_restart(DeviceState &st, const std::vector<device::WriteJournal::Entry> &writes) {
  if (!replay(st.ll, writes)) return false;
  CaptureState &cap = st.cap;
  const uint32_t connection = cap.connection.fetch_add(1) + 1;
  device::copy_location(*st.record, st.ll);
  if (st.capturing.load() == 0 || cap.stop_by_cb.load() != 0) {
    // Stopped while the camera was away: it is back, capture stays over.
    cap.shown_connection = connection;
    cap.reconnecting = 0;
    wake_waiters(cap);
    return true;
  }
  {
    std::lock_guard<std::mutex> feed(cap.feed_mutex);
    st.health.carry_over(st.parser->state(), st.parser->broken_counts());
    st.parser->reset();
    cap.broken_reported = 0;
  }
  cap.timeout_count = 0;
  // Without an error callback nobody takes the loss's code, which would
  // otherwise fail every polling call of the capture that runs again.
  if (cap.on_error.load() == nullptr && cap.pending_err.load() < 0) cap.pending_err = 0;
  cap.cap_stopped = 0;
  if (!vexil_ll_cap_start(&st.ll, cap.start_arg, on_capture_event, &st)) {
    cap.cap_stopped = 1;
    return false;
  }
  cap.stream_ended = 0;
  cap.pending_reconnect = connection;
  cap.reconnecting = 0;
  wake_waiters(cap);
  return true;
}

void report_gone(DeviceState &st, int wait_ms) {
  CaptureState &cap = st.cap;
  cap.err_detail = wait_ms;
  cap.pending_err = VEXIL_ERR_CAP_GONE;
  cap.stream_ended = 1;
  cap.cap_stopped = 1;
  cap.reconnecting = 0;
  wake_waiters(cap);
}

uint8_t cap_start(vexil_dev_t *dev) {
  DeviceCall call(dev);
  if (!call) {
    VX_ERR("[%s]  Device handler Is NULL!\r\n", "vexil_cap_start");
    return 0;
  }
  DeviceState &st = *call.state();
  device::TransportUse use(st);
  if (st.ll.priv == nullptr) {
    VX_ERR("[%s]  Device handler Is NULL!\r\n", "vexil_cap_start");
    return 0;
  }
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
  cap.reconnecting = 0;
  cap.pending_reconnect = 0;
  cap.shown_connection = cap.connection.load();
  st.health.reset();
  cap.cap_stopped = 0;
  {
    std::lock_guard<std::mutex> feed(cap.feed_mutex);
    st.parser->reset();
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
    // A reconnection under way reopens the camera but no longer restarts capture.
    st.cap.reconnecting = 0;
    uint8_t stopped = 0;
    {
      device::TransportUse use(st);
      stopped = vexil_ll_cap_stop(&st.ll);
    }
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
    // A reconnection under way keeps it on: frames may come again.
    return static_cast<uint8_t>(call && call->capturing.load() != 0 &&
                                        (call->cap.stream_ended.load() == 0 || call->cap.reconnecting.load() != 0) &&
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

VEXIL_API uint8_t vexil_cap_get_health(vexil_dev_t *dev, vexil_cap_health_t *health) {
  return VX_GUARDED(uint8_t{0}, {
    DeviceCall call(dev, DeviceCall::Mark::none);
    // The size and connection fields are the least a record holds.
    if (!call || health == nullptr || health->size < 2 * sizeof(uint32_t)) return uint8_t{0};
    DeviceState &st = *call.state();
    vexil_cap_health_t full{};
    full.size = static_cast<uint32_t>(std::min<std::size_t>(health->size, sizeof full));
    full.connection = st.cap.connection.load();
    st.health.fill(full, st.time().now(), st.parser->state(), st.parser->broken_counts());
    std::memcpy(static_cast<void *>(health), &full, full.size);
    return uint8_t{1};
  });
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
