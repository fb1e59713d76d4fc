// Frames through the capture engine: stream bytes from a fake ring are cut
// by the parser and handed out by the polling calls and the callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "table_driver.h"
#include "test_capture_fake.h"

namespace {

using vx::test::frame_bytes;
using vx::test::ScopedTableDriver;
using vx::test::stream_packet;

constexpr std::size_t kFrame = 1000;

using CaptureFramesTest = vx::test::FakeRingTest;

// Frames the frame-ready callback saw, copied while their data was valid.
struct FramesSeen {
  std::vector<vexil_frame_info_t> infos;
  std::vector<std::vector<uint8_t>> data;
  std::atomic<bool> on_event_thread{false};
};
FramesSeen *g_frames = nullptr;
vx::test::FakeRing *g_ring = nullptr;

void record_frame(vexil_dev_t *, vexil_frame_t *frame) {
  g_frames->infos.push_back(frame->frame_info);
  g_frames->data.emplace_back(frame->frame_data, frame->frame_data + frame->frame_info.frame_size);
  if (g_ring->event_thread_is(std::this_thread::get_id())) g_frames->on_event_thread = true;
}

std::atomic<int> g_error_calls{0}, g_error_code{0}, g_error_detail{0};
std::atomic<uint8_t> g_error_answer{1};
uint8_t record_error(vexil_dev_t *, int code, int detail) {
  g_error_code = code;
  g_error_detail = detail;
  ++g_error_calls;
  return g_error_answer;
}

void use_error_callback(vexil_dev_t *dev, uint8_t answer) {
  vexil_cap_set_callback_on_error(dev, record_error);
  g_error_calls = 0;
  g_error_answer = answer;
}

// Frame `first` - 1 broken (its first packet only, as after lost packets),
// then `good` whole frames from `first` on.
void push_broken_then_good(vx::test::FakeRing &ring, uint16_t sidx, uint16_t first, int good) {
  const auto part = frame_bytes(static_cast<uint16_t>(first - 1), kFrame / 2);
  ring.push(0, stream_packet(sidx, static_cast<uint16_t>(first - 1), part, kFrame));
  ring.push_frames(first, good, kFrame);
  ring.drain();
}

TEST_F(CaptureFramesTest, TwoReadyFramesLandBackToBackInTheCallersBuffer) {
  start();
  ring_.push_frames(7, 2, kFrame);
  ring_.drain();
  std::vector<uint8_t> buf(2 * kFrame + 16, 0xEE);
  vexil_frame_info_t info{};
  ASSERT_EQ(vexil_cap_get_frames(&dev_, 2, buf.data(), static_cast<int>(buf.size()), &info), 2);
  const auto f7 = frame_bytes(7, kFrame), f8 = frame_bytes(8, kFrame);
  EXPECT_TRUE(std::equal(f7.begin(), f7.end(), buf.begin()));
  EXPECT_TRUE(std::equal(f8.begin(), f8.end(), buf.begin() + kFrame));
  EXPECT_EQ(buf[2 * kFrame], 0xEE);
  EXPECT_EQ(info.frame_idx, 7);  // the first frame's description
  EXPECT_EQ(info.frame_size, kFrame);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.bytes_per_pixel, 4);
  EXPECT_EQ(dev_.api_busy, 0);
}

TEST_F(CaptureFramesTest, GetFramesWaitsForFramesThatArriveLater) {
  start();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ring_.push_frames(0, 3, kFrame);
  });
  std::vector<uint8_t> buf(3 * kFrame);
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 3, buf.data(), static_cast<int>(buf.size()), nullptr), 3);
  late.join();
  const auto f2 = frame_bytes(2, kFrame);
  EXPECT_TRUE(std::equal(f2.begin(), f2.end(), buf.begin() + 2 * kFrame));
  EXPECT_EQ(vexil_cap_get_frame(&dev_, buf.data(), static_cast<int>(buf.size()), nullptr), 0);
}

