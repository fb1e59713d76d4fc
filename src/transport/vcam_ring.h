// The bulk side of a virtual camera connection: a ring of 32 transfers of
// 131072 bytes on endpoint 0x81, filled from the camera model and completed
// on the connection's own event thread, as the USB transport's ring is.
#pragma once

#include <array>
#include <atomic>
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
  // Cancels it if in flight; it completes later on the event thread.
  void cancel(int slot);
  // Status of the transfer's last completion (libusb_transfer_status).
  int status(int slot) const;

 private:
  struct Transfer {
    std::unique_ptr<uint8_t[]> buf;
    // Guarded by mutex_:
    bool in_flight = false;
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

  vexil_ll_t *ll_ = nullptr;                  // set before the thread starts
  vexil::vcam::Device *camera_ = nullptr;     // set before the thread starts
  std::function<bool()> present_;             // set before the thread starts
  std::atomic<bool> cap_stop_{false};         // completed transfers are not resubmitted

  mutable std::mutex mutex_;
  std::condition_variable wake_;               // the event thread waits here
  std::array<Transfer, kTransfers> transfers_;
  std::deque<int> queue_;                      // in-flight transfers, in submission order; guarded by mutex_
  vexil_ll_cap_cb_t cap_cb_ = nullptr;         // guarded by mutex_
  void *cap_ctx_ = nullptr;                    // guarded by mutex_
  bool evt_stop_ = false;                      // guarded by mutex_
  std::thread evt_thread_;
};

}  // namespace vx::vcam_ll
