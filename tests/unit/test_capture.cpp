// The capture engine's control and error paths, driven by a fake ring that
// delivers scripted capture events on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_capture_fake.h"

namespace {

using vx::test::FakeRing;

// Checks what the capture calls return, log and leave behind when a start is refused, a wait runs
// out or the event stream fails. A test scripts events into the ring, which delivers them on its
// own thread, and then reads the outcome through the polling calls on the test thread. Tests that
// register record_error share g_errors and g_ring with it, so both must be set before an event can
// reach the callback. Where a check depends on pushed events having been handled, the test drains
// the ring first or joins the pushing thread.
constexpr int kUnit = VEXIL_FRAME_BUFFER_UNIT;

using CaptureTest = vx::test::FakeRingTest;

// What the error callback saw, and on which thread.
struct ErrorSeen {
  std::atomic<int> calls{0};
  std::atomic<int> code{0};
  // Starts at -1 because the expected detail is 0: a callback that never ran cannot pass for one
  // that reported 0.
  std::atomic<int> detail{-1};
  std::atomic<bool> on_event_thread{false};
  // Returned to the engine by record_error; 0 asks it to end the capture, so a test that wants
  // this sets it before registering the callback.
  uint8_t answer = 1;
};
// The callback receives no user pointer, so it finds the test's record and ring here. The record
// lives on the test's stack and must outlast the registration.
ErrorSeen *g_errors = nullptr;
FakeRing *g_ring = nullptr;

uint8_t record_error(vexil_dev_t *, int code, int detail) {
  g_errors->code = code;
  g_errors->detail = detail;
  // Sticky: one call on the event thread keeps the flag true, whatever later calls do.
  g_errors->on_event_thread = g_errors->on_event_thread || g_ring->event_thread_is(std::this_thread::get_id());
  // Counted last, so a thread that sees the new count also sees the code and detail stored for
  // that call.
  ++g_errors->calls;
  return g_errors->answer;
}

TEST_F(CaptureTest, FrameBufferBelowTwoFramesIsRefusedAtStart) {
  // One byte short of two units. The size is rounded down to whole units, so this is accepted as
  // one frame and only the start refuses it.
  ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 2 * kUnit - 1));
  // A non-null starting value, so the null check below proves that the call wrote to it.
  void *buf = &dev_;
  int size = 0;
  ASSERT_TRUE(vexil_cap_get_frame_buffer(&dev_, &buf, &size));
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, kUnit);
  EXPECT_TRUE(logged("[vexil_cap_set_frame_buffer] frame buffer: 1 frames\n"));
  EXPECT_FALSE(vexil_cap_start(&dev_));
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  EXPECT_EQ(ring_.starts(), 0);
  EXPECT_TRUE(logged("[ERR] [vexil_cap_start]  capture buffer not set or size is not correct \n"));

  EXPECT_FALSE(vexil_cap_set_frame_buffer(&dev_, nullptr, -kUnit));  // refused, not taken as 0
  ASSERT_TRUE(vexil_cap_get_frame_buffer(&dev_, nullptr, &size));
  EXPECT_EQ(size, kUnit);

  ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 2 * kUnit));
  start();
  EXPECT_TRUE(vexil_cap_is_ongoing(&dev_));
  EXPECT_FALSE(vexil_cap_set_frame_buffer(&dev_, nullptr, 8 * kUnit));
  EXPECT_TRUE(logged("Set frame buffer is not allowed when device is not open or is capturing\n"));
  EXPECT_TRUE(vexil_cap_stop(&dev_));
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  // The busy count must be back at 0 after refused calls as well as successful ones.
  EXPECT_EQ(dev_.api_busy, 0);

  vexil_dev_t closed{};
  EXPECT_FALSE(vexil_cap_set_frame_buffer(nullptr, nullptr, 2 * kUnit));
  EXPECT_FALSE(vexil_cap_set_frame_buffer(&closed, nullptr, 2 * kUnit));
  EXPECT_FALSE(vexil_cap_get_frame_buffer(&closed, nullptr, &size));
  EXPECT_FALSE(vexil_cap_start(&closed));
  EXPECT_FALSE(vexil_cap_stop(&closed));
  EXPECT_TRUE(logged("[ERR] [vexil_cap_start]  Device handler Is NULL!\r\n"));
}

