// The objects behind libusb's opaque handles, and the stand-in's private
// side of a transfer. All mutable fields are guarded by Bus::mutex unless
// a comment says otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "bus.h"
#include "libusb_export.h"

namespace vexil::standin {
struct Transfer;
}

struct libusb_context {
  std::condition_variable work;     // the event handler waits here for something to do
  std::condition_variable waiters;  // threads waiting for the event handler to finish a round
  // Guarded by Bus::mutex:
  bool handling = false;   // one thread at a time handles events
  uint64_t rounds = 0;     // grows each time the event handler delivered or gave up
  int log_level = LIBUSB_LOG_LEVEL_NONE;
  int default_refs = 0;    // libusb_init(NULL) count, for the default context only
  bool interrupted = false;  // libusb_interrupt_event_handler, not yet seen by a handler
  std::list<vexil::standin::Transfer *> flying;  // in submission order
};

struct libusb_device {
  std::atomic<int> refs{1};  // atomic, not guarded
  // Immutable after listing:
  libusb_context *ctx = nullptr;
  vexil::standin::Sighting sighting;
  uint8_t bus = 0;
  uint8_t port = 0;
  uint8_t address = 0;
  int speed = LIBUSB_SPEED_UNKNOWN;
  std::vector<uint8_t> device_descriptor;
  std::vector<uint8_t> config_descriptor;
};

struct libusb_device_handle {
  libusb_device *dev = nullptr;  // holds a reference; immutable
  uint32_t claimed = 0;          // bit n: interface n claimed; guarded by Bus::mutex
};

namespace vexil::standin {

// The private side of one libusb_transfer, from alloc to free.
struct Transfer {
  std::unique_ptr<std::byte[]> storage;  // the public struct and its iso descriptors
  libusb_transfer *pub = nullptr;
  // Guarded by Bus::mutex:
  uint32_t stream_id = 0;
  bool flying = false;     // submitted, callback not yet run
  libusb_context *ctx = nullptr;
  libusb_device_handle *handle = nullptr;
  bool has_deadline = false;
  Clock::time_point deadline;
  bool finished = false;   // outcome known, waiting for the event handler
  bool cancelling = false;  // cancelled by the caller or by its time-out
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  int actual = 0;

  void finish(libusb_transfer_status how, int bytes) {
    finished = true;
    status = how;
    actual = bytes;
  }
};

// Needs Bus::mutex. Null when the pointer did not come from
// libusb_alloc_transfer (or was freed).
Transfer *find_transfer(libusb_transfer *pub);

libusb_context *resolve_context(libusb_context *ctx);  // needs Bus::mutex

void log(libusb_context *ctx, enum libusb_log_level level, const char *function, const char *fmt,
         ...) __attribute__((format(printf, 4, 5)));

}  // namespace vexil::standin
