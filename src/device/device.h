// The internal state behind vexil_dev_t::handle, and the device-call scope
// every call on an open device runs in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "capture/stream_parser.h"
#include "device/capture_state.h"
#include "device/health.h"
#include "device/journal.h"
#include "device/reconnect.h"
#include "driver/driver.h"
#include "transport/backend.h"
#include "vexil.h"

namespace vx::device {

class Recorder;

struct DeviceState {
  vexil_ll_t ll{};  // must stay first: the transport sees the state through it
  vexil_dev_t *record = nullptr;  // the public record this state serves
  // This device's own driver row (the C face of `driver`): `dev` is the
  // record, `priv` the instance. `drv` points to it once a driver serves.
  vexil_drv_t drv_row{};
  vexil_drv_t *drv = nullptr;
  std::unique_ptr<driver::Driver> driver;
  std::atomic<uint8_t> is_open{0};
  std::atomic<uint8_t> capturing{0};
  std::atomic<uint8_t> closing{0};  // set once by the close that takes the device down
  std::unique_ptr<capture::StreamParser> parser;
  capture::CaptureState cap;
  // The recording in progress (device/recording.h), null when none.
  std::mutex recorder_mutex;
  std::shared_ptr<Recorder> recorder;  // guarded by recorder_mutex
  // The backend of the device's table: its time source clocks the health
  // record and the reconnect wait. Set by open.
  transport::Backend *backend = nullptr;
  transport::TimeSource &time() const { return backend != nullptr ? backend->time() : transport::steady_time(); }
  HealthMonitor health;
  WriteJournal journal;
  // Held shared by every call that uses the transport (TransportUse) and
  // exclusively by the reconnect watcher while it replaces the connection
  // under `ll`. Never taken on the event thread, which the watcher joins.
  std::shared_mutex conn_lock;
  // Declared last: destroyed (and its thread joined) first.
  Reconnector reconnect;

  // Call bookkeeping (see DeviceCall). `refs` counts the open device (one,
  // dropped by close) and every call in progress; whoever drops the last
  // reference releases the state. `calls` lets close wait for the calls.
  std::atomic<uint32_t> refs{1};
  std::mutex call_mutex;
  std::condition_variable calls_done;
  uint32_t calls = 0;             // guarded by call_mutex
  bool detached = false;          // guarded by call_mutex: close is over, the record is not ours
  bool release_record = false;    // free() the record with the state (free_on_close)

  DeviceState() = default;
  DeviceState(const DeviceState &) = delete;
  DeviceState &operator=(const DeviceState &) = delete;
  ~DeviceState() = default;
};

// The state of `dev` without taking part in its calls: for the open and
// close sequences and for tests. Null for a null record or one without handle.
inline DeviceState *state_of(vexil_dev_t *dev) {
  return dev != nullptr ? static_cast<DeviceState *>(dev->handle) : nullptr;
}

// One call on a device. While the scope lives the device's state stays
// alive (close waits for it and otherwise leaves the release to the last
// call), and a blocking call (`busy`) counts in the record's api_busy.
// Entering fails (state() null) for a null record, a closed one, or one
// whose close has begun; nothing is logged, the caller logs its own line.
class DeviceCall {
 public:
  enum class Mark { none, busy };
  explicit DeviceCall(vexil_dev_t *dev, Mark mark = Mark::busy);
  ~DeviceCall();
  DeviceCall(const DeviceCall &) = delete;
  DeviceCall &operator=(const DeviceCall &) = delete;

  DeviceState *state() const { return st_; }
  DeviceState *operator->() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  vexil_dev_t *dev_ = nullptr;
  DeviceState *st_ = nullptr;
  bool busy_ = false;
};

// The scope of one use of a device's transport by an application thread.
class TransportUse {
 public:
  explicit TransportUse(DeviceState &st) : lock_(st.conn_lock) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// The device's driver instance (never null for an open device).
inline driver::Driver &driver_of(DeviceState &st) { return *st.driver; }

// The most recently opened device (null when none).
vexil_dev_t *current_device();
void set_current_device(vexil_dev_t *dev);

// Copies the location block (fd .. reserved, location_valid) between the
// public record and the low-level handle.
void copy_location(vexil_dev_t &dst, const vexil_ll_t &src);
void copy_location(vexil_ll_t &dst, const vexil_dev_t &src);

// Parameter read of an open device, logged under the name of the call.
uint8_t param_batch_get(DeviceState &st, vexil_param_t *params, int n);

}  // namespace vx::device
