// Closing a device while another thread is inside a call on it, and the
// device-call scope that makes that safe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "device/device.h"
#include "test_support.h"
#include "transport/vcam_bus.h"
#include "vcam/camera.h"

namespace {

uint8_t busy_calls(vexil_dev_t &dev) { return std::atomic_ref<uint8_t>(dev.api_busy).load(); }

class DeviceCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexil_init("close.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  }
  void TearDown() override {
    vexil_vcam_detach_all();
    vexil_uninit();
  }
  std::string log() { return vx::test::read_file("close.log"); }

  vexil::vcam::Camera &camera() {
    return static_cast<vexil::vcam::Camera &>(*vx::vcam_ll::attached_cameras().at(0)->device);
  }

  // Opens `dev` on a camera, makes its next command answer busy for `busy`,
  // starts a register read on another thread and returns once that call is
  // inside.
  void read_while_busy(vexil_dev_t &dev, const char *busy) {
    ASSERT_EQ(vexil_vcam_attach("1"), 1);
    ASSERT_EQ(vexil_dev_open(&dev), &dev);
    camera().inject(std::string("busy:") + busy + "@next");
    reader_ = std::thread([this, &dev] {
      uint32_t regs[4] = {};
      result_ = vexil_reg_batch_read(&dev, 1, 0, regs, 4);
    });
    while (busy_calls(dev) == 0) std::this_thread::yield();
  }

  vx::test::ScratchDir dir_;
  vexil_dev_t dev_{};
  std::thread reader_;
  std::atomic<int> result_{-1};
};

TEST_F(DeviceCloseTest, ACallOutlastingTheWaitKeepsTheDeviceUntilItReturns) {
  // The camera stays busy past close's 3 s bound: close gives up waiting and
  // returns, and the device goes down only when the read has come back.
  read_while_busy(dev_, "5s");
  vexil_dev_close(&dev_);
  EXPECT_EQ(dev_.handle, nullptr);
  EXPECT_NE(log().find("[WRN] [vexil_dev_close]  api wait timeout\n"), std::string::npos);
  uint32_t regs[4] = {};
  EXPECT_FALSE(vexil_reg_batch_read(&dev_, 1, 0, regs, 4));  // the record is closed for new calls
  reader_.join();
  EXPECT_EQ(result_.load(), 1);  // the read finished on a transport that was still there
  // The last call released the device: the camera opens again.
  ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
  vexil_dev_close(&dev_);
}

TEST_F(DeviceCloseTest, ACallEndingWithinTheWaitIsWaitedFor) {
  read_while_busy(dev_, "600ms");
  vexil_dev_close(&dev_);
  // Close returned only once the read's call had ended: no new call entered
  // and the count of calls is back to zero.
  EXPECT_EQ(busy_calls(dev_), 0);
  EXPECT_EQ(log().find("api wait timeout"), std::string::npos);
  reader_.join();
  EXPECT_EQ(result_.load(), 1);
  ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
  vexil_dev_close(&dev_);
}

TEST_F(DeviceCloseTest, ARecordToFreeOnCloseGoesWithTheLastCall) {
  // The library frees the record, but only once the read that outlasted
  // close's wait has returned: the read still works on it, and the record is
  // freed exactly once (the sanitizer build reports a leak or a double free).
  auto *dev = static_cast<vexil_dev_t *>(std::calloc(1, sizeof(vexil_dev_t)));
  ASSERT_NE(dev, nullptr);
  dev->free_on_close = 1;
  read_while_busy(*dev, "4s");
  vexil_dev_close(dev);
  EXPECT_NE(log().find("[WRN] [vexil_dev_close]  api wait timeout\n"), std::string::npos);
  reader_.join();
  EXPECT_EQ(result_.load(), 1);
}

TEST_F(DeviceCloseTest, CallsCountWhileTheyRunAndAClosedRecordTakesNone) {
  ASSERT_EQ(vexil_vcam_attach("1"), 1);
  ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
  using vx::device::DeviceCall;
  {
    DeviceCall outer(&dev_);
    ASSERT_TRUE(outer);
    {
      DeviceCall inner(&dev_);
      DeviceCall quiet(&dev_, DeviceCall::Mark::none);  // counts for close, not in api_busy
      EXPECT_EQ(inner.state(), outer.state());
      EXPECT_EQ(busy_calls(dev_), 2);
    }
    EXPECT_EQ(busy_calls(dev_), 1);  // one call ending does not clear another's mark
  }
  EXPECT_EQ(busy_calls(dev_), 0);
  vexil_dev_close(&dev_);
  EXPECT_FALSE(DeviceCall(&dev_));
  EXPECT_FALSE(DeviceCall(nullptr));
  vexil_dev_close(&dev_);  // a second close leaves the closed record alone
  EXPECT_EQ(dev_.handle, nullptr);
}

}  // namespace
