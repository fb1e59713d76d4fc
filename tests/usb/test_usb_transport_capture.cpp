// Capture at the transport level on both buses: the ring of bulk transfers
// and the capture events it reports on the device's event thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "test_usb_transport_support.h"

namespace vx::usbtest {
namespace {

using namespace std::chrono_literals;

// What the capture callback saw, as the capture engine would.
class Events {
 public:
  static void on_event(vexil_ll_t *ll, int code, uint8_t *data, int len, void *ctx) {
    auto *self = static_cast<Events *>(ctx);
    std::unique_lock lock(self->mu_);
    if (code == 0 && len >= 2 && self->first_data_.empty()) self->first_data_.assign(data, data + 2);
    self->codes_.push_back(code);
    if (code == 0 && len <= 0) ++self->empty_data_;
    self->threads_.push_back(std::this_thread::get_id());
    // As the capture engine does: a stalled stream is not resubmitted.
    if (code == VEXIL_ERR_CAP_STALL && self->abort_on_stall_) vexil_ll_cap_abort(ll);
    self->cv_.notify_all();
    lock.unlock();
    if (code == -3) std::this_thread::sleep_for(self->cancel_delay_.load());
    if (self->hold_next_.exchange(false)) {
      {
        std::lock_guard held(self->mu_);
        self->holding_ = true;
      }
      self->cv_.notify_all();
      // Keeps the event thread inside the callback, then reaches the
      // handle's state as an error handler aborting the ring does.
      std::this_thread::sleep_for(100ms);
      vexil_ll_cap_abort(ll);
      self->held_and_aborted_ = true;
    }
  }

  void abort_on_stall() { abort_on_stall_ = true; }
  // Each cancellation keeps the event thread this long.
  void delay_cancellations(std::chrono::milliseconds d) { cancel_delay_ = d; }
  // The next event holds the event thread for a while; returns once it does.
  bool hold_next_event() {
    hold_next_ = true;
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return holding_; });
  }
  bool held_and_aborted() const { return held_and_aborted_; }
  int count(int code) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(codes_.begin(), codes_.end(), code));
  }
  int total() {
    std::lock_guard lock(mu_);
    return static_cast<int>(codes_.size());
  }
  bool wait_for(int code, int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return std::count(codes_.begin(), codes_.end(), code) >= n; });
  }
  // Waits until no event arrived for `quiet`; returns the total then.
  int settle(std::chrono::milliseconds quiet = 300ms) {
    for (int before = -1;;) {
      const int now = total();
      if (now == before) return now;
      before = now;
      std::this_thread::sleep_for(quiet);
    }
  }
  std::vector<uint8_t> first_data() {
    std::lock_guard lock(mu_);
    return first_data_;
  }
  bool all_on_one_other_thread() {
    std::lock_guard lock(mu_);
    return !threads_.empty() && threads_.front() != std::this_thread::get_id() &&
           std::all_of(threads_.begin(), threads_.end(), [&](auto id) { return id == threads_.front(); });
  }
  bool none_on(std::thread::id id) {
    std::lock_guard lock(mu_);
    return std::none_of(threads_.begin(), threads_.end(), [&](auto t) { return t == id; });
  }
  int empty_data() {
    std::lock_guard lock(mu_);
    return empty_data_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> codes_;                 // guarded by mu_
  std::vector<std::thread::id> threads_;   // guarded by mu_
  std::vector<uint8_t> first_data_;        // guarded by mu_
  int empty_data_ = 0;                     // guarded by mu_
  bool holding_ = false;                   // guarded by mu_
  std::atomic<bool> abort_on_stall_{false};
  std::atomic<std::chrono::milliseconds> cancel_delay_{0ms};
  std::atomic<bool> hold_next_{false};
  std::atomic<bool> held_and_aborted_{false};
};

// The events outlive the handles, which the base fixture closes.
class TransportCapture : public TransportTest {
 protected:
  // Starts capture on a slow camera and returns once its first frame came
  // and the whole ring waits for the next one.
  vexil_ll_t &capturing_between_frames() {
    EXPECT_EQ(set_cameras("fps=5"), 1);
    vexil_ll_t &ll = opened();
    EXPECT_TRUE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
    EXPECT_TRUE(events.wait_for(0, 3));
    std::this_thread::sleep_for(50ms);
    return ll;
  }

  // Starts capture, lets the first data arrive, then silences the camera
  // and returns once no transfer completes any more: every slot of the ring
  // is then waiting, so each comes back from a stop or a loss exactly once
  // (a slot completing with data at that moment, as happens on a loaded
  // machine, would not).
  vexil_ll_t &capturing_silent() {
    EXPECT_EQ(set_cameras("fps=5"), 1);
    vexil_ll_t &ll = opened();
    EXPECT_TRUE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
    EXPECT_TRUE(events.wait_for(0, 1));
    camera(0).inject("silence:forever@now");
    events.settle();
    return ll;
  }

