// The reconnect watcher: after capture lost the camera it closes the dead
// connection, looks for a camera with the same identity on any port until
// the application's wait runs out, reopens it, writes again what the
// application wrote, and restarts capture.
#include "device/reconnect.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/arg_check.h"
#include "core/guard.h"
#include "core/log.h"
#include "device/capture_engine.h"

namespace vx::device {

namespace {

constexpr const char *kName = "vexil_reconnect";
constexpr std::chrono::milliseconds kProbeStep{200};
constexpr int kMaxCandidates = 16;
constexpr int kMaxWaitMs = 3600000;

bool same_text(const vexil_wire_param_t &p, const char *field, std::size_t field_size) {
  const std::size_t n = strnlen(reinterpret_cast<const char *>(p.val), sizeof p.val);
  return n == strnlen(field, field_size) && std::memcmp(p.val, field, n) == 0;
}

// Whether the open handle is the camera `rec` was opened on: the same
// product, identification text and identification bytes.
bool same_identity(vexil_ll_t &ll, const vexil_dev_t &rec) {
  vexil_wire_param_t ids[3] = {};
  ids[0].id = PARAM_IDENT_TEXT;
  ids[1].id = PARAM_PRODUCT;
  ids[2].id = PARAM_IDENT_DATA;
  if (!vexil_ll_param_get(&ll, ids, 3)) return false;
  const std::size_t data_len = std::min<std::size_t>({ids[2].len, sizeof ids[2].val, sizeof rec.ident_data});
  return same_text(ids[0], rec.ident_text, sizeof rec.ident_text) &&
         same_text(ids[1], rec.product, sizeof rec.product) &&
         std::memcmp(ids[2].val, rec.ident_data, data_len) == 0;
}

// Opens the camera of `rec` among those on the bus of `ops` into `out`.
bool open_same_camera(const vexil_ll_ops_t *ops, const vexil_dev_t &rec, vexil_ll_t &out) {
  std::array<vexil_ll_t, kMaxCandidates> found{};
  const int n = std::clamp(ops->dev_list(found.data(), kMaxCandidates), 0, kMaxCandidates);
  for (int i = 0; i < n; ++i) {
    vexil_ll_t candidate = found[static_cast<std::size_t>(i)];
    // A camera in use by another handle refuses the open.
    if (vexil_ll_dev_open(&candidate) != nullptr && same_identity(candidate, rec)) {
      out = candidate;
      return true;
    }
    vexil_ll_dev_close(&candidate);
  }
  return false;
}

}  // namespace

void Reconnector::configure(DeviceState &st, std::chrono::milliseconds wait) {
  if (wait.count() <= 0) {
    stop();
    return;
  }
  wait_ms_ = wait.count();
  armed_ = true;
  if (!thread_.joinable()) {
    running_ = true;
    thread_ = std::thread(&Reconnector::run, this, &st);
  }
}

bool Reconnector::camera_lost() {
  if (!armed_.load()) return false;
  {
    std::lock_guard lock(mutex_);
    lost_ = true;
  }
  cv_.notify_all();
  return true;
}

void Reconnector::stop() {
  armed_ = false;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  stop_ = false;
  lost_ = false;
}

bool Reconnector::stopping() {
  std::lock_guard lock(mutex_);
  return stop_;
}

void Reconnector::pause_until(DeviceState &st, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  st.time().wait_until(lock, cv_, deadline, [&] { return stop_; });
}

void Reconnector::run(DeviceState *st) {
  guarded_void(kName, [&] {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || lost_; });
        if (stop_) break;
        lost_ = false;
      }
      reconnect_once(*st, std::chrono::milliseconds(wait_ms_.load()));
    }
  });
  running_ = false;
}

void Reconnector::reconnect_once(DeviceState &st, std::chrono::milliseconds wait) {
  VX_WRN("[%s] camera left the bus: looking for it for up to %d ms\n", kName, static_cast<int>(wait.count()));
  transport::TimeSource &time = st.time();
  const auto deadline = time.now() + wait;
  const vexil_ll_ops_t *ops = nullptr;
  {
    // Calls that use the camera fail from here until it is back.
    std::unique_lock conn(st.conn_lock);
    ops = st.ll.ops;
    vexil_ll_dev_close(&st.ll);
  }
  if (ops == nullptr) {
    capture::report_gone(st, static_cast<int>(wait.count()));
    return;
  }
  while (!stopping()) {
    vexil_ll_t found{};
    if (open_same_camera(ops, *st.record, found)) {
      std::unique_lock conn(st.conn_lock);
      if (stopping()) {
        vexil_ll_dev_close(&found);
        return;
      }
      st.ll = found;
      const std::vector<WriteJournal::Entry> writes = st.journal.entries();
      if (capture::restore_and_restart(st, writes)) {
        VX_INF("[%s] camera back @ %03d:%03d:%03d, %d writes restored\n", kName, st.ll.usb_port_num,
               st.ll.usb_bus_num, st.ll.usb_addr, static_cast<int>(writes.size()));
        return;
      }
      vexil_ll_dev_close(&st.ll);  // gone again before it was set up: keep looking
    }
    if (time.now() >= deadline) break;
    pause_until(st, std::min(time.now() + kProbeStep, deadline));
  }
  if (stopping()) return;
  VX_ERR("[%s] camera did not return within %d ms\n", kName, static_cast<int>(wait.count()));
  capture::report_gone(st, static_cast<int>(wait.count()));
}

}  // namespace vx::device

extern "C" VEXIL_API uint8_t vexil_dev_set_reconnect(vexil_dev_t *dev, int wait_ms) {
  static const char *const kSetName = "vexil_dev_set_reconnect";
  return VX_GUARDED(uint8_t{0}, {
    vx::device::DeviceCall call(dev, vx::device::DeviceCall::Mark::none);
    if (!call) {
      VX_ERR("[%s]  Device handler Is NULL!\r\n", kSetName);
      return uint8_t{0};
    }
    if (!vx::core::in_range(kSetName, "wait_ms", wait_ms, 0, vx::device::kMaxWaitMs)) return uint8_t{0};
    call->reconnect.configure(*call.state(), std::chrono::milliseconds(wait_ms));
    VX_DBG("[%s] reconnect %s (wait %d ms)\n", kSetName, wait_ms > 0 ? "on" : "off", wait_ms);
    // A reconnection abandoned by turning it off ends the capture it served.
    if (wait_ms == 0 && call->cap.reconnecting.load() != 0) vx::capture::report_gone(*call.state(), 0);
    return uint8_t{1};
  });
}
