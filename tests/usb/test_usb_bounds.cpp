// The transport's bounds on a camera that does not answer, taken on a clock
// the test moves by hand: the 1-second wait for a command, the 30-second
// limit on busy answers (also across a stop and the close after it), and,
// where the backend keeps the time of bulk transfers, the 2-second steps
// of a silent stream.
#include <chrono>
#include <future>

#include "device/device.h"
#include "manual_clock.h"
#include "test_usb_support.h"
#include "transport/backend.h"

namespace vx::usbtest {
namespace {

using namespace std::chrono_literals;

vx::transport::Backend &backend_of(Bus bus) {
  return bus == Bus::InProcess ? vx::transport::vcam_backend() : vx::transport::libusb_backend();
}

class Bounds : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    use_cameras("1");
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    clock_ = std::make_unique<vx::test::UseClock>(backend_of(GetParam()), time_);
  }
  void TearDown() override {
    clock_.reset();
    vexil_dev_close(&dev_);
    UsbTest::TearDown();
  }
  vexil_ll_t *ll() { return &vx::device::state_of(&dev_)->ll; }
  uint64_t status_requests() { return camera(0).counters().status_requests; }

  // Moves the clock by `total` while a camera answers busy, in half-second
  // steps, each after two more status requests: the request in flight at a
  // step went out after the step before, so its own one-second wait never
  // runs out under it. False when the camera stopped being asked.
  bool advance_while_asked(std::chrono::milliseconds total) {
    constexpr auto kStep = 500ms;
    for (auto moved = 0ms; moved < total; moved += kStep) {
      const uint64_t before = status_requests();
      if (!eventually([&] { return status_requests() >= before + 2; })) return false;
      time_.advance(kStep);
    }
    return true;
  }

  vexil_dev_t dev_{};
  vx::test::ManualClock time_;
  std::unique_ptr<vx::test::UseClock> clock_;
};

TEST_P(Bounds, ACameraBusyForEverIsGivenUpAfterThirtySeconds) {
  camera(0).inject("busy:forever@next");
  vexil_param_t p{};
  p.param_id = PARAM_FRAME_RATE;
  p.param_val_len = 4;
  p.param_val[0] = 10;
  auto set = std::async(std::launch::async, [&] { return vexil_param_batch_set(&dev_, &p, 1); });
  ASSERT_TRUE(advance_while_asked(30s));
  ASSERT_EQ(set.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(set.get());
  EXPECT_NE(log().find("[ERR] [usb_ll_check_last_cmd] camera still busy after 30000 ms, giving up\n"),
            std::string::npos);
}

TEST_P(Bounds, AnUnansweredCommandIsCancelledAfterOneSecond) {
  camera(0).clear_requests();
  camera(0).inject("silence@next");
  uint8_t stop = 0xC2;
  // Its own time-out is a minute: the wait for its completion ends first.
  auto cmd = std::async(std::launch::async, [&] { return vexil_ll_exe_cmd(ll(), 1, 0xC2, 5, &stop, 1, 60000); });
  ASSERT_TRUE(eventually([&] { return !camera(0).requests().empty(); }));
  time_.advance(1s);
  ASSERT_EQ(cmd.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cmd.get());
  const std::string text = log();
  EXPECT_NE(text.find("[WRN] [usb_ll_exe_cmd] contrl trans timeout , cancel it\n"), std::string::npos);
  EXPECT_NE(text.find("[ERR] [usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_TIMEOUT\n"), std::string::npos);
}

TEST_P(Bounds, StopAndCloseOfACameraBusyForEverTakeOneBoundAndReportFailure) {
  const std::size_t opened = log().size();  // the open's own calibration fetch captured already
  ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT));
  ASSERT_TRUE(vexil_cap_start(&dev_));
  camera(0).inject("busy:forever@next");
  auto stop = std::async(std::launch::async, [&] {
    const uint8_t ok = vexil_cap_stop(&dev_);
    vexil_dev_close(&dev_);
    return ok;
  });
  ASSERT_TRUE(advance_while_asked(30s));
  // A close that asked the camera again would wait for another 30 s that
  // this clock gives only after the verdict.
  const bool within_one_bound = stop.wait_for(10s) == std::future_status::ready;
  if (!within_one_bound) time_.advance(std::chrono::minutes(10));
  ASSERT_TRUE(within_one_bound);
  EXPECT_FALSE(stop.get());
  const std::string text = log().substr(opened);
  EXPECT_EQ(count_of(text, "camera still busy after 30000 ms, giving up"), 1u);
  EXPECT_EQ(count_of(text, "[usb_ll_cap_stop] trans[0] cancel"), 1u);  // the close did not stop again
  EXPECT_NE(text.find("[ERR] [vexil_cap_stop] the camera did not acknowledge the stop\n"), std::string::npos);
  EXPECT_EQ(dev_.handle, nullptr);
}

// The in-process backend keeps the time of bulk transfers itself.
class InProcessBounds : public Bounds {};

TEST_P(InProcessBounds, SilenceTimesTheTransfersOutInTwoSecondSteps) {
  struct Seen {
    std::mutex mutex;
    std::vector<int> codes;  // guarded by mutex
    static void on_event(vexil_ll_t *, int code, uint8_t *, int, void *ctx) {
      auto *self = static_cast<Seen *>(ctx);
      std::lock_guard lock(self->mutex);
      self->codes.push_back(code);
    }
    std::size_t count() {
      std::lock_guard lock(mutex);
      return codes.size();
    }
  } seen;
  vexil_ll_t raw{};
  vexil_dev_close(&dev_);
  camera(0).inject("silence@nextframe");
  ASSERT_EQ(vexil_ll_dev_open(&raw), &raw);
  ASSERT_TRUE(vexil_ll_cap_start(&raw, 0, Seen::on_event, &seen));
  time_.advance(2s);  // slot 0 ends
  ASSERT_TRUE(eventually([&] { return seen.count() >= 1; }));
  time_.advance(2s);  // slot 0 again, and slot 1
  ASSERT_TRUE(eventually([&] { return seen.count() >= 3; }));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.codes, (std::vector<int>{VEXIL_ERR_CAP_TIMEOUT, VEXIL_ERR_CAP_TIMEOUT, VEXIL_ERR_CAP_TIMEOUT}));
  }
  const std::string text = log();
  EXPECT_EQ(count_of(text, "[on_usb_trans_event] trans[0] timeout (last_tx=0)\n"), 2u);
  EXPECT_EQ(count_of(text, "[on_usb_trans_event] trans[1] timeout (last_tx=0)\n"), 1u);
  EXPECT_EQ(count_of(text, "trans[2] timeout"), 0u);  // 6 s: the clock stands at 4
  EXPECT_TRUE(vexil_ll_cap_stop(&raw));
  vexil_ll_dev_close(&raw);
}

INSTANTIATE_TEST_SUITE_P(Buses, Bounds, kBuses, bus_name);
INSTANTIATE_TEST_SUITE_P(Buses, InProcessBounds, ::testing::Values(Bus::InProcess), bus_name);

}  // namespace
}  // namespace vx::usbtest
