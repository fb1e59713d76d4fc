#include "transport/vcam_ring.h"

#include <libusb.h>

#include <algorithm>
#include <span>
#include <vector>

#include "core/log.h"

namespace vx::vcam_ll {
namespace {

using vexil::vcam::Clock;
using vexil::vcam::Outcome;

// How often the event thread looks at the camera when nothing wakes it: a
// camera that left the bus or halted its endpoint does not signal.
constexpr auto kLookInterval = std::chrono::milliseconds(10);

}  // namespace

CaptureRing::CaptureRing() {
  for (Transfer &t : transfers_) t.buf = std::make_unique<uint8_t[]>(kTransferSize);
}

CaptureRing::~CaptureRing() { stop_events(); }

void CaptureRing::start_events(vexil_ll_t *ll, vexil::vcam::Device *camera, std::function<bool()> present) {
  ll_ = ll;
  camera_ = camera;
  present_ = std::move(present);
  {
    std::lock_guard lock(mutex_);
    evt_stop_ = false;
  }
  evt_thread_ = std::thread([this] { event_loop(); });
}

void CaptureRing::stop_events() {
  if (!evt_thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    evt_stop_ = true;
  }
  wake_.notify_all();
  evt_thread_.join();
}

void CaptureRing::set_callback(vexil_ll_cap_cb_t cb, void *ctx) {
  std::lock_guard lock(mutex_);
  cap_cb_ = cb;
  cap_ctx_ = ctx;
}

int CaptureRing::submit(int slot, int timeout_ms) {
  std::lock_guard lock(mutex_);
  return submit_locked(slot, timeout_ms);
}

int CaptureRing::submit_locked(int slot, int timeout_ms) {
  Transfer &t = transfers_[static_cast<std::size_t>(slot)];
  if (t.in_flight) return LIBUSB_ERROR_BUSY;
  if (!present_ || !present_()) return LIBUSB_ERROR_NO_DEVICE;
  t.in_flight = true;
  t.cancelling = false;
  t.finished = false;
  t.actual = 0;
  t.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  queue_.push_back(slot);
  wake_.notify_all();
  return LIBUSB_SUCCESS;
}

void CaptureRing::cancel(int slot) {
  std::lock_guard lock(mutex_);
  Transfer &t = transfers_[static_cast<std::size_t>(slot)];
  if (!t.in_flight || t.cancelling) return;  // an idle transfer: nothing to do
  t.cancelling = true;
  wake_.notify_all();
}

int CaptureRing::status(int slot) const {
  std::lock_guard lock(mutex_);
  return transfers_[static_cast<std::size_t>(slot)].status;
}

// Needs mutex_. Settles every in-flight transfer that can be settled now.
void CaptureRing::progress(Clock::time_point now) {
  auto finish = [](Transfer &t, int status, int actual) {
    t.finished = true;
    t.status = status;
    t.actual = actual;
  };
  const bool present = present_();
  bool dry = false;  // the camera had nothing for the oldest transfer; later ones wait too
  for (int slot : queue_) {
    Transfer &t = transfers_[static_cast<std::size_t>(slot)];
    if (t.finished) continue;
    if (t.cancelling) {
      finish(t, LIBUSB_TRANSFER_CANCELLED, t.actual);
      continue;
    }
    if (!present) {
      finish(t, LIBUSB_TRANSFER_NO_DEVICE, t.actual);
      continue;
    }
    if (!dry) {
      // One device write ends a transfer: it fills it or comes short.
      const vexil::vcam::TransferResult r = camera_->bulk_in(std::span<uint8_t>(t.buf.get(), kTransferSize));
      switch (r.outcome) {
        case Outcome::Ok:
          if (r.length > 0) {
            finish(t, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(std::min<std::size_t>(r.length, kTransferSize)));
            continue;
          }
          dry = true;
          break;
        case Outcome::NoAnswer: dry = true; break;
        case Outcome::Stall: finish(t, LIBUSB_TRANSFER_STALL, t.actual); continue;
        case Outcome::Gone: finish(t, LIBUSB_TRANSFER_NO_DEVICE, t.actual); continue;
      }
    }
    if (now >= t.deadline) finish(t, LIBUSB_TRANSFER_TIMED_OUT, t.actual);
  }
}

// Needs mutex_. When to look again if nothing wakes the thread.
Clock::time_point CaptureRing::next_look(Clock::time_point now) const {
  if (queue_.empty()) return Clock::time_point::max();
  Clock::time_point wake = now + kLookInterval;
  for (int slot : queue_) wake = std::min(wake, transfers_[static_cast<std::size_t>(slot)].deadline);
  const Clock::time_point ready = camera_->next_bulk_ready();
  // A camera that promised data but had none is asked again shortly.
  return std::min(wake, ready <= now ? now + std::chrono::milliseconds(1) : ready);
}

// Needs mutex_ (held by `lock`, released around each callback). Hands every
// finished transfer to the capture callback, in submission order.
void CaptureRing::deliver(std::unique_lock<std::mutex> &lock, bool resubmit) {
  std::vector<int> finished;
  for (auto it = queue_.begin(); it != queue_.end();) {
    Transfer &t = transfers_[static_cast<std::size_t>(*it)];
    if (!t.finished) {
      ++it;
      continue;
    }
    t.in_flight = false;
    t.finished = false;
    finished.push_back(*it);
    it = queue_.erase(it);
  }
  for (int slot : finished) {
    const Transfer &t = transfers_[static_cast<std::size_t>(slot)];
    const int status = t.status;
    const int actual = t.actual;
    vexil_ll_cap_cb_t cb = cap_cb_;
    void *ctx = cap_ctx_;
    lock.unlock();
    report(slot, status, actual, cb, ctx);
    lock.lock();
    // Every transfer has its full length, so only the stop flag decides.
    if (!resubmit || cap_stop_.load()) continue;
    VX_TRC("[%s] trans[%d] issue: size=%d \n", "vcam_ll_on_trans_event", slot, kTransferSize);
    if (const int r = submit_locked(slot, 2000); r != LIBUSB_SUCCESS)
      VX_ERR("[%s] Unable to submit URB. libusb error code: %d\n", "vcam_ll_on_trans_event", r);
  }
}

void CaptureRing::report(int slot, int status, int actual, vexil_ll_cap_cb_t cb, void *ctx) {
  static constexpr const char *kName = "vcam_ll_on_trans_event";
  VX_TRC("[%s] trans[%d]: txlen=%d, status = %d\n", kName, slot, actual, status);
  int code = VEXIL_OK;
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: break;
    case LIBUSB_TRANSFER_CANCELLED:
      code = -3;
      VX_TRC("[%s] trans[%d] cancelled (last_tx=%d)\n", kName, slot, actual);
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
      code = VEXIL_ERR_CAP_TIMEOUT;
      VX_DBG("[%s] trans[%d] timeout (last_tx=%d)\n", kName, slot, actual);
      break;
    case LIBUSB_TRANSFER_STALL:
      code = VEXIL_ERR_CAP_STALL;
      VX_WRN("[%s] trans[%d] stall (last_tx=%d)\n", kName, slot, actual);
      break;
    default:
      code = VEXIL_ERR_CAP_UNKNOWN;
      VX_WRN("[%s] trans[%d] error (%d) (last_tx=%d)\n", kName, slot, status, actual);
      break;
  }
  // The bytes go along whatever the code, so data before a time-out is kept.
  if (cb != nullptr) cb(ll_, code, transfers_[static_cast<std::size_t>(slot)].buf.get(), actual, ctx);
}

void CaptureRing::event_loop() {
  VX_DBG("[%s] enter\n", "_vcam_ll_evt_thread");
  VX_TRC("[%s] Enter ll event loop...\n", "_vcam_ll_event_loop");
  std::unique_lock lock(mutex_);
  while (!evt_stop_) {
    const Clock::time_point now = Clock::now();
    progress(now);
    deliver(lock, true);
    if (evt_stop_) break;
    const Clock::time_point wake = next_look(Clock::now());
    if (wake == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, wake);
  }
  // Cancellations that came back before the end still reach the callback.
  for (int slot : queue_) {
    Transfer &t = transfers_[static_cast<std::size_t>(slot)];
    if (t.cancelling && !t.finished) {
      t.finished = true;
      t.status = LIBUSB_TRANSFER_CANCELLED;
    }
  }
  deliver(lock, false);
  for (int slot : queue_) transfers_[static_cast<std::size_t>(slot)].in_flight = false;
  queue_.clear();
  VX_TRC("[%s] Exit ll event loop...\n", "_vcam_ll_event_loop");
  VX_DBG("[%s] exit\n", "_vcam_ll_evt_thread");
}

}  // namespace vx::vcam_ll
