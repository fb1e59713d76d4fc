// The USB private state behind vexil_ll_t::priv: the device's own session
// (context) and handle on its backend, its event thread, and the ring of
// bulk transfers that capture keeps on the stream endpoint.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/backend.h"
#include "vexil.h"

namespace vx::usb {

inline constexpr int kRingSize = 32;
inline constexpr int kRingBufferSize = 0x20000;  // 131072 bytes per transfer
inline constexpr unsigned char kStreamEndpoint = 0x81;

// How long stop and close wait for cancelled ring transfers to come back
// on the event thread: one event wait of the loop.
inline constexpr std::chrono::milliseconds kRingDrainWait{2000};

using TransferPtr = std::unique_ptr<transport::Transfer>;

// One control transfer and what its waiter needs: the buffer (setup packet,
// then the data stage) and the completion. Owned by the waiting thread;
// once abandoned, owned by its own completion routine. A device keeps one
// between commands, so that a command allocates nothing.
struct CommandExchange {
  std::vector<uint8_t> buffer;
  TransferPtr xfer;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;       // guarded by mutex
  bool abandoned = false;  // guarded by mutex
  // The completion flag an event wait on the waiting thread watches; set
  // with done, through std::atomic_ref.
  int completed = 0;
};

struct UsbPriv {
  explicit UsbPriv(transport::Backend &b) : backend(b) {}

  transport::Backend &backend;
  transport::TimeSource &time() const { return backend.time(); }

  // Written by open and close on the application thread, before the event
  // thread starts and after it ended. The handle goes before the session.
  std::unique_ptr<transport::Session> ctx;
  std::unique_ptr<transport::Handle> devh;
  std::array<TransferPtr, kRingSize> xfers;
  std::array<std::unique_ptr<uint8_t[]>, kRingSize> bufs;
  std::thread evt_thread;

  // Set while capture stops (or is aborted): completed transfers are not
  // submitted again.
  std::atomic<uint8_t> cap_stop{0};
  std::atomic<vexil_ll_cap_cb_t> cap_cb{nullptr};
  std::atomic<void *> cap_ctx{nullptr};

  // The completion flag of every event wait; written and read through
  // std::atomic_ref because the backend reads it on the event thread.
  int evt_stop = 0;
  std::atomic<uint8_t> evt_running{0};

  // Who handles the session's events. While `ring_owned` is set the event
  // thread does; otherwise it waits on `park_changed`, and a command
  // handles events itself on the thread that waits for it, as libusb's
  // synchronous calls do, holding `events_mutex` meanwhile. Capture start
  // sets `ring_owned` before the ring goes out and the event thread clears
  // it once the ring is idle again, both under `events_mutex`: bulk
  // completions only ever run on the event thread. events_mutex is taken
  // before ring_mutex; park_mutex holds nothing inside it.
  std::mutex events_mutex;
  std::atomic<bool> ring_owned{false};
  std::mutex park_mutex;
  std::condition_variable park_changed;  // the ring was taken, or the thread is to stop

  // The exchange kept for the next command (null while one runs).
  std::mutex cmd_mutex;
  std::unique_ptr<CommandExchange> cmd_spare;  // guarded by cmd_mutex

  // Which ring slots libusb holds, so that no transfer in flight is
  // released and stop can wait for the cancellations.
  std::mutex ring_mutex;
  std::condition_variable ring_changed;          // a slot came back idle
  std::array<bool, kRingSize> in_flight{};       // guarded by ring_mutex
  std::array<int, kRingSize> last_status{};      // guarded by ring_mutex
  // The library cancelled the slot (stop, close, a failed start): set with
  // the cancel, cleared when the slot is submitted again.
  std::array<bool, kRingSize> cancel_asked{};    // guarded by ring_mutex
};

inline UsbPriv *priv_of(const vexil_ll_t *ll) { return static_cast<UsbPriv *>(ll->priv); }

inline bool on_event_thread(const UsbPriv &p) { return p.evt_thread.get_id() == std::this_thread::get_id(); }

// The private state of an open handle (device handle present), else null.
inline UsbPriv *open_priv_of(const vexil_ll_t *ll) {
  UsbPriv *p = ll != nullptr ? priv_of(ll) : nullptr;
  return p != nullptr && p->devh != nullptr ? p : nullptr;
}

// open_priv_of, logging "USB handler Is NULL!" under `name` when the
// handle is not open.
UsbPriv *open_priv_or_log(const vexil_ll_t *ll, const char *name);

// Raises cap_stop and cancels every ring transfer in flight, logging each
// slot under `name` when `log_slots` is set.
void cancel_ring(UsbPriv &p, const char *name, bool log_slots);

// Waits up to `wait` until no ring transfer is in flight; does not wait on
// the event thread itself or once it ended. True when the ring is idle.
bool wait_ring_idle(UsbPriv &p, std::chrono::milliseconds wait);

// True when no ring transfer is in flight.
bool ring_idle(UsbPriv &p);

// Tells a parked event thread to look at the ring (and the stop flag) again.
void wake_event_thread(UsbPriv &p);

}  // namespace vx::usb
