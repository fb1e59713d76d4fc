// The health record of a capture on both buses: what the stream and the
// ring went through, counted as the camera's injected faults make it, and
// the measured values of the last second on a clock the test moves.
#include <chrono>
#include <memory>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "manual_clock.h"
#include "test_capture_e2e.h"
#include "test_usb_support.h"
#include "transport/backend.h"

namespace vx::usbtest {
namespace {

using std::chrono::milliseconds;

vexil_cap_health_t health_of(vexil_dev_t *dev) {
  vexil_cap_health_t h{};
  h.size = sizeof h;
  EXPECT_TRUE(vexil_cap_get_health(dev, &h));
  return h;
}

// Polls `done` on the health record until it holds or 20 s pass.
template <typename Done>
vexil_cap_health_t wait_health(vexil_dev_t *dev, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  vexil_cap_health_t h = health_of(dev);
  while (!done(h) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
    h = health_of(dev);
  }
  return h;
}

class Health : public UsbTest {
 protected:
  void TearDown() override {
    vexil_dev_close(&dev_);
    UsbTest::TearDown();
  }
  void open(const char *setting, int frame_list) {
    use_cameras(setting);
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, frame_list * VEXIL_FRAME_BUFFER_UNIT));
  }
  vexil_dev_t dev_{};
};

TEST_P(Health, LossesAreCountedByWhatCausedThem) {
  // Five packets a frame: a dropped packet breaks its frame by a gap; a
  // damaged first header loses the frame before it started. The camera
  // falls silent after frame 30, so the list of 64 holds the whole run.
  open("chip=T0,fast,size=160x60,fault=drop@frame:3,fault=header@frame:6,fault=drop@frame:9,"
       "fault=silence@frame:30",
       64);
  vx::test::FrameCollector seen;
  vx::test::FrameCollector::attach(&dev_);
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_FALSE(seen.collect(&dev_, 27));
  const vexil_cap_health_t h = health_of(&dev_);
  EXPECT_EQ(h.size, sizeof h);
  EXPECT_EQ(h.connection, 1u);
  EXPECT_EQ(h.broken_gap, 2u);
  EXPECT_EQ(h.broken_checksum, 0u);
  EXPECT_EQ(h.broken_length, 0u);
  EXPECT_EQ(h.frames_broken, 2u);
  EXPECT_EQ(h.frames_lost, 3u);
  EXPECT_EQ(h.frames_dropped, 0u);
  EXPECT_EQ(h.usb_errors + h.usb_stalls, 0u);
  EXPECT_EQ(h.frames_delivered, static_cast<uint64_t>(seen.frames()));
  EXPECT_EQ(seen.frames(), 27);
  EXPECT_GT(h.bytes_per_second, 0.0);
  EXPECT_GE(h.newest_frame_age_us, 0);
  // Taken within the last second, unless the machine stalled for one.
  if (h.latency_worst_us >= 0) {
    EXPECT_GE(h.latency_median_us, 0);
    EXPECT_LE(h.latency_median_us, h.latency_worst_us);
  }
  EXPECT_EQ(seen.mismatches(), 0);
}

TEST_P(Health, AFullFrameListDropsAndNothingTakenHasNoLatency) {
  open("chip=T0,fast,size=32x30", 2);
  ASSERT_TRUE(vexil_cap_start(&dev_));
  // Nobody takes frames: the list of two overflows.
  vexil_cap_health_t h = wait_health(&dev_, [](const vexil_cap_health_t &x) { return x.frames_dropped >= 5; });
  EXPECT_GE(h.frames_dropped, 5u);
  EXPECT_EQ(h.frames_delivered, 0u);
  EXPECT_EQ(h.latency_median_us, -1);
  EXPECT_EQ(h.latency_worst_us, -1);
  EXPECT_GE(h.newest_frame_age_us, 0);
  std::vector<uint8_t> buf(4 * 32 * 30 * 8);
  ASSERT_EQ(vexil_cap_get_frames(&dev_, 2, buf.data(), static_cast<int>(buf.size()), nullptr), 2);
  h = health_of(&dev_);
  EXPECT_GE(h.frames_delivered, 2u);
  EXPECT_GE(h.latency_median_us, 0);
  EXPECT_LE(h.latency_median_us, h.latency_worst_us);
  vx_stream_state_t s{};
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  ASSERT_TRUE(vexil_cap_get_stream_state(&dev_, &s));
  EXPECT_EQ(health_of(&dev_).frames_dropped, s.frames_dropped);
}