TEST_F(CaptureFramesTest, SnapshotOnAStoppedDeviceStartsAndStopsCapture) {
  ring_.push_frames(3, 1, kFrame);  // sent as soon as the ring runs
  std::vector<uint8_t> buf(kFrame);
  vexil_frame_info_t info{};
  ASSERT_TRUE(vexil_cap_snapshot(&dev_, buf.data(), static_cast<int>(buf.size()), &info));
  EXPECT_EQ(ring_.starts(), 1);
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  EXPECT_EQ(info.frame_idx, 3);
  EXPECT_EQ(buf, frame_bytes(3, kFrame));
  // While capturing it only takes a frame.
  start();
  ring_.push_frames(4, 1, kFrame);
  ASSERT_TRUE(vexil_cap_snapshot(&dev_, buf.data(), static_cast<int>(buf.size()), &info));
  EXPECT_TRUE(vexil_cap_is_ongoing(&dev_));
  EXPECT_EQ(ring_.starts(), 2);
  EXPECT_EQ(info.frame_idx, 4);
}

TEST_F(CaptureFramesTest, FrameReadyCallbackGetsWholeFramesOnTheCallersThread) {
  FramesSeen seen;
  g_frames = &seen;
  g_ring = &ring_;
  vexil_cap_set_callback_on_frame_ready(&dev_, record_frame);
  start();
  ring_.push_frames(0, 3, kFrame);
  ring_.drain();
  // A request for one frame into a buffer too small for it: the caller gets
  // what fits, the callback every ready frame whole.
  std::vector<uint8_t> small(kFrame / 4 + 8, 0xEE);
  vexil_frame_info_t info{};
  ASSERT_EQ(vexil_cap_get_frames(&dev_, 1, small.data(), static_cast<int>(small.size() - 8), &info), 1);
  const auto f0 = frame_bytes(0, kFrame);
  EXPECT_TRUE(std::equal(small.begin(), small.end() - 8, f0.begin()));
  EXPECT_EQ(small[small.size() - 8], 0xEE);
  ASSERT_EQ(seen.infos.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen.infos[i].frame_idx, i);
    EXPECT_EQ(seen.data[i], frame_bytes(i, kFrame)) << i;
  }
  EXPECT_FALSE(seen.on_event_thread);
  EXPECT_TRUE(logged("[_cap_handle_rdy_data] frdy cb invoke: 1,1\n"));
  EXPECT_TRUE(logged("[_cap_handle_rdy_data] frdy cb (2,2) spends: "));

  // cap_wait runs the callback for frames as they come.
  ring_.push_frames(3, 2, kFrame);
  EXPECT_FALSE(vexil_cap_wait(&dev_, 100));
  ASSERT_EQ(seen.infos.size(), 5u);
  EXPECT_EQ(seen.data[4], frame_bytes(4, kFrame));
  g_frames = nullptr;
}

TEST_F(CaptureFramesTest, BrokenFramesAreReportedAsDiscardsAndCaptureGoesOn) {
  use_error_callback(&dev_, 1);
  start();
  push_broken_then_good(ring_, 0, 1, 1);
  std::vector<uint8_t> buf(kFrame);
  vexil_frame_info_t info{};
  ASSERT_EQ(vexil_cap_get_frames(&dev_, 1, buf.data(), static_cast<int>(buf.size()), &info), 1);
  EXPECT_EQ(info.frame_idx, 1);
  EXPECT_EQ(g_error_calls, 1);
  EXPECT_EQ(g_error_code, VEXIL_ERR_CAP_FRAME_DISCARD);
  EXPECT_EQ(g_error_detail, 1);  // the running total of broken frames
  EXPECT_TRUE(logged("[on_capture_event] trans discard 1 frames\n"));
  vx_stream_state_t stats{};
  ASSERT_TRUE(vexil_cap_get_stream_state(&dev_, &stats));
  EXPECT_EQ(stats.frames_broken, 1u);

  // The next capture counts from zero again.
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  start();
  push_broken_then_good(ring_, 3, 6, 1);
  ASSERT_EQ(vexil_cap_get_frames(&dev_, 1, buf.data(), static_cast<int>(buf.size()), nullptr), 1);
  EXPECT_EQ(g_error_calls, 2);
  EXPECT_EQ(g_error_detail, 1);
}