  Events events;
};

TEST_P(TransportCapture, StreamDataArrivesOnTheEventThreadAndStopCancelsTheRing) {
  vexil_ll_t &ll = capturing_silent();
  EXPECT_EQ(events.first_data(), (std::vector<uint8_t>{0xFB, 0x98}));  // a stream header
  EXPECT_EQ(events.empty_data(), 0);
  EXPECT_TRUE(logged("[usb_ll_cap_start] trans[31] issue: txlen=131072"));

  ASSERT_TRUE(vexil_ll_cap_stop(&ll));
  ASSERT_TRUE(events.wait_for(-3, 1));
  const int after_stop = events.settle();
  EXPECT_EQ(events.count(-3), 32);
  EXPECT_TRUE(events.all_on_one_other_thread());
  // Nothing was resubmitted: a new start finds all 32 transfers idle.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.total(), after_stop);
  ASSERT_TRUE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
  EXPECT_FALSE(logged("issue failed"));
  EXPECT_TRUE(vexil_ll_cap_stop(&ll));
}

TEST_P(TransportCapture, StopReturnsOnceTheCancellationsCameBackSoARestartResubmitsEverySlot) {
  ASSERT_EQ(set_cameras("1"), 1);
  vexil_ll_t &ll = opened();
  camera(0).inject("silence@nextframe");  // all 32 transfers stay in flight
  events.delay_cancellations(10ms);
  ASSERT_TRUE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
  ASSERT_TRUE(vexil_ll_cap_stop(&ll));
  EXPECT_EQ(events.count(-3), 32);

  // No cancellation of the first run is left to reach the second.
  ASSERT_TRUE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
  EXPECT_FALSE(logged("issue failed"));
  ASSERT_TRUE(vexil_ll_cap_stop(&ll));
  const int at_stop = events.total();
  EXPECT_EQ(events.settle(), at_stop);
}

TEST_P(TransportCapture, StopFromTheCallbackDoesNotWaitForTheEventThreadItself) {
  ASSERT_EQ(set_cameras("1"), 1);
  vexil_ll_t &ll = opened();
  struct StopOnFirstData {
    std::atomic<bool> armed{false};  // once the start was acknowledged: a stop sooner would answer for it
    std::atomic<bool> stopped{false};
    std::atomic<long long> took_ms{-1};
    static void on_event(vexil_ll_t *ll, int code, uint8_t *, int, void *ctx) {
      auto *self = static_cast<StopOnFirstData *>(ctx);
      if (code != 0 || !self->armed.load() || self->stopped.exchange(true)) return;
      const auto start = std::chrono::steady_clock::now();
      vexil_ll_cap_stop(ll);
      self->took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                          .count();
    }
  } stopper;
  ASSERT_TRUE(vexil_ll_cap_start(&ll, 0, StopOnFirstData::on_event, &stopper));
  stopper.armed = true;
  ASSERT_TRUE(logged_within("[usb_ll_cap_stop] trans[31] cancel: status=", 5s));
  vexil_ll_dev_close(&ll);  // the event thread has ended: the callback returned
  ASSERT_GE(stopper.took_ms.load(), 0);
  // Waiting would last the whole 2-second bound: the cancellations come back
  // on this very thread.
  EXPECT_LT(stopper.took_ms.load(), 1000);
}

TEST_P(TransportCapture, CloseCancelsARunningRingAndEndsTheEventThreadBeforeReleasingTheHandle) {
  // Small frames, slowly: most of the ring waits for the next frame.
  ASSERT_EQ(set_cameras("fps=10,size=32x30"), 1);
  vexil_ll_t &ll = opened();
  ASSERT_TRUE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
  ASSERT_TRUE(events.wait_for(0, 1));
  ASSERT_TRUE(events.hold_next_event());
  vexil_ll_dev_close(&ll);  // while the callback still runs, without a stop
  EXPECT_TRUE(events.held_and_aborted());
  EXPECT_EQ(ll.priv, nullptr);
  // What was still in flight came back cancelled before the thread ended.
  EXPECT_GT(events.count(-3), 0);
  EXPECT_TRUE(events.all_on_one_other_thread());
}

