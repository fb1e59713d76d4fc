// Capture end to end through the real USB backend on the libusb stand-in:
// the ring of bulk transfers, the parser and the capture engine deliver a
// virtual camera's frames; injected faults cost at most the frame they hit.
#include <chrono>
#include <string>
#include <thread>

#include "test_capture_collect.h"
#include "test_usb_support.h"

namespace vx::usbtest {
namespace {

using namespace std::chrono_literals;

// A frame list that holds a whole run: a camera at full speed may outpace
// the byte-by-byte checks of the callback, and frames dropped for a full
// list would be the test's loss, not the stream's.
constexpr int kWholeRun = 1200;

class UsbCaptureTest : public UsbTest {
 protected:
  void TearDown() override {
    vexil_dev_close(&dev_);
    UsbTest::TearDown();
  }
  void open(const char *setting, int frame_list = 32) {
    use_cameras(setting);
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, frame_list * VEXIL_FRAME_BUFFER_UNIT));
    vx::test::FrameCollector::attach(&dev_);
  }
  bool collect(int frames, std::chrono::milliseconds limit = 20s) { return seen_.collect(&dev_, frames, limit); }
  vx_stream_state_t stream_state() {
    vx_stream_state_t s{};
    EXPECT_TRUE(vexil_cap_get_stream_state(&dev_, &s));
    return s;
  }

  vexil_dev_t dev_{};
  vx::test::FrameCollector seen_;
};

TEST_F(UsbCaptureTest, ThousandFramesAtFullSpeedArriveByteExact) {
  vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_DBG, VEXIL_LOG_OFF);  // no line per transfer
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

TEST_F(UsbCaptureTest, EachStreamFaultCostsAtMostTheFrameItHits) {
  vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_DBG, VEXIL_LOG_OFF);
  const char *const faults[] = {"header", "payload", "drop:2", "repeat", "silence:300ms"};
  for (const char *fault : faults) {
    SCOPED_TRACE(fault);
    seen_.clear();
    open((std::string("chip=T0,fast,size=160x60,fault=") + fault + "@frame:5").c_str(), kWholeRun);
    ASSERT_TRUE(vexil_cap_start(&dev_));
    EXPECT_FALSE(collect(20));
    EXPECT_GE(seen_.frames(), 20);
    EXPECT_EQ(seen_.mismatches(), 0);
    EXPECT_LE(seen_.lost(), 1);
    EXPECT_LE(stream_state().frames_broken, 1u);
    for (int code : seen_.errors()) EXPECT_EQ(code, VEXIL_ERR_CAP_FRAME_DISCARD);
    ASSERT_TRUE(vexil_cap_stop(&dev_));
    vexil_dev_close(&dev_);
  }
}

TEST_F(UsbCaptureTest, StallIsReportedAndTheNextStartClearsTheHalt) {
  open("chip=T0,fast,fault=stall@frame:5");
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_TRUE(collect(100));
  EXPECT_TRUE(seen_.saw_error(VEXIL_ERR_CAP_STALL));
  EXPECT_EQ(seen_.mismatches(), 0);
  EXPECT_TRUE(camera(0).bulk_halted());
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_FALSE(camera(0).bulk_halted());
  const int before = seen_.frames();
  EXPECT_FALSE(collect(10));
  EXPECT_GE(seen_.frames(), before + 10);
  EXPECT_EQ(seen_.mismatches(), 0);
}

TEST_F(UsbCaptureTest, DisconnectionReportsAnErrorStopsCaptureAndCloseWorks) {
  open("chip=T0,fast,fault=unplug@frame:5");
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_TRUE(collect(100));
  EXPECT_TRUE(seen_.saw_error(VEXIL_ERR_CAP_UNKNOWN));
  EXPECT_EQ(seen_.mismatches(), 0);
  EXPECT_TRUE(vexil_cap_stop(&dev_));
  vexil_dev_close(&dev_);
  EXPECT_EQ(dev_.handle, nullptr);
}

TEST_F(UsbCaptureTest, StoppingDeliversTheCancellationsAndResubmitsNothing) {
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
  // Restarted at once, the capture streams on.
  ASSERT_TRUE(vexil_cap_start(&dev_));
  EXPECT_FALSE(collect(3));
  EXPECT_EQ(seen_.mismatches(), 0);
}

}  // namespace
}  // namespace vx::usbtest
