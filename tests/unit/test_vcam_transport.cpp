// What only the in-process bus has: cameras attached from a setting (by
// call or from the environment), the virtual table chosen with them, a
// camera detached under an open handle, and what a look at a streaming
// camera costs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "transport/ll.h"
#include "transport/vcam_bus.h"
#include "vcam/camera.h"
#include "vcam_transport_support.h"

namespace {

using vx::test::VcamTransportTest;

TEST_F(VcamTransportTest, AttachingSelectsTheVirtualTableAndDetachingGivesUsbBack) {
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_usb);
  ASSERT_EQ(vexil_vcam_attach("2"), 2);
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_vcam);
  EXPECT_EQ(vexil_vcam_attach("1"), -1);  // bus 1 port 1 is taken
  EXPECT_TRUE(logged("[vexil_vcam_attach] bad virtual camera setting: a camera is already attached @ 001:001"));
  EXPECT_EQ(vexil_vcam_attach("colour=blue"), -1);
  EXPECT_EQ(vexil_vcam_attach(nullptr), -1);
  EXPECT_EQ(vexil_vcam_attach("bus=2"), 3);
  vexil_vcam_detach_all();
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_usb);
  EXPECT_EQ(vexil_vcam_attach(""), 0);
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_vcam);
}

TEST_F(VcamTransportTest, ACameraDetachedUnderAnOpenHandleFailsItsCommands) {
  ASSERT_EQ(vexil_vcam_attach("1"), 1);
  vexil_ll_t &ll = opened();
  vexil_vcam_detach_all();
  uint32_t value = 0;
  EXPECT_FALSE(vexil_ll_reg_read(&ll, 1, 0, &value, 1));
  EXPECT_TRUE(logged("[usb_ll_exe_cmd] libusb_submit_transfer failed"));
  EXPECT_TRUE(logged("[ERR] [usb_ll_reg_read] write phase failed"));
}

TEST_F(VcamTransportTest, VexilInitPicksTheCamerasOfTheEnvironment) {
  ::setenv("VEXIL_VCAM", "2", 1);
  vexil_init("init.log");
  ::unsetenv("VEXIL_VCAM");
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_vcam);
  vexil_dev_t devs[4];
  EXPECT_EQ(vexil_dev_list(devs, 4), 2);
  EXPECT_EQ(devs[1].usb_port_num, 2);
  vexil_uninit();
}

// A camera that counts how often the bus asks whether it is there and how
// often it reads from it.
class CountingCamera final : public vexil::vcam::Device {
 public:
  explicit CountingCamera(std::unique_ptr<vexil::vcam::Device> d) : d_(std::move(d)) {}
  uint8_t bus() const override { return d_->bus(); }
  uint8_t port() const override { return d_->port(); }
  uint8_t address() const override { return d_->address(); }
  vexil::vcam::Speed speed() const override { return d_->speed(); }
  bool attached() const override { return ++questions, d_->attached(); }
  uint32_t generation() const override { return ++questions, d_->generation(); }
  std::vector<uint8_t> device_descriptor() const override { return d_->device_descriptor(); }
  std::vector<uint8_t> config_descriptor() const override { return d_->config_descriptor(); }
  std::vector<uint8_t> string_descriptor(uint8_t i, uint16_t l) const override { return d_->string_descriptor(i, l); }
  bool interface_claimable(int n) const override { return d_->interface_claimable(n); }
  vexil::vcam::TransferResult control(std::span<const uint8_t, 8> setup, std::span<uint8_t> data) override {
    return d_->control(setup, data);
  }
  vexil::vcam::TransferResult bulk_in(std::span<uint8_t> buf) override { return ++reads, d_->bulk_in(buf); }
  vexil::vcam::Clock::time_point next_bulk_ready() const override { return d_->next_bulk_ready(); }
  void clear_halt(uint8_t endpoint) override { d_->clear_halt(endpoint); }
  void wait_activity(vexil::vcam::Clock::time_point deadline) override { d_->wait_activity(deadline); }

  mutable std::atomic<uint64_t> questions{0};
  std::atomic<uint64_t> reads{0};

 private:
  const std::unique_ptr<vexil::vcam::Device> d_;
};

// Each question locks the camera model, and a capture keeps a ring of 32
// transfers queued: asking once per queued transfer made the questions,
// not the camera, the event thread's work.
TEST_F(VcamTransportTest, AStreamingCameraIsAskedWhetherItIsThereOncePerLookNotPerQueuedTransfer) {
  vexil_init("cost.log");
  auto made = vexil::vcam::make_cameras("chip=T0,fast");
  auto counting = std::make_unique<CountingCamera>(std::move(made.at(0)));
  CountingCamera &camera = *counting;
  std::vector<std::unique_ptr<vexil::vcam::Device>> devices;
  devices.push_back(std::move(counting));
  ASSERT_EQ(vx::vcam_ll::attach_devices(std::move(devices)), 1);
  vexil_dev_t dev[1]{};
  ASSERT_EQ(vexil_dev_list(dev, 1), 1);
  ASSERT_NE(vexil_dev_open(&dev[0]), nullptr);
  ASSERT_TRUE(vexil_cap_start(&dev[0]));
  std::vector<uint8_t> frame(VEXIL_FRAME_BUFFER_UNIT * 2);
  vexil_frame_info_t info{};
  ASSERT_EQ(vexil_cap_get_frames(&dev[0], 10, frame.data(), static_cast<int>(frame.size()), &info), 10);
  ASSERT_TRUE(vexil_cap_stop(&dev[0]));
  vexil_dev_close(&dev[0]);
  const uint64_t reads = camera.reads.load(), questions = camera.questions.load();
  vexil_vcam_detach_all();
  vexil_uninit();
  // Ten frames are hundreds of packets, each one read; per read the bus
  // looks once and resubmits once (two questions each).
  ASSERT_GT(reads, 100u);
  EXPECT_LE(questions, 6 * reads);
}

}  // namespace
