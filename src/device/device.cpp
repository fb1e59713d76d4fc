// Device handles: listing, opening, closing and resetting cameras, and the
// device-call scope that keeps an open device's state alive for its calls.
#include "device/device.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "chip/chip.h"
#include "core/data_path.h"
#include "core/guard.h"
#include "core/log.h"
#include "device/capture_engine.h"
#include "device/recording.h"
#include "transport/usb_ll.h"

namespace vx::device {

namespace {

vexil_dev_t g_default_dev{};
std::atomic<vexil_dev_t *> g_current_dev{nullptr};

// Orders the look-up of a record's state against close detaching it: a call
// that finds the state under this lock holds a reference before close can
// drop the last one. Held only for those few instructions.
std::mutex g_handles;

constexpr int kStreamFrames = 10;
constexpr int kResetCamera = 0;     // reset target: the whole camera, back to its power-on state
constexpr int kResetSensor = 1;     // reset target: the sensor's registers
constexpr int kResetInterface = 3;  // reset target: the USB interface, which the library reopens
constexpr auto kCloseWait = std::chrono::seconds(3);

// Copies a parameter value as text: at most its 18 bytes, zero-filled to 32.
void copy_param_text(char (&dst)[32], const vexil_param_t &p) {
  std::memset(dst, 0, sizeof dst);
  std::size_t n = 0;
  while (n < sizeof p.param_val && p.param_val[n] != 0) ++n;
  std::memcpy(dst, p.param_val, n);
}

template <std::size_t N>
void copy_param_bytes(uint8_t (&dst)[N], const vexil_param_t &p) {
  const std::size_t n = std::min<std::size_t>(std::min<std::size_t>(p.param_val_len, N), sizeof p.param_val);
  std::memcpy(dst, p.param_val, n);
}

// Takes the device down: the transport first (which ends its event thread
// and so the last capture callback), then the driver and the parser, then
// the state and, for a record the library was asked to free, the record.
// Runs in destructors (a call's scope, a failed open): nothing escapes.
void release(DeviceState *st) noexcept {
  vx::guarded_void("vexil_dev_close", [&] { st->reconnect.stop(); });
  vexil_ll_dev_close(&st->ll);
  vx::guarded_void("vexil_dev_close", [&] {
    if (st->driver) st->driver->uninit();
  });
  vexil_dev_t *record = st->release_record ? st->record : nullptr;
  delete st;
  std::free(record);
}

void drop_ref(DeviceState *st) noexcept {
  if (st->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) release(st);
}

// The common end of a failed open.
vexil_dev_t *fail_open(vexil_dev_t *dev) {
  if (DeviceState *st = state_of(dev)) {
    st->is_open = 0;
    dev->handle = nullptr;
    drop_ref(st);
  }
  if (dev->free_on_close) std::free(dev);
  set_current_device(nullptr);
  return nullptr;
}

// Ends a failed open however it ends, a thrown exception included.
class OpenAttempt {
 public:
  explicit OpenAttempt(vexil_dev_t *dev) : dev_(dev) {}
  ~OpenAttempt() {
    if (dev_ != nullptr) fail_open(dev_);
  }
  OpenAttempt(const OpenAttempt &) = delete;
  OpenAttempt &operator=(const OpenAttempt &) = delete;
  vexil_dev_t *fail() {
    vexil_dev_t *dev = dev_;
    dev_ = nullptr;
    return fail_open(dev);
  }
  vexil_dev_t *succeed() {
    vexil_dev_t *dev = dev_;
    dev_ = nullptr;
    return dev;
  }

