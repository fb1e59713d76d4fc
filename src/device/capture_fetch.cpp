// Taking frames on the application's thread: the polling calls and
// vexil_cap_wait, which runs the callbacks until capture stops.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <span>

#include "chip/capture_hook.h"
#include "core/arg_check.h"
#include "core/guard.h"
#include "core/log.h"
#include "device/capture_engine.h"

namespace {

using vx::capture::CaptureState;
using vx::capture::FetchRequest;
using vx::device::DeviceCall;
using vx::device::DeviceState;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kDefaultFramesPerSecond = 20;
constexpr int kUnlimited = 0x7FFFFFFF;
constexpr int64_t kWaitBaseMs = 2000;
constexpr int64_t kWaitPerFrameMs = 100;

// Installs a fetch request for the scope of one polling call.
class RequestScope {
 public:
  RequestScope(CaptureState &cap, int frames, void *buf, int size, vexil_frame_info_t *info) : cap_(cap) {
    req_.requested = frames;
    req_.remaining = frames;
    req_.pos = static_cast<uint8_t *>(buf);
    req_.space_left = buf != nullptr ? static_cast<uint32_t>(std::max(size, 0)) : 0;
    space_ = req_.space_left;
    req_.first_info = info;
    cap_.fetch_req = &req_;
  }
  ~RequestScope() { cap_.fetch_req = nullptr; }
  RequestScope(const RequestScope &) = delete;
  RequestScope &operator=(const RequestScope &) = delete;
  int delivered() const { return req_.requested - req_.remaining; }
  int remaining() const { return req_.remaining; }
  uint32_t copied() const { return space_ - req_.space_left; }