TEST_P(TransportCapture, StalledStreamReportsMinus7AndTheNextStartClearsTheHalt) {
  ASSERT_EQ(set_cameras("1"), 1);
  vexil_ll_t &ll = opened();
  events.abort_on_stall();
  ASSERT_TRUE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
  ASSERT_TRUE(events.wait_for(0, 1));
  camera(0).inject("stall@now");
  ASSERT_TRUE(events.wait_for(VEXIL_ERR_CAP_STALL, 1));
  EXPECT_TRUE(logged("[WRN] [on_usb_trans_event] trans["));
  EXPECT_TRUE(logged("] stall (last_tx=0)"));
  events.settle();  // aborted: the stalled transfers are not resubmitted
  EXPECT_TRUE(camera(0).bulk_halted());
  vexil_ll_cap_stop(&ll);
  events.settle();

  const int data_before = events.count(0);
  ASSERT_TRUE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
  EXPECT_FALSE(camera(0).bulk_halted());
  EXPECT_TRUE(events.wait_for(0, data_before + 1));
  EXPECT_TRUE(vexil_ll_cap_stop(&ll));
}

TEST_P(TransportCapture, SilentStreamTimesOutTheFirstTransferAfterTwoSeconds) {
  ASSERT_EQ(set_cameras("1"), 1);
  vexil_ll_t &ll = opened();
  camera(0).inject("silence@nextframe");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
  ASSERT_TRUE(events.wait_for(VEXIL_ERR_CAP_TIMEOUT, 1, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(logged("[DBG] [on_usb_trans_event] trans[0] timeout (last_tx=0)"));
  EXPECT_FALSE(logged("trans[1] timeout"));  // staggered: 4 s for the second
  // The resubmission is logged after the callback returned.
  EXPECT_TRUE(logged_within("[on_usb_trans_event] trans[0] issue: size=131072", 2s));
  EXPECT_EQ(events.count(0), 0);
  EXPECT_TRUE(vexil_ll_cap_stop(&ll));
  EXPECT_TRUE(events.wait_for(-3, 32));
}

TEST_P(TransportCapture, FailedStartLeavesNoTransferInFlight) {
  ASSERT_EQ(set_cameras("1"), 1);
  vexil_ll_t &ll = opened();
  camera(0).inject("fail:not now@next");
  EXPECT_FALSE(vexil_ll_cap_start(&ll, 0, Events::on_event, &events));
  EXPECT_TRUE(logged("[WRN] [usb_ll_cap_start] vexil_ll_cap_start failed"));
  EXPECT_TRUE(events.wait_for(-3, 32));
  const int settled = events.settle();
  EXPECT_EQ(settled, 32);
}

TEST_P(TransportCapture, CameraLeavingTheBusEndsCaptureWithMinus10) {
  vexil_ll_t &ll = capturing_silent();
  camera(0).unplug();
  ASSERT_TRUE(events.wait_for(VEXIL_ERR_CAP_UNKNOWN, 32));
  EXPECT_TRUE(logged("[WRN] [on_usb_trans_event] trans[0] error (5) (last_tx=0)"));
  EXPECT_TRUE(logged_within("[ERR] [on_usb_trans_event] Unable to submit URB. libusb error code: -4", 2s));
  EXPECT_FALSE(vexil_ll_cap_stop(&ll));
}

// Between captures a command handles its own events; it must never take a
// stream completion, whatever it is doing while capture starts and stops
// on another thread.
TEST_P(TransportCapture, CommandsOnAnotherThreadLeaveTheStreamToTheEventThread) {
  ASSERT_EQ(set_cameras("fast,size=32x30"), 1);
  vexil_ll_t &ll = opened();
  std::atomic<bool> done{false};
  std::atomic<int> commands{0};
  std::promise<std::thread::id> commander;
  std::thread reader([&] {
    commander.set_value(std::this_thread::get_id());
    uint32_t value = 0;
    while (!done.load()) {
      vexil_ll_reg_read(&ll, VEXIL_REG_TARGET_SENSOR, 0x01, &value, 1);
      ++commands;
    }
  });
  const std::thread::id reader_id = commander.get_future().get();
  for (int run = 0; run < 5; ++run) {
    // The reader's commands interleave with start and stop on the wire:
    // either may be refused, the ring goes out and comes back all the same.
    const int before = events.total();
    vexil_ll_cap_start(&ll, 0, Events::on_event, &events);
    events.wait_for(0, events.count(0) + 1, 1s);
    vexil_ll_cap_stop(&ll);
    EXPECT_GT(events.total(), before);
  }
  done = true;
  reader.join();
  EXPECT_GT(commands.load(), 0);
  EXPECT_TRUE(events.all_on_one_other_thread());
  EXPECT_TRUE(events.none_on(reader_id));
}

INSTANTIATE_TEST_SUITE_P(Buses, TransportCapture, kBuses, bus_name);

}  // namespace
}  // namespace vx::usbtest