 private:
  vexil_dev_t *dev_;
};

void close_device(vexil_dev_t *dev);

vexil_dev_t *open_device(vexil_dev_t *dev) {
  static const char *const kName = "vexil_dev_open";
  if (dev == nullptr) {
    if (g_default_dev.handle != nullptr) {
      VX_ERR("[%s] default device may not close properly!", kName);
      return nullptr;
    }
    std::memset(static_cast<void *>(&g_default_dev), 0, sizeof g_default_dev);
    dev = &g_default_dev;
  }
  if (DeviceState *st = state_of(dev); st != nullptr && st->is_open.load()) {
    VX_WRN("[%s] device not close correctly. close it..\n", kName);
    const uint8_t keep_free = dev->free_on_close;
    dev->free_on_close = 0;  // the record itself lives on into the new open
    close_device(dev);
    dev->free_on_close = keep_free;
  }
  // A handle left in a record that is not open is not ours to release.
  dev->handle = nullptr;
  OpenAttempt attempt(dev);
  {
    std::unique_ptr<DeviceState> fresh(new (std::nothrow) DeviceState());
    if (!fresh) return attempt.fail();
    fresh->record = dev;
    copy_location(fresh->ll, *dev);
    dev->handle = fresh.release();
  }
  DeviceState &st = *state_of(dev);

  VX_DBG("[%s] open vexil device @ %p\n", kName, static_cast<void *>(dev));
  if (vexil_ll_dev_open(&st.ll) == nullptr) {
    // A failed open may leave transport state behind for a retry; nobody
    // retries on this handle, so it is released with it.
    VX_ERR("[%s] open device failed!\n", kName);
    return attempt.fail();
  }
  copy_location(*dev, st.ll);
  st.backend = &vx::usb::backend_for(st.ll.ops);
  dev->path = const_cast<char *>(vx::core::path_prefix());

  vexil_param_t info[4] = {};
  info[0].param_id = PARAM_IDENT_TEXT;
  info[1].param_id = PARAM_PRODUCT;
  info[2].param_id = PARAM_IDENT_DATA;
  info[3].param_id = PARAM_VERSION;
  if (!param_batch_get(st, info, 4)) {
    VX_WRN("[%s]  cannot get info of device\n", kName);
    return attempt.fail();
  }
  copy_param_text(dev->ident_text, info[0]);
  copy_param_text(dev->product, info[1]);
  std::memset(dev->ident_data, 0, sizeof dev->ident_data);
  copy_param_bytes(dev->ident_data, info[2]);
  std::memset(dev->version, 0, sizeof dev->version);
  copy_param_bytes(dev->version, info[3]);

  const vexil_drv_t *row = driver::find_row(dev->product);
  if (row == nullptr) {
    VX_ERR("[%s] cannot find driver for device: product=%s\n", kName, dev->product);
    return attempt.fail();
  }
  st.driver = driver::create(*row);
  st.drv_row = {row->name, row->code, row->ops, dev, st.driver.get()};
  st.drv = &st.drv_row;

  // Running out of memory here fails the open; it never ends the process.
  try {
    st.parser = std::make_unique<capture::StreamParser>(vx_stream_cfg_t{kStreamFrames});
  } catch (const std::bad_alloc &) {
    VX_ERR("[%s] vx_stream_create failed\n", kName);
    return attempt.fail();
  }

  std::atomic_ref<uint8_t>(dev->api_busy).store(0);
  st.capturing = 0;
  st.cap.cap_stopped = 1;
  st.is_open = 1;
  set_current_device(dev);

  st.driver->init(dev);  // its result is not looked at: calibration tells
  if (st.driver->calib_load(0, 0, 2) < 0) VX_ERR("[%s] Load calibration data failed\n", kName);
  return attempt.succeed();
}

void close_device(vexil_dev_t *dev) {
  static const char *const kName = "vexil_dev_close";
  VX_DBG("[%s] close vexil device @ %p\n", kName, static_cast<void *>(dev));
  DeviceState *st = nullptr;
  {
    std::lock_guard lock(g_handles);
    st = state_of(dev);
    // Closed, or another close has begun: it takes the device down.
    if (st == nullptr || st->is_open.load() == 0 || st->closing.exchange(1) != 0) return;
  }
  // No reconnection may reopen the camera under the close; the watcher
  // ends within its current step and is joined.
  st->reconnect.stop();
  // The chip layer drops what it bound to this camera.
  vx::chip::release_device(dev);
  if (st->capturing.load() && !vx::capture::cap_stop(dev)) VX_ERR("[%s] stop capture failed!\n", kName);
  stop_recording(*st, nullptr);
  {
    // Refuse new calls; those already inside keep their reference.
    std::lock_guard lock(g_handles);
    st->is_open = 0;
  }
  {
    std::unique_lock lock(st->call_mutex);
    if (!st->calls_done.wait_for(lock, kCloseWait, [&] { return st->calls == 0; }))
      VX_WRN("[%s]  api wait timeout\n", kName);
    // From here on a call still running leaves the record alone (unless
    // the library frees it, which then waits for the last call).
    st->release_record = dev->free_on_close != 0;
    st->detached = !st->release_record;
  }
  {
    std::lock_guard lock(g_handles);
    dev->handle = nullptr;
  }
  set_current_device(nullptr);
  // The state (and a record to free) goes now, or with the last call.
  drop_ref(st);
}

}  // namespace

DeviceCall::DeviceCall(vexil_dev_t *dev, Mark mark) {
  if (dev == nullptr) return;
  std::lock_guard lock(g_handles);
  DeviceState *st = state_of(dev);
  if (st == nullptr || st->is_open.load() == 0) return;
  st->refs.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard calls(st->call_mutex);
  ++st->calls;
  busy_ = mark == Mark::busy;
  if (busy_) std::atomic_ref<uint8_t>(dev->api_busy).fetch_add(1);
  dev_ = dev;
  st_ = st;
}

DeviceCall::~DeviceCall() {
  if (st_ == nullptr) return;
  {
    std::lock_guard lock(st_->call_mutex);
    // api_busy counts the blocking calls in progress. Once close gave up
    // waiting, the record is the application's again and is not touched.
    if (busy_ && !st_->detached) {
      std::atomic_ref<uint8_t> busy(dev_->api_busy);
      uint8_t v = busy.load();
      while (v != 0 && !busy.compare_exchange_weak(v, static_cast<uint8_t>(v - 1))) {
      }
    }
    if (--st_->calls == 0) st_->calls_done.notify_all();
  }
  drop_ref(st_);
}

vexil_dev_t *current_device() { return g_current_dev.load(); }

void set_current_device(vexil_dev_t *dev) { g_current_dev.store(dev); }

namespace {
// Both records carry the same location fields under the same names.
template <class To, class From>
void copy_location_fields(To &dst, const From &src) {
  dst.fd = src.fd;
  dst.usb_bus_num = src.usb_bus_num;
  dst.usb_port_num = src.usb_port_num;
  dst.usb_addr = src.usb_addr;
  dst.usb_speed = src.usb_speed;
  std::memcpy(dst.reserved0, src.reserved0, sizeof dst.reserved0);
  dst.location_valid = src.location_valid;
}
}  // namespace

void copy_location(vexil_dev_t &dst, const vexil_ll_t &src) { copy_location_fields(dst, src); }
void copy_location(vexil_ll_t &dst, const vexil_dev_t &src) { copy_location_fields(dst, src); }

}  // namespace vx::device