 private:
  CaptureState &cap_;
  FetchRequest req_;
  uint32_t space_ = 0;
};

// Waits until the engine has news for this thread or `deadline` passes.
// False on time-out.
bool wait_for_news(DeviceState &st, SteadyClock::time_point deadline) {
  std::unique_lock<std::mutex> lock(st.cap.mutex);
  return st.cap.cv.wait_until(lock, deadline, [&] { return vx::capture::capture_has_news(st); });
}

void wait_for_news(DeviceState &st) {
  std::unique_lock<std::mutex> lock(st.cap.mutex);
  st.cap.cv.wait(lock, [&] { return vx::capture::capture_has_news(st); });
}

int frame_period_ms() {
  uint32_t fps = vx::capture::frames_per_second();
  if (fps == 0) {
    fps = kDefaultFramesPerSecond;
    vx::capture::set_frames_per_second(fps);
  }
  return static_cast<int>(1000 / fps);
}

// The pending ring error, if any: polling calls report it until an error
// callback has seen it or capture restarts.
int pending_ring_error(const CaptureState &cap) {
  const int err = cap.pending_err.load();
  return err < 0 ? err : 0;
}

// Common end of the polling calls once waiting is over.
int finish_poll(vexil_dev_t *dev, DeviceState &st, const RequestScope &req, const char *name) {
  if (st.capturing.load() != 0) {
    vx::capture::_cap_handle_rdy_data(dev, st, req.remaining());
    return req.delivered();
  }
  VX_TRC("[%s] device is not capturing\n", name);
  vx::capture::_cap_handle_rdy_data(dev, st, req.remaining());
  return -2;
}

// `copied` (may be null) receives the bytes of the frames that fitted.
int get_frames(vexil_dev_t *dev, int frames, void *buf, int size, vexil_frame_info_t *info,
               uint32_t *copied = nullptr) {
  static const char *const kName = "_vexil_cap_get_frames";
  const int period = frame_period_ms();
  if (dev == nullptr) {
    VX_DBG("[%s] Wrong params\n", kName);
    return -1;
  }
  DeviceCall call(dev);
  DeviceState *st = call.state();
  if (st == nullptr || frames <= 0) {
    VX_DBG("[%s] Wrong params\n", kName);
    return -1;
  }
  if (!vx::core::in_range(kName, "size", size, 0, INT_MAX)) return -1;
  const int64_t timeout_ms = kWaitPerFrameMs * frames + kWaitBaseMs + int64_t{frames} * period;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  VX_TRC("[%s] frame_num = %d, timeout_msec=%d\n", kName, frames,
         static_cast<int>(std::min<int64_t>(timeout_ms, INT_MAX)));

  RequestScope req(st->cap, frames, buf, size, info);
  if (const int err = pending_ring_error(st->cap); err != 0) {
    vx::capture::_cap_handle_rdy_data(dev, *st, frames);
    return err;
  }
  while (!vx::capture::capture_ended(st->cap)) {
    if (!wait_for_news(*st, deadline)) {
      VX_INF("[%s]  timeout ... (%s)\n", kName, std::strerror(ETIMEDOUT));
      break;
    }
    vx::capture::_cap_handle_rdy_data(dev, *st, req.remaining());
    if (req.remaining() <= 0) break;
  }
  const int got = finish_poll(dev, *st, req, kName);
  if (copied != nullptr) *copied = req.copied();
  return got;
}

int get_frame(vexil_dev_t *dev, void *buf, int size, vexil_frame_info_t *info) {
  static const char *const kName = "vexil_cap_get_frame";
  DeviceCall call(dev);
  DeviceState *st = call.state();
  if (st == nullptr) {
    VX_DBG("[%s] Wrong params\n", kName);
    return -1;
  }
  if (!vx::core::in_range(kName, "size", size, 0, INT_MAX)) return -1;
  VX_TRC("[%s] frame_num = %d, timeout_msec=%d\n", kName, 1, 0);
  RequestScope req(st->cap, 1, buf, size, info);
  if (const int err = pending_ring_error(st->cap); err != 0) {
    vx::capture::_cap_handle_rdy_data(dev, *st, 1);
    return err;
  }
  return finish_poll(dev, *st, req, kName);
}

uint8_t cap_wait(vexil_dev_t *dev, int timeout_ms) {
  static const char *const kName = "vexil_cap_wait";
  VX_DBG("[%s] timeout_msec=%d\n", kName, timeout_ms);
  DeviceCall call(dev);
  DeviceState *st = call.state();
  if (st == nullptr) {
    VX_DBG("[%s] Wrong params\n", kName);
    return 0;
  }
  if (!vx::core::in_range(kName, "timeout_ms", timeout_ms, 0, INT_MAX)) return 0;
  if (st->capturing.load() == 0) {
    VX_DBG("[%s] device is not capturing\n", kName);
    return 0;
  }
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  CaptureState &cap = st->cap;
  bool stopped = true;
  // The loss of a camera that is being looked for is told now; the wait
  // goes on for its return.
  if (cap.pending_err.load() < 0 && cap.reconnecting.load() != 0 && cap.on_error.load() != nullptr)
    vx::capture::_cap_handle_rdy_data(dev, *st, kUnlimited);
  if (cap.pending_err.load() >= 0 && !vx::capture::capture_ended(cap)) {
    for (;;) {
      // Close stops capture first, which ends this wait.
      bool news = true;
      if (timeout_ms != 0)
        news = wait_for_news(*st, deadline);
      else
        wait_for_news(*st);
      if (!news) {
        VX_INF("[%s]  timeout ...\n", kName);
        stopped = false;
        break;
      }
      vx::capture::_cap_handle_rdy_data(dev, *st, kUnlimited);
      if (vx::capture::capture_ended(cap)) break;
    }
  }
  vx::capture::_cap_handle_rdy_data(dev, *st, kUnlimited);
  return stopped ? 1 : 0;
}

// One frame; the application's capture state is kept (a running capture
// goes on, a stopped one is started and stopped again).
bool snapshot(vexil_dev_t *dev, void *buf, int size, vexil_frame_info_t *info, uint32_t *copied = nullptr) {
  bool was_running = false;
  {
    DeviceCall call(dev, DeviceCall::Mark::none);
    if (!call) {
      VX_ERR("[%s] wrong parameters\n", "vexil_cap_snapshot");
      return false;
    }
    if (!vx::core::in_range("vexil_cap_snapshot", "size", size, 0, INT_MAX)) return false;
    was_running = call->capturing.load() != 0;
  }
  if (!was_running && !vx::capture::cap_start(dev)) return false;
  const int got = get_frames(dev, 1, buf, size, info, copied);
  if (!was_running) vx::capture::cap_stop(dev);
  return got == 1;
}

bool capture_one_for_chip(vexil_dev_t *dev, std::span<uint16_t> samples, vexil_frame_info_t &info) {
  uint32_t copied = 0;
  if (!snapshot(dev, samples.data(), static_cast<int>(samples.size_bytes()), &info, &copied)) return false;
  // A driver that does not describe its frames leaves the record empty; the
  // chip layer still needs the length that arrived to check it.
  if (info.frame_size == 0) info.frame_size = copied;
  return true;
}

}  // namespace

namespace vx::capture {
void install_chip_capture() { vx::chip::install_capture(capture_one_for_chip); }
}  // namespace vx::capture

extern "C" {

VEXIL_API int vexil_cap_get_frames(vexil_dev_t *dev, int frames, void *buf, int size, vexil_frame_info_t *info) {
  return VX_GUARDED(-1, { return get_frames(dev, frames, buf, size, info); });
}

VEXIL_API int vexil_cap_get_frame(vexil_dev_t *dev, void *buf, int size, vexil_frame_info_t *info) {
  return VX_GUARDED(-1, { return get_frame(dev, buf, size, info); });
}

VEXIL_API uint8_t vexil_cap_snapshot(vexil_dev_t *dev, void *buf, int size, vexil_frame_info_t *info) {
  return VX_GUARDED(uint8_t{0}, { return static_cast<uint8_t>(snapshot(dev, buf, size, info) ? 1 : 0); });
}

VEXIL_API uint8_t vexil_cap_wait(vexil_dev_t *dev, int timeout_ms) {
  return VX_GUARDED(uint8_t{0}, { return cap_wait(dev, timeout_ms); });
}

}  // extern "C"
