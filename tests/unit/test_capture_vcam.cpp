// Capture end to end on the in-process virtual transport: a virtual camera
// streams, the ring and the parser cut its bytes, the engine hands out
// frames; injected faults cost at most the frame they hit.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "transport/vcam_bus.h"
#include "vcam/camera.h"
#include "vcam/stream_format.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// What the callbacks saw. They run on the test's own thread, inside
// vexil_cap_wait.
struct Collector {
  std::vector<uint16_t> indices;
  int mismatches = 0;
  std::vector<int> errors;

  int frames() const { return static_cast<int>(indices.size()); }
  // Frames missing between the first and the last one seen; a repeated
  // index is no loss.
  int lost() const {
    int lost = 0;
    for (std::size_t i = 1; i < indices.size(); ++i) {
      const uint16_t step = static_cast<uint16_t>(indices[i] - indices[i - 1]);
      if (step > 1) lost += step - 1;
    }
    return lost;
  }
  bool saw_error(int code) const { return std::find(errors.begin(), errors.end(), code) != errors.end(); }
};
Collector *g_seen = nullptr;

void on_frame(vexil_dev_t *, vexil_frame_t *frame) {
  const vexil_frame_info_t &info = frame->frame_info;
  if (vexil::vcam::first_frame_mismatch(info.frame_idx, std::span(frame->frame_data, info.frame_size)))
    ++g_seen->mismatches;
  g_seen->indices.push_back(info.frame_idx);
}

uint8_t on_error(vexil_dev_t *, int code, int) {
  g_seen->errors.push_back(code);
  return 1;
}

class CaptureVcamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexil_init("e2e.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    g_seen = &seen_;
  }
  void TearDown() override {
    close();
    vexil_uninit();
    g_seen = nullptr;
  }

  void open(const std::string &setting, int frame_list = 32) {
    ASSERT_EQ(vexil_vcam_attach(setting.c_str()), 1) << setting;
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, frame_list * VEXIL_FRAME_BUFFER_UNIT));
    vexil_cap_set_callback_on_frame_ready(&dev_, on_frame);
    vexil_cap_set_callback_on_error(&dev_, on_error);
  }
  void close() {
    vexil_dev_close(&dev_);
    vexil_vcam_detach_all();
  }
  static vexil::vcam::Camera &camera() {
    return static_cast<vexil::vcam::Camera &>(*vx::vcam_ll::attached_cameras().at(0)->device);
  }
  // Runs the callbacks until `frames` more frames came, capture stopped, or
  // `limit` passed. True when capture stopped.
  bool collect(int frames, std::chrono::milliseconds limit = 20s) {
    const int target = seen_.frames() + frames;
    const auto end = SteadyClock::now() + limit;
    while (seen_.frames() < target && SteadyClock::now() < end)
      if (vexil_cap_wait(&dev_, 50)) return true;
    return false;
  }
  vx_stream_state_t stream_state() {
    vx_stream_state_t s{};
    EXPECT_TRUE(vexil_cap_get_stream_state(&dev_, &s));
    return s;
  }
  std::string log() { return vx::test::read_file("e2e.log"); }

  vx::test::ScratchDir dir_;
  vexil_dev_t dev_{};
  Collector seen_;
};

TEST_F(CaptureVcamTest, ThousandFramesAtFullSpeedArriveByteExact) {
  open("chip=T0,fast,size=160x60", 64);
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_FALSE(collect(1000, 60s));
  const vx_stream_state_t stats = stream_state();
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  ASSERT_GE(seen_.frames(), 1000);
  EXPECT_EQ(seen_.mismatches, 0);
  EXPECT_EQ(seen_.lost(), 0);
  EXPECT_EQ(stats.frames_broken, 0u);
  EXPECT_EQ(stats.frames_dropped, 0u);
  EXPECT_TRUE(seen_.errors.empty());
}

