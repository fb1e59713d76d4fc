// The bulk side of a virtual camera connection: a ring of 32 transfers of
// 131072 bytes on endpoint 0x81, filled from the camera model and completed
// on the connection's own event thread, as the USB transport's ring is.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "vcam/vcam_device.h"
#include "vexil.h"

namespace vx::vcam_ll {

class CaptureRing {
 public:
  static constexpr int kTransfers = 32;
  static constexpr int kTransferSize = 0x20000;
  // How long stop and close wait for cancelled transfers to come back.
  static constexpr std::chrono::milliseconds kDrainWait{2000};

  CaptureRing();  // allocates every buffer, so that starting capture allocates nothing
  ~CaptureRing();
  CaptureRing(const CaptureRing &) = delete;
  CaptureRing &operator=(const CaptureRing &) = delete;

  // Starts the event thread that completes the transfers of `ll`, whose
  // camera is `camera` while `present` says so. Throws std::system_error.
  void start_events(vexil_ll_t *ll, vexil::vcam::Device *camera, std::function<bool()> present);
  // Ends the event thread after it delivered the cancellations that came
  // back; transfers still pending are abandoned. Idempotent.
  void stop_events();

  void set_callback(vexil_ll_cap_cb_t cb, void *ctx);
  void set_stop(bool stop) { cap_stop_.store(stop); }

  // Submits transfer `slot` with a time-out: 0, or LIBUSB_ERROR_BUSY while
  // it is in flight, LIBUSB_ERROR_NO_DEVICE once the camera is gone.
  int submit(int slot, int timeout_ms);
  // Raises the stop flag and cancels every transfer in flight, logging each
  // slot under `name` when `log_slots` is set. The cancellations complete
  // later on the event thread.
  void cancel_all(const char *name, bool log_slots);

  // True when no transfer is in flight or being delivered to the callback.
  bool idle() const;
  // Waits up to `wait` until idle; does not wait on the event thread itself,
  // whose deliveries are what it would wait for. True when idle.
  bool wait_idle(std::chrono::milliseconds wait);

 private:
  struct Transfer {
    std::unique_ptr<uint8_t[]> buf;
    // Guarded by mutex_:
    bool in_flight = false;  // submitted, until its callback returned
    bool cancelling = false;
    bool finished = false;
    vexil::vcam::Clock::time_point deadline;
    int status = 0;
    int actual = 0;
  };

  void event_loop();
  int submit_locked(int slot, int timeout_ms);
  void progress(vexil::vcam::Clock::time_point now);
  void deliver(std::unique_lock<std::mutex> &lock, bool resubmit);
  void report(int slot, int status, int actual, vexil_ll_cap_cb_t cb, void *ctx);
  vexil::vcam::Clock::time_point next_look(vexil::vcam::Clock::time_point now) const;
  bool all_idle() const;

  vexil_ll_t *ll_ = nullptr;                  // set before the thread starts
  vexil::vcam::Device *camera_ = nullptr;     // set before the thread starts
  std::function<bool()> present_;             // set before the thread starts
  std::atomic<bool> cap_stop_{false};         // completed transfers are not resubmitted

  mutable std::mutex mutex_;
  std::condition_variable wake_;               // the event thread waits here
  std::condition_variable idle_;               // a transfer came back and stays idle
  std::array<Transfer, kTransfers> transfers_;
  std::deque<int> queue_;                      // in-flight transfers, in submission order; guarded by mutex_
  vexil_ll_cap_cb_t cap_cb_ = nullptr;         // guarded by mutex_
  void *cap_ctx_ = nullptr;                    // guarded by mutex_
  bool evt_stop_ = false;                      // guarded by mutex_
  std::thread::id evt_thread_id_;              // the running event thread, else none; guarded by mutex_
  std::thread evt_thread_;
};

}  // namespace vx::vcam_ll