TEST_F(CaptureTest, GetFramesTimeOutFollowsTheCameraFrameRate) {
  struct Case {
    uint32_t fps;
    int frames;
    const char *line;
  };
  // The expected values fit 2000 ms plus 100 ms per frame plus frames * 1000 / fps in whole
  // milliseconds: 3 frames at 20 fps give 2000 + 300 + 150 = 2450, and 2 at 30 fps give 2000 + 200
  // + 66 = 2266.
  const Case cases[] = {
      {20, 3, "frame_num = 3, timeout_msec=2450\n"},
      {0, 3, "frame_num = 3, timeout_msec=2450\n"},  // unknown rate: 20 is assumed
      {30, 2, "frame_num = 2, timeout_msec=2266\n"},
      {1000, 10, "frame_num = 10, timeout_msec=3010\n"},
  };
  for (const Case &c : cases) {
    ring_.fps = c.fps;
    start();
    // Stopped before polling so that the time-out is logged but never waited for.
    ASSERT_TRUE(vexil_cap_stop(&dev_));
    EXPECT_EQ(vexil_cap_get_frames(&dev_, c.frames, nullptr, 0, nullptr), -2);  // at once: not capturing
    EXPECT_TRUE(logged(std::string("[_vexil_cap_get_frames] ") + c.line)) << c.line;
  }
  EXPECT_TRUE(logged("[_vexil_param_batch_get] get 1 param\n"));
  EXPECT_TRUE(logged("[_vexil_cap_get_frames] device is not capturing\n"));
}

TEST_F(CaptureTest, PollingCallsCheckTheirArguments) {
  vexil_dev_t closed{};
  EXPECT_EQ(vexil_cap_get_frames(&closed, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(vexil_cap_get_frames(nullptr, 1, nullptr, 0, nullptr), -1);
  // An open device with a frame count below 1 gets -1, like a closed device; -2 is kept for valid
  // arguments while no capture runs.
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(vexil_cap_get_frames(&dev_, -3, nullptr, 0, nullptr), -1);
  EXPECT_TRUE(logged("[_vexil_cap_get_frames] Wrong params\n"));
  EXPECT_EQ(vexil_cap_get_frame(&closed, nullptr, 0, nullptr), -1);
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), -2);
  EXPECT_FALSE(vexil_cap_snapshot(&closed, nullptr, 0, nullptr));
  EXPECT_TRUE(logged("[ERR] [vexil_cap_snapshot] wrong parameters\n"));
  EXPECT_FALSE(vexil_cap_wait(&closed, 10));
  EXPECT_FALSE(vexil_cap_wait(&dev_, 10));
  EXPECT_TRUE(logged("[vexil_cap_wait] device is not capturing\n"));
  EXPECT_EQ(dev_.api_busy, 0);
}

TEST_F(CaptureTest, NothingReadyMeansZeroAtOnceAndAWaitThatTimesOut) {
  start();
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(logged("[vexil_cap_get_frame] frame_num = 1, timeout_msec=0\n"));
  // False alone is ambiguous, since a device that is not capturing also gives it; the log line and
  // the ongoing check show that this was a time-out.
  EXPECT_FALSE(vexil_cap_wait(&dev_, 30));
  EXPECT_TRUE(logged("[INF] [vexil_cap_wait]  timeout ...\n"));
  EXPECT_TRUE(vexil_cap_is_ongoing(&dev_));
  EXPECT_EQ(dev_.api_busy, 0);
}

