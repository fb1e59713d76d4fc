// Capture end to end through the real USB backend on the libusb stand-in:
// the ring of bulk transfers, the parser and the capture engine deliver a
// virtual camera's frames; injected faults cost at most the frame they hit.
#include <string>

#include "test_capture_e2e.h"
#include "test_usb_support.h"

namespace vx::usbtest {
namespace {

class UsbCaptureTest : public UsbTest, public vx::test::CaptureRig {
 protected:
  void TearDown() override {
    close();
    UsbTest::TearDown();
  }
  vexil::vcam::Camera &camera() override { return vx::usbtest::camera(0); }
  std::string log() override { return UsbTest::log(); }
  void put_camera(const std::string &setting) override { use_cameras(setting.c_str()); }
  // The busiest runs log no line per transfer.
  static void log_steps_only() { vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_DBG, VEXIL_LOG_OFF); }
};

TEST_P(UsbCaptureTest, ThousandFramesAtFullSpeedArriveByteExact) {
  log_steps_only();
  vx::test::expect_thousand_frames_byte_exact(*this);
}

TEST_P(UsbCaptureTest, EachStreamFaultCostsAtMostTheFrameItHits) {
  log_steps_only();
  const char *const faults[] = {"header", "payload", "drop:2", "repeat", "silence:300ms"};
  vx::test::expect_each_fault_costs_at_most_one_frame(*this, faults);
}

TEST_P(UsbCaptureTest, StallIsReportedAndTheNextStartClearsTheHalt) {
  vx::test::expect_stall_reported_and_cleared_by_the_next_start(*this);
}

TEST_P(UsbCaptureTest, DisconnectionReportsAnErrorStopsCaptureAndCloseWorks) {
  vx::test::expect_disconnection_reported_and_close_working(*this);
}

TEST_P(UsbCaptureTest, StoppingDeliversTheCancellationsAndResubmitsNothing) {
  vx::test::expect_stop_cancels_and_resubmits_nothing(*this);
}

using LossAsCancelCapture = UsbCaptureTest;

// As libusb reports an unplug without udevd: cancellations that no stop
// asked for, which must end capture as a lost camera all the same.
TEST_P(LossAsCancelCapture, DisconnectionReportedAsCancellationsIsALostCamera) {
  standin().set_loss_as_cancel(1);
  vx::test::expect_disconnection_reported_and_close_working(*this);
}

INSTANTIATE_TEST_SUITE_P(Buses, UsbCaptureTest, kBuses, bus_name);
INSTANTIATE_TEST_SUITE_P(Buses, LossAsCancelCapture, ::testing::Values(Bus::Standin), bus_name);

}  // namespace
}  // namespace vx::usbtest