TEST_P(Health, SilentCameraCountsTimeOutsAndAStallIsAStall) {
  open("chip=T0,fast,size=32x30,fault=silence@frame:2", 8);
  ASSERT_TRUE(vexil_cap_start(&dev_));
  // The first transfer of the ring gives up after 2 s.
  const vexil_cap_health_t h = wait_health(&dev_, [](const vexil_cap_health_t &x) { return x.usb_timeouts >= 1; });
  EXPECT_GE(h.usb_timeouts, 1u);
  EXPECT_EQ(h.usb_stalls + h.usb_errors, 0u);
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  vexil_dev_close(&dev_);

  open("chip=T0,fast,size=32x30,fault=stall@frame:2", 8);
  ASSERT_TRUE(vexil_cap_start(&dev_));
  const vexil_cap_health_t s = wait_health(&dev_, [](const vexil_cap_health_t &x) { return x.usb_stalls >= 1; });
  EXPECT_GE(s.usb_stalls, 1u);
  EXPECT_EQ(s.usb_timeouts + s.usb_errors, 0u);
  // A new capture counts from zero.
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  camera(0).clear_faults();
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_EQ(health_of(&dev_).usb_stalls, 0u);
}

// The library's clock moved by hand. On the libusb backend it clocks the
// library's own waits and stamps while the transfers run in real time (the
// in-process bus would pace its camera on it too).
class HealthOnClock : public Health {
 protected:
  void TearDown() override {
    vexil_dev_close(&dev_);  // while the clock still exists
    use_.reset();
    Health::TearDown();
  }
  vx::test::ManualClock clock_;
  std::unique_ptr<vx::test::UseClock> use_ = std::make_unique<vx::test::UseClock>(transport::libusb_backend(), clock_);
};

TEST_P(HealthOnClock, LatencyAgeAndRateFollowTheLibrarysClock) {
  vx::test::ManualClock &clock = clock_;
  // Exactly three frames, then nothing.
  open("chip=T0,fast,size=32x30,fault=silence@frame:3", 8);
  ASSERT_TRUE(vexil_cap_start(&dev_));
  vx_stream_state_t s{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (vexil_cap_get_stream_state(&dev_, &s) && s.frames_ready < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(s.frames_ready, 3u);
  vexil_cap_health_t h = health_of(&dev_);
  EXPECT_EQ(h.frame_rate, 3.0);
  EXPECT_EQ(h.newest_frame_age_us, 0);
  EXPECT_EQ(h.latency_median_us, -1);

  clock.advance(milliseconds(7));
  std::vector<uint8_t> buf(3 * 32 * 30 * 8);
  ASSERT_EQ(vexil_cap_get_frames(&dev_, 3, buf.data(), static_cast<int>(buf.size()), nullptr), 3);
  h = health_of(&dev_);
  EXPECT_EQ(h.frames_delivered, 3u);
  EXPECT_EQ(h.latency_median_us, 7000);
  EXPECT_EQ(h.latency_worst_us, 7000);
  EXPECT_EQ(h.newest_frame_age_us, 7000);
  EXPECT_EQ(h.bytes_per_second, 3.0 * (36 + 32 * 30 * 8));  // three one-packet frames

  // A second later the window is empty; the age goes on.
  clock.advance(milliseconds(1000));
  h = health_of(&dev_);
  EXPECT_EQ(h.frame_rate, 0.0);
  EXPECT_EQ(h.bytes_per_second, 0.0);
  EXPECT_EQ(h.latency_median_us, -1);
  EXPECT_EQ(h.newest_frame_age_us, 1007000);
  ASSERT_TRUE(vexil_cap_stop(&dev_));
}

TEST_P(Health, OlderSmallerRecordsAreFilledOnlyAsFarAsTheyReach) {
  open("chip=T0,fast,size=32x30", 8);
  struct {
    vexil_cap_health_t h;
    uint32_t guard;
  } small{};
  std::memset(&small, 0xAB, sizeof small);
  small.h.size = offsetof(vexil_cap_health_t, frames_dropped);
  ASSERT_TRUE(vexil_cap_get_health(&dev_, &small.h));
  EXPECT_EQ(small.h.size, offsetof(vexil_cap_health_t, frames_dropped));
  EXPECT_EQ(small.h.connection, 1u);
  EXPECT_EQ(small.h.frames_delivered, 0u);
  EXPECT_EQ(small.h.frames_dropped, 0xABABABABu);  // past the caller's size: untouched
  small.h.size = 4;
  EXPECT_FALSE(vexil_cap_get_health(&dev_, &small.h));
  EXPECT_FALSE(vexil_cap_get_health(&dev_, nullptr));
  vexil_dev_t closed{};
  EXPECT_FALSE(vexil_cap_get_health(&closed, &small.h));
}

INSTANTIATE_TEST_SUITE_P(Buses, Health, kBuses, bus_name);
INSTANTIATE_TEST_SUITE_P(Buses, HealthOnClock, ::testing::Values(Bus::Standin), bus_name);

}  // namespace
}  // namespace vx::usbtest