TEST_F(CaptureTest, StallIsReportedAtOnceUntilTheErrorCallbackHasSeenIt) {
  start();
  ring_.push(VEXIL_ERR_CAP_STALL);
  ring_.drain();
  EXPECT_EQ(ring_.aborts(), 1);  // the ring is not resubmitted
  // Without an error callback every polling call reports it.
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, nullptr, 0, nullptr), VEXIL_ERR_CAP_STALL);
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), VEXIL_ERR_CAP_STALL);

  ErrorSeen seen;
  g_errors = &seen;
  g_ring = &ring_;
  // Registered after the stall, so the error is still pending and the next polling call both hands
  // it to the callback and returns it.
  vexil_cap_set_callback_on_error(&dev_, record_error);
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, nullptr, 0, nullptr), VEXIL_ERR_CAP_STALL);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.code, VEXIL_ERR_CAP_STALL);
  EXPECT_EQ(seen.detail, 0);
  // The callback runs on the thread that polls, not on the one that delivered the event.
  EXPECT_FALSE(seen.on_event_thread);
  EXPECT_TRUE(logged("[_cap_handle_rdy_data] error cb invoke: VEXIL_ERR_CAP_STALL\n"));
  // Seen: the next call takes the normal path (capture has stopped, so it
  // does not wait and finds no frame).
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(seen.calls, 1);

  // A new start clears the stopped ring.
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  start();
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), 0);
  EXPECT_FALSE(vexil_cap_wait(&dev_, 20));
  // Unregistered before g_errors is cleared, because record_error dereferences it and the record
  // is about to go out of scope.
  vexil_cap_set_callback_on_error(&dev_, nullptr);
  g_errors = nullptr;
}

TEST_F(CaptureTest, ErrorCallbackReturningFalseEndsTheWait) {
  ErrorSeen seen;
  seen.answer = 0;
  g_errors = &seen;
  g_ring = &ring_;
  vexil_cap_set_callback_on_error(&dev_, record_error);
  start();
  std::thread late([&] {
    // Gives the main thread time to enter the wait, so the error arrives while it is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ring_.push(-10);
  });
  EXPECT_TRUE(vexil_cap_wait(&dev_, 0));  // no limit: only the stop ends it
  late.join();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.code, VEXIL_ERR_CAP_UNKNOWN);
  EXPECT_FALSE(seen.on_event_thread);
  EXPECT_TRUE(logged("error cb return false to stop capture\n"));
  EXPECT_TRUE(logged("error callback force cap to stop\n"));
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  // The callback has already seen the error, so polling gives 0 here and not the error code.
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), 0);
  EXPECT_EQ(dev_.api_busy, 0);
  vexil_cap_set_callback_on_error(&dev_, nullptr);
  g_errors = nullptr;
}

TEST_F(CaptureTest, SixtyFourTimeOutsAreToleratedTheNextStopsCapture) {
  start();
  for (int i = 0; i < 64; ++i) ring_.push(VEXIL_ERR_CAP_TIMEOUT);
  ring_.drain();
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ring_.aborts(), 0);
  // The 65th in a row, one more than is tolerated.
  ring_.push(VEXIL_ERR_CAP_TIMEOUT);
  ring_.drain();
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), VEXIL_ERR_CAP_TIMEOUT);
  EXPECT_EQ(ring_.aborts(), 1);
  EXPECT_TRUE(logged("[WRN] [on_capture_event] trans timeout -> stop\n"));
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  // A capture ended by an error but not yet stopped by the caller makes the wait return true,
  // unlike a device that was never started, where it returns false.
  EXPECT_TRUE(vexil_cap_wait(&dev_, 1000));  // already stopped: returns at once
  // The count starts over with the next capture.
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  start();
  for (int i = 0; i < 64; ++i) ring_.push(VEXIL_ERR_CAP_TIMEOUT);
  ring_.drain();
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), 0);
}