TEST_F(CaptureVcamTest, EachStreamFaultCostsAtMostTheFrameItHits) {
  const char *const faults[] = {"header", "payload", "drop", "drop:3", "repeat", "silence:300ms", "silence:2500ms"};
  for (const char *fault : faults) {
    SCOPED_TRACE(fault);
    seen_ = Collector{};
    open(std::string("chip=T0,fast,fault=") + fault + "@frame:5");
    ASSERT_TRUE(vexil_cap_start(&dev_));
    EXPECT_FALSE(collect(20));  // capture goes on
    EXPECT_GE(seen_.frames(), 20);
    EXPECT_EQ(seen_.mismatches, 0);
    EXPECT_LE(seen_.lost(), 1);
    EXPECT_LE(stream_state().frames_broken, 1u);
    for (int code : seen_.errors) EXPECT_EQ(code, VEXIL_ERR_CAP_FRAME_DISCARD);
    EXPECT_TRUE(vexil_cap_is_ongoing(&dev_));
    ASSERT_TRUE(vexil_cap_stop(&dev_));
    close();
  }
}

TEST_F(CaptureVcamTest, StallIsReportedAndTheNextStartClearsTheHalt) {
  open("chip=T0,fast,fault=stall@frame:5");
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_TRUE(collect(100));  // the stall stops capture
  EXPECT_TRUE(seen_.saw_error(VEXIL_ERR_CAP_STALL));
  EXPECT_GE(seen_.frames(), 4);
  EXPECT_EQ(seen_.mismatches, 0);
  EXPECT_TRUE(camera().bulk_halted());
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_FALSE(camera().bulk_halted());
  const int before = seen_.frames();
  EXPECT_FALSE(collect(10));
  EXPECT_GE(seen_.frames(), before + 10);
  EXPECT_EQ(seen_.mismatches, 0);
}

TEST_F(CaptureVcamTest, DisconnectionReportsAnErrorStopsCaptureAndCloseWorks) {
  open("chip=T0,fast,fault=unplug@frame:5");
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_TRUE(collect(100));
  EXPECT_TRUE(seen_.saw_error(VEXIL_ERR_CAP_UNKNOWN));
  EXPECT_EQ(seen_.mismatches, 0);
  EXPECT_TRUE(vexil_cap_stop(&dev_));
  vexil_dev_close(&dev_);
  EXPECT_EQ(dev_.handle, nullptr);
}

TEST_F(CaptureVcamTest, StoppingDeliversTheCancellationsAndResubmitsNothing) {
  vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_TRC, nullptr);
  // Small frames, slowly: the ring waits for the next frame when the stop comes.
  open("chip=T0,fps=10,size=32x30");
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_FALSE(collect(3));
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  std::this_thread::sleep_for(200ms);
  const std::string text = log();
  const std::size_t stop_at = text.rfind("[vexil_cap_stop] Enter\n");
  ASSERT_NE(stop_at, std::string::npos);
  const std::string after = text.substr(stop_at);
  EXPECT_NE(after.find(" cancelled (last_tx="), std::string::npos);
  EXPECT_EQ(after.find(" issue: size="), std::string::npos);
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
}

TEST_F(CaptureVcamTest, CaptureRestartedRightAfterAStopKeepsStreaming) {
  open("chip=T0,fast");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(vexil_cap_start(&dev_));
    EXPECT_FALSE(collect(3, 5s));
    ASSERT_TRUE(vexil_cap_stop(&dev_));
  }
  EXPECT_GE(seen_.frames(), 15);
  EXPECT_EQ(seen_.mismatches, 0);
}

TEST_F(CaptureVcamTest, SnapshotsOfAStoppedCameraDeliverOneFrameEach) {
  open("chip=T0");
  std::vector<uint8_t> buf(VEXIL_FRAME_BUFFER_UNIT * 2);
  for (int i = 0; i < 3; ++i) {
    vexil_frame_info_t info{};
    ASSERT_TRUE(vexil_cap_snapshot(&dev_, buf.data(), static_cast<int>(buf.size()), &info)) << i;
    EXPECT_EQ(info.frame_size, 320u * 240u * 8u);
    EXPECT_FALSE(vexil::vcam::first_frame_mismatch(info.frame_idx, std::span(buf.data(), info.frame_size)));
    EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  }
}

}  // namespace
