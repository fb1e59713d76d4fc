// Capture end to end on the in-process virtual transport: a virtual camera
// streams, the ring and the parser cut its bytes, the engine hands out
// frames; injected faults cost at most the frame they hit.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_capture_collect.h"
#include "test_support.h"
#include "transport/vcam_bus.h"
#include "vcam/camera.h"

namespace {

using namespace std::chrono_literals;

// A frame list that holds a whole run: a camera at full speed may outpace
// the byte-by-byte checks of the callback, and frames dropped for a full
// list would be the test's loss, not the stream's.
constexpr int kWholeRun = 1200;

class CaptureVcamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexil_init("e2e.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  }
  void TearDown() override {
    close();
    vexil_uninit();
  }

  void open(const std::string &setting, int frame_list = 32) {
    ASSERT_EQ(vexil_vcam_attach(setting.c_str()), 1) << setting;
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, frame_list * VEXIL_FRAME_BUFFER_UNIT));
    vx::test::FrameCollector::attach(&dev_);
  }
  void close() {
    vexil_dev_close(&dev_);
    vexil_vcam_detach_all();
  }
  static vexil::vcam::Camera &camera() {
    return static_cast<vexil::vcam::Camera &>(*vx::vcam_ll::attached_cameras().at(0)->device);
  }
  bool collect(int frames, std::chrono::milliseconds limit = 20s) { return seen_.collect(&dev_, frames, limit); }
  vx_stream_state_t stream_state() {
    vx_stream_state_t s{};
    EXPECT_TRUE(vexil_cap_get_stream_state(&dev_, &s));
    return s;
  }
  std::string log() { return vx::test::read_file("e2e.log"); }

  vx::test::ScratchDir dir_;
  vexil_dev_t dev_{};
  vx::test::FrameCollector seen_;
};

TEST_F(CaptureVcamTest, ThousandFramesAtFullSpeedArriveByteExact) {
  open("chip=T0,fast,size=160x60", kWholeRun);
  seen_.keep_stats_at(1000);
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_FALSE(collect(1000, 60s));
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  ASSERT_GE(seen_.frames(), 1000);
  EXPECT_EQ(seen_.mismatches(), 0);
  EXPECT_EQ(seen_.lost(), 0);
  EXPECT_EQ(seen_.kept_stats().frames_broken, 0u);
  EXPECT_EQ(seen_.kept_stats().frames_dropped, 0u);
  EXPECT_TRUE(seen_.errors().empty());
}

TEST_F(CaptureVcamTest, EachStreamFaultCostsAtMostTheFrameItHits) {
  const char *const faults[] = {"header", "payload", "drop", "drop:3", "repeat", "silence:300ms", "silence:2500ms"};
  for (const char *fault : faults) {
    SCOPED_TRACE(fault);
    seen_.clear();
    open(std::string("chip=T0,fast,size=160x60,fault=") + fault + "@frame:5", kWholeRun);
    ASSERT_TRUE(vexil_cap_start(&dev_));
    EXPECT_FALSE(collect(20));  // capture goes on
    EXPECT_GE(seen_.frames(), 20);
    EXPECT_EQ(seen_.mismatches(), 0);
    EXPECT_LE(seen_.lost(), 1);
    EXPECT_LE(stream_state().frames_broken, 1u);
    for (int code : seen_.errors()) EXPECT_EQ(code, VEXIL_ERR_CAP_FRAME_DISCARD);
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
  EXPECT_EQ(seen_.mismatches(), 0);
  EXPECT_TRUE(camera().bulk_halted());
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_FALSE(camera().bulk_halted());
  const int before = seen_.frames();
  EXPECT_FALSE(collect(10));
  EXPECT_GE(seen_.frames(), before + 10);
  EXPECT_EQ(seen_.mismatches(), 0);
}

TEST_F(CaptureVcamTest, DisconnectionReportsAnErrorStopsCaptureAndCloseWorks) {
  open("chip=T0,fast,fault=unplug@frame:5");
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_TRUE(collect(100));
  EXPECT_TRUE(seen_.saw_error(VEXIL_ERR_CAP_UNKNOWN));
  EXPECT_EQ(seen_.mismatches(), 0);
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
  EXPECT_EQ(seen_.mismatches(), 0);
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
