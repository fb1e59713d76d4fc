// Closing a device while another thread is inside a blocking call on it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/device.h"
#include "test_support.h"

namespace {

TEST(DeviceClose, WaitsForACommandInFlightBeforeReleasingTheTransport) {
  vx::test::ScratchDir dir;
  vexil_init("close.log");
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  // Every command answers busy for 400 ms, so a register read is in flight
  // for that long on the second thread while the first one closes.
  ASSERT_EQ(vexil_vcam_attach("fault=busy:400ms@cmdevery:1"), 1);
  vexil_dev_t dev{};
  ASSERT_NE(vexil_dev_open(&dev), nullptr);
  std::atomic<bool> started{false};
  std::atomic<int> result{-1};
  std::thread reader([&] {
    uint32_t regs[4] = {};
    started = true;
    result = vexil_reg_batch_read(&dev, 1, 0, regs, 4);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  vexil_dev_close(&dev);  // must not free the transport under the reader
  reader.join();
  EXPECT_NE(result.load(), -1);
  EXPECT_EQ(dev.handle, nullptr);
  vexil_vcam_detach_all();
  vexil_uninit();
}

}  // namespace

namespace {

TEST(DeviceBusyMark, CountsCallsSoOneEndingDoesNotClearAnother) {
  vexil_dev_t dev{};
  {
    vx::core::ApiBusy outer(&dev);
    {
      vx::core::ApiBusy inner(&dev);
      EXPECT_EQ(dev.api_busy, 2);
    }
    EXPECT_TRUE(vx::core::api_busy(&dev));  // the outer call still runs
  }
  EXPECT_EQ(dev.api_busy, 0);
  vx::core::leave_api(&dev);  // never below zero
  EXPECT_EQ(dev.api_busy, 0);
}

}  // namespace
