// What the USB transport needs of the bus below it. One backend drives
// libusb-1.0, another the in-process virtual cameras; the transport (the
// bus walk, open by location, the interface-reset reopen loop, commands,
// the capture ring and the status mapping) is the same code over both.
// Results, transfer statuses and error numbers are libusb's.
#pragma once

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vexil.h"

namespace vx::transport {

// The clock behind every time-out and pause of the transport and of a
// backend that keeps time itself.
class TimeSource {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TimeSource() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `done` holds or
  // `deadline` passed on this clock. Returns done().
  virtual bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, time_point deadline,
                          const std::function<bool()> &done) = 0;
  bool wait_for(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, std::chrono::milliseconds d,
                const std::function<bool()> &done) {
    return wait_until(lock, cv, now() + d, done);
  }
};

// Real time.
TimeSource &steady_time();

// One device of an enumeration, as its device descriptor and the bus tell.
struct BusEntry {
  bool readable = false;  // the device descriptor could be read
  uint16_t vid = 0;
  uint16_t pid = 0;
  int bus = 0, port = 0, addr = 0, speed = 0;
};

// An asynchronous transfer. The transport fills the request fields and
// submits; the backend fills the result fields and calls `callback` inside
// Session::handle_events, on the thread that runs it (the event thread
// during capture, else the command that waits). The transfer is the
// transport's to free, except while submitted.
class Transfer {
 public:
  enum class Type { Control, Bulk };
  virtual ~Transfer() = default;

  // Request. A control transfer's buffer starts with its 8-byte setup packet.
  class Handle *handle = nullptr;  // the device it goes to
  Type type = Type::Bulk;
  uint8_t endpoint = 0;
  uint8_t *buffer = nullptr;
  int length = 0;
  unsigned timeout_ms = 0;  // 0: no time-out
  void (*callback)(Transfer &) = nullptr;
  void *user_data = nullptr;
  int slot = -1;  // ring position, -1 for commands
  // Result.
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  int actual_length = 0;

  // 0, or a libusb error (LIBUSB_ERROR_BUSY while submitted,
  // LIBUSB_ERROR_NO_DEVICE once the device is gone).
  virtual int submit() = 0;
  // 0 when a cancellation will complete the transfer, else a libusb error.
  virtual int cancel() = 0;
};

// An open device.
class Handle {
 public:
  virtual ~Handle() = default;  // closes the device
  virtual int set_configuration(int configuration) = 0;
  // Claims the interface, detaching a kernel driver first where one is bound.
  virtual int claim_interface(int number) = 0;
  virtual void release_interface(int number) = 0;
  virtual int clear_halt(uint8_t endpoint) = 0;
};

// The devices of one enumeration; opening one needs the list it came from.
class DeviceList {
 public:
  virtual ~DeviceList() = default;
  std::vector<BusEntry> entries;
  // Opens entries[index]: 0 and the handle, or a libusb error.
  virtual int open(std::size_t index, std::unique_ptr<Handle> &out) = 0;
};

// A context: enumerations, and the events of the handles opened in it.
class Session {
 public:
  virtual ~Session() = default;
  // 0 and the list, or a negative libusb error.
  virtual int list(std::unique_ptr<DeviceList> &out) = 0;
  // Completes what finished within `wait` (callbacks run here), returning
  // early once `*completed` is set. 0 or a negative libusb error.
  virtual int handle_events(std::chrono::milliseconds wait, int *completed) = 0;
  // Makes a handle_events running now return.
  virtual void interrupt() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The table that serves handles of this backend.
  virtual const vexil_ll_ops_t *table() const = 0;
  // A new context logging at `log_level` (libusb numbering): 0 or an error.
  virtual int make_session(int log_level, std::unique_ptr<Session> &out) = 0;
  // Null when out of memory.
  virtual std::unique_ptr<Transfer> alloc_transfer() = 0;

  TimeSource &time() const { return *time_.load(); }
  // The clock of this backend's transport; null gives real time back.
  void set_time_source(TimeSource *t) { time_.store(t != nullptr ? t : &steady_time()); }

 private:
  std::atomic<TimeSource *> time_{&steady_time()};
};

Backend &libusb_backend();
Backend &vcam_backend();

}  // namespace vx::transport