// A damaged header leaves no broken frame behind, only a gap in the frame
// index: the frame is lost all the same and reported once.
TEST_F(CaptureFramesTest, AFrameLostToADamagedHeaderIsCountedAndReported) {
  use_error_callback(&dev_, 1);
  start();
  ring_.push_frames(0, 1, kFrame);
  auto damaged = stream_packet(40, 1, frame_bytes(1, kFrame), kFrame);
  damaged[20] ^= 0x40;  // the header checksum no longer matches
  ring_.push(0, damaged);
  ring_.push_frames(2, 2, kFrame);
  ring_.drain();
  ASSERT_EQ(vexil_cap_get_frames(&dev_, 3, nullptr, 0, nullptr), 3);
  vx_stream_state_t stats{};
  ASSERT_TRUE(vexil_cap_get_stream_state(&dev_, &stats));
  EXPECT_EQ(stats.frames_broken, 0u);
  EXPECT_EQ(stats.frames_lost, 1u);
  EXPECT_EQ(g_error_calls, 1);
  EXPECT_EQ(g_error_code, VEXIL_ERR_CAP_FRAME_DISCARD);
  EXPECT_EQ(g_error_detail, 1);
}

TEST_F(CaptureFramesTest, ErrorCallbackReturningFalseStopsHandingOutFrames) {
  use_error_callback(&dev_, 0);
  start();
  push_broken_then_good(ring_, 0, 1, 2);
  EXPECT_TRUE(vexil_cap_wait(&dev_, 10000));  // ends at the error, long before the time-out
  EXPECT_EQ(g_error_calls, 1);
  std::vector<uint8_t> buf(kFrame);
  EXPECT_EQ(vexil_cap_get_frame(&dev_, buf.data(), static_cast<int>(buf.size()), nullptr), 0);
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, buf.data(), static_cast<int>(buf.size()), nullptr), 0);
  // Until the next start.
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  g_error_answer = 1;
  start();
  ring_.push_frames(3, 1, kFrame);
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, buf.data(), static_cast<int>(buf.size()), nullptr), 1);
  EXPECT_EQ(buf, frame_bytes(3, kFrame));
}

TEST_F(CaptureFramesTest, AfterAStallSeenByTheErrorCallbackARestartedCaptureWaitsNormally) {
  use_error_callback(&dev_, 1);
  start();
  ring_.push(VEXIL_ERR_CAP_STALL);
  ring_.drain();
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, nullptr, 0, nullptr), VEXIL_ERR_CAP_STALL);
  EXPECT_EQ(g_error_calls, 1);
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  start();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ring_.push_frames(9, 1, kFrame);
  });
  std::vector<uint8_t> buf(kFrame);
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, buf.data(), static_cast<int>(buf.size()), nullptr), 1);
  late.join();
  EXPECT_EQ(buf, frame_bytes(9, kFrame));
  EXPECT_EQ(g_error_calls, 1);
}

TEST_F(CaptureFramesTest, ADriverThatCannotDescribeFramesLeavesAZeroedDescription) {
  ScopedTableDriver blind(dev_, vexil_drv_ops_t{});  // describes no frame
  start();
  ring_.push_frames(5, 1, kFrame);
  std::vector<uint8_t> buf(kFrame);
  vexil_frame_info_t info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(vexil_cap_get_frames(&dev_, 1, buf.data(), static_cast<int>(buf.size()), &info), 1);
  EXPECT_EQ(buf, frame_bytes(5, kFrame));  // handed out all the same
  const vexil_frame_info_t zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
  EXPECT_TRUE(logged("[ERR] [_cap_handle_rdy_data]  driver frame_get_info failed!\n"));
  ASSERT_TRUE(vexil_cap_stop(&dev_));
}

}  // namespace