extern "C" {

VEXIL_API int vexil_dev_list(vexil_dev_t *dev_list, int num) {
  return VX_GUARDED(0, {
    if (dev_list == nullptr || num <= 0) {
      VX_ERR("[%s]   wrong params: dev_list=%p, dev_list_num=%d \n", "vexil_dev_list",
             static_cast<void *>(dev_list), num);
      return 0;
    }
    std::memset(static_cast<void *>(dev_list), 0, sizeof(vexil_dev_t) * static_cast<std::size_t>(num));
    std::vector<vexil_ll_t> lls(static_cast<std::size_t>(num));
    const int found = vexil_ll_dev_list(lls.data(), num);
    const int count = found < 0 ? 0 : (found > num ? num : found);
    for (int i = 0; i < count; ++i) vx::device::copy_location(dev_list[i], lls[static_cast<std::size_t>(i)]);
    return count;
  });
}

VEXIL_API vexil_dev_t *vexil_dev_open(vexil_dev_t *dev) {
  return VX_GUARDED(static_cast<vexil_dev_t *>(nullptr), { return vx::device::open_device(dev); });
}

VEXIL_API vexil_dev_t *vexil_dev_open_by_fd(int /*fd*/) {
  return VX_GUARDED(static_cast<vexil_dev_t *>(nullptr), {
    VX_ERR("[%s] vexil_dev_open_by_fd currently only support in android!\n", "vexil_dev_open_by_fd");
    return static_cast<vexil_dev_t *>(nullptr);
  });
}

VEXIL_API void vexil_dev_close(vexil_dev_t *dev) {
  VX_GUARDED_VOID({ vx::device::close_device(dev); });
}

VEXIL_API uint8_t vexil_dev_reset(vexil_dev_t *dev, int target) {
  return VX_GUARDED(uint8_t{0}, {
    VX_DBG("[%s] rest device (target=%d)\n", "vexil_dev_reset", target);
    vx::device::DeviceCall call(dev);
    if (!call) {
      VX_ERR("[%s]  Device handler Is NULL!\r\n", "vexil_dev_reset");
      return uint8_t{0};
    }
    if (target < 0 || target > 8) {
      VX_ERR("[%s] wrong reset target: %d\n", "vexil_dev_reset", target);
      return uint8_t{0};
    }
    vx::device::TransportUse use(*call.state());
    const uint8_t ok = vexil_ll_dev_reset(&call->ll, target);
    // What a reset clears on the camera is not given back after an unplug.
    if (ok && target == vx::device::kResetCamera) call->journal.clear();
    if (ok && target == vx::device::kResetSensor) call->journal.forget_registers(VEXIL_REG_TARGET_SENSOR);
    // An interface reset reopens the camera, possibly at a new address.
    vx::device::copy_location(*dev, call->ll);
    if (target == vx::device::kResetInterface && call->capturing.load() != 0) {
      // The reopened handle has no transfer ring: the capture that ran is over.
      call->cap.cap_stopped = 1;
      call->cap.stream_ended = 1;
      call->capturing = 0;
      std::lock_guard<std::mutex> lock(call->cap.mutex);
      call->cap.cv.notify_all();
    }
    return ok;
  });
}

VEXIL_API vexil_drv_t *vexil_dev_get_drv(vexil_dev_t *dev) {
  return VX_GUARDED(static_cast<vexil_drv_t *>(nullptr), {
    vx::device::DeviceCall call(dev, vx::device::DeviceCall::Mark::none);
    return call ? call->drv : static_cast<vexil_drv_t *>(nullptr);
  });
}

}  // extern "C"
