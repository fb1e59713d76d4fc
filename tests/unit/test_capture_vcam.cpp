// Capture end to end on the in-process virtual transport: a virtual camera
// streams, the ring and the parser cut its bytes, the engine hands out
// frames; injected faults cost at most the frame they hit.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "test_capture_e2e.h"
#include "test_support.h"
#include "transport/vcam_bus.h"

namespace {

// Joins the gtest fixture to CaptureRig, so the shared expect_ checks can take the test itself as
// their rig. The overrides supply the parts that depend on the virtual transport: attaching a
// camera, reaching it, reading the log and closing.
class CaptureVcamTest : public ::testing::Test, public vx::test::CaptureRig {
 protected:
  void SetUp() override {
    vexil_init("e2e.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  }
  void TearDown() override {
    close();
    vexil_uninit();
  }
  void close() override {
    // The device is closed while its virtual camera is still attached; only then are the cameras
    // removed.
    CaptureRig::close();
    vexil_vcam_detach_all();
  }
  vexil::vcam::Camera &camera() override {
    // Needs an attached camera: at(0) throws when there is none. With several, this is the first
    // in the list.
    return static_cast<vexil::vcam::Camera &>(*vx::vcam_ll::attached_cameras().at(0)->device);
  }
  std::string log() override { return vx::test::read_file("e2e.log"); }
  // A failed assertion leaves only this function, not the test that called it.
  void put_camera(const std::string &setting) override { ASSERT_EQ(vexil_vcam_attach(setting.c_str()), 1); }

  vx::test::ScratchDir dir_;
};

TEST_F(CaptureVcamTest, ThousandFramesAtFullSpeedArriveByteExact) { vx::test::expect_thousand_frames_byte_exact(*this); }

TEST_F(CaptureVcamTest, EachStreamFaultCostsAtMostTheFrameItHits) {
  // A silence past the first transfer's 2 s also brings a tolerated time-out.
  const char *const faults[] = {"header", "payload", "drop", "drop:3", "repeat", "silence:300ms", "silence:2500ms"};
  vx::test::expect_each_fault_costs_at_most_one_frame(*this, faults);
}

TEST_F(CaptureVcamTest, StallIsReportedAndTheNextStartClearsTheHalt) {
  vx::test::expect_stall_reported_and_cleared_by_the_next_start(*this);
}

TEST_F(CaptureVcamTest, DisconnectionReportsAnErrorStopsCaptureAndCloseWorks) {
  vx::test::expect_disconnection_reported_and_close_working(*this);
}

TEST_F(CaptureVcamTest, StoppingDeliversTheCancellationsAndResubmitsNothing) {
  vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_TRC, nullptr);
  vx::test::expect_stop_cancels_and_resubmits_nothing(*this);
}

// Each round needs three new frames within 5 s, so a ring that does not come back after a stop
// fails in its own round. The five rounds add up to at least 15 frames; more may arrive before a
// stop takes effect.
TEST_F(CaptureVcamTest, CaptureRestartedRightAfterAStopKeepsStreaming) {
  open("chip=T0,fast");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(vexil_cap_start(&dev_));
    EXPECT_FALSE(collect(3, std::chrono::seconds(5)));
    ASSERT_TRUE(vexil_cap_stop(&dev_));
  }
  EXPECT_GE(seen_.frames(), 15);
  EXPECT_EQ(seen_.mismatches(), 0);
}

TEST_F(CaptureVcamTest, SnapshotsOfAStoppedCameraDeliverOneFrameEach) {
  open("chip=T0");
  std::vector<uint8_t> buf(VEXIL_FRAME_BUFFER_UNIT * 2);
  // No start is called here: each snapshot runs its own capture, which must be over again when it
  // returns.
  for (int i = 0; i < 3; ++i) {
    vexil_frame_info_t info{};
    ASSERT_TRUE(vexil_cap_snapshot(&dev_, buf.data(), static_cast<int>(buf.size()), &info)) << i;
    EXPECT_EQ(info.frame_size, 320u * 240u * 8u);
    // The expected bytes follow from the reported index, so a description paired with another
    // frame's data is caught as well.
    EXPECT_FALSE(vexil::vcam::first_frame_mismatch(info.frame_idx, std::span(buf.data(), info.frame_size)));
    EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  }
}

}  // namespace