// Pauses of a camera that then sends again do not add up over a capture.
TEST_F(CaptureTest, OnlyTimeOutsInARowCountTowardsTheLimit) {
  start();
  // 4 * 60 = 240 time-outs in all, far over the limit of 64, but no run is longer than 60 before a
  // frame arrives.
  for (uint16_t pause = 0; pause < 4; ++pause) {
    for (int i = 0; i < 60; ++i) ring_.push(VEXIL_ERR_CAP_TIMEOUT);
    ring_.push_frames(pause, 1, 64);
  }
  ring_.drain();
  EXPECT_EQ(ring_.aborts(), 0);
  EXPECT_TRUE(vexil_cap_is_ongoing(&dev_));
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 4, nullptr, 0, nullptr), 4);
  // The frame pushed last reset the count, so it takes a full 65 to stop the capture.
  for (int i = 0; i < 65; ++i) ring_.push(VEXIL_ERR_CAP_TIMEOUT);
  ring_.drain();
  EXPECT_EQ(ring_.aborts(), 1);
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), VEXIL_ERR_CAP_TIMEOUT);
}

TEST_F(CaptureTest, DisconnectionStopsCaptureAndCloseStillWorks) {
  start();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ring_.push(VEXIL_ERR_CAP_UNKNOWN);
  });
  // The waiting call is woken by the error instead of running into its time-out.
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, nullptr, 0, nullptr), 0);
  late.join();
  // A return of 0 would also fit an expired wait; the absent log line tells the two apart. The
  // error code itself comes with the next call.
  EXPECT_FALSE(logged("timeout ... ("));
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, nullptr, 0, nullptr), VEXIL_ERR_CAP_UNKNOWN);
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));  // the stream is over, before the application stops it
  // Closed without a stop first, which must work after the stream has ended by itself.
  vexil_dev_close(&dev_);
  EXPECT_EQ(dev_.handle, nullptr);
}

TEST_F(CaptureTest, ALateCancellationDoesNotEndTheRunningCapture) {
  start();
  // A late completion of an earlier ring: the running capture goes on.
  ring_.push(-3);
  ring_.drain();
  EXPECT_EQ(ring_.aborts(), 0);
  // False means the wait ran its full 20 ms; true would mean that the cancellation had ended the
  // capture.
  EXPECT_FALSE(vexil_cap_wait(&dev_, 20));
  EXPECT_EQ(vexil_cap_get_frame(&dev_, nullptr, 0, nullptr), 0);
  ring_.push_frames(0, 1, 64);
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, nullptr, 0, nullptr), 1);
}

TEST_F(CaptureTest, StopFromAnotherThreadEndsAnUnlimitedWait) {
  start();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    vexil_cap_stop(&dev_);
  });
  EXPECT_TRUE(vexil_cap_wait(&dev_, 0));
  // The wait can return while the stop is still finishing on the other thread, so join before
  // checking the state.
  stopper.join();
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
}

TEST_F(CaptureTest, FailedStartLeavesCaptureOffAndFailedStopReportsFailure) {
  ring_.fail_start = true;
  EXPECT_FALSE(vexil_cap_start(&dev_));
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  EXPECT_TRUE(logged("[_vexil_cap_start] issue start cmd\n"));
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, nullptr, 0, nullptr), -2);
  EXPECT_FALSE(logged("timeout ... ("));  // idle again: nothing to wait for
  ring_.fail_start = false;
  start();
  ring_.fail_stop = true;
  EXPECT_FALSE(vexil_cap_stop(&dev_));
  EXPECT_TRUE(logged("[ERR] [vexil_cap_stop] the camera did not acknowledge the stop\n"));
  // The ring is cancelled all the same: capture has ended on this side, and
  // a close or another stop does not ask the camera again.
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  ring_.fail_stop = false;
  // Stopping an open device that is already idle counts as success.
  EXPECT_TRUE(vexil_cap_stop(&dev_));
  EXPECT_EQ(dev_.api_busy, 0);
}

}  // namespace
