// The stand-in hosting the camera model: what a test does to the camera
// through its runtime controls reaches a libusb host as hardware would show it.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <thread>
#include <vector>

#include "standin_control.h"
#include "vcam/camera.h"

namespace {

using namespace std::chrono_literals;

// Each test reaches the same camera from two sides: camera_ drives the model directly, while
// handle_ sees it through libusb. The fixture does not free camera_.
class StandinCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexil_standin_set_cameras("fast"), 1);
    camera_ = static_cast<vexil::vcam::Camera *>(vexil_standin_camera(0));
    ASSERT_NE(camera_, nullptr);
    ASSERT_EQ(libusb_init(&ctx_), 0);
    handle_ = open_camera();
    ASSERT_NE(handle_, nullptr);
  }
  // A failed assertion in SetUp still leads here, so handle_ may be null. The handle is closed
  // before its context, as libusb requires.
  void TearDown() override {
    if (handle_ != nullptr) libusb_close(handle_);
    libusb_exit(ctx_);
    vexil_standin_set_cameras("");
  }

  // Gives a handle with configuration 1 set and interface 0 claimed, or null. Exactly one listed
  // device is required, so an empty bus gives null, which the replug test uses to retry. The list
  // can drop its references because an open handle keeps its own.
  libusb_device_handle *open_camera() {
    libusb_device **list = nullptr;
    libusb_device_handle *h = nullptr;
    if (libusb_get_device_list(ctx_, &list) == 1 && libusb_open(list[0], &h) == 0 &&
        (libusb_set_configuration(h, 1) != 0 || libusb_claim_interface(h, 0) != 0)) {
      libusb_close(h);
      h = nullptr;
    }
    libusb_free_device_list(list, 1);
    return h;
  }

  // A host-to-camera command and its acknowledgement.
  bool command(uint8_t request, uint16_t value, std::vector<uint8_t> data) {
    const int n = static_cast<int>(data.size());
    if (libusb_control_transfer(handle_, 0x22, request, value, 0, data.data(), static_cast<uint16_t>(n), 1000) != n)
      return false;
    uint8_t status[63];
    // A first byte of 0xFE keeps the poll going, and 0xFF ends it as a failure. Otherwise the
    // status must echo the request and the low byte of value, so an answer to a different command
    // does not count.
    do {
      if (libusb_control_transfer(handle_, 0xA2, 0xB0, 0, 0, status, 63, 1000) != 63) return false;
    } while (status[0] == 0xFE);
    return status[0] != 0xFF && status[1] == request && status[2] == (value & 0xFF);
  }

  // Returns the libusb code and puts the byte count in got. The buffer is static and so shared by
  // all calls: reads must not overlap.
  int read_stream(int *got) {
    static std::vector<uint8_t> buf(131072);
    return libusb_bulk_transfer(handle_, 0x81, buf.data(), static_cast<int>(buf.size()), got, 2000);
  }

  vexil::vcam::Camera *camera_ = nullptr;
  libusb_context *ctx_ = nullptr;
  libusb_device_handle *handle_ = nullptr;
};

TEST_F(StandinCamera, InjectedStallHaltsTheStreamUntilClearHalt) {
  ASSERT_TRUE(command(0xC2, 4, {0, 0, 0, 0}));
  int got = 0;
  ASSERT_EQ(read_stream(&got), 0);
  EXPECT_GT(got, 36);

  camera_->inject("stall@now");
  EXPECT_EQ(read_stream(&got), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(read_stream(&got), LIBUSB_ERROR_PIPE);  // stays halted
  ASSERT_EQ(libusb_clear_halt(handle_, 0x81), 0);
  EXPECT_FALSE(camera_->bulk_halted());
  EXPECT_EQ(read_stream(&got), 0);
  EXPECT_TRUE(command(0xC2, 5, {0xC2}));
}

TEST_F(StandinCamera, UnpluggedCameraIsGoneUntilReplugged) {
  camera_->unplug();
  uint8_t status[63];
  EXPECT_EQ(libusb_control_transfer(handle_, 0xA2, 0xB0, 0, 0, status, 63, 1000), LIBUSB_ERROR_NO_DEVICE);
  libusb_device **list = nullptr;
  EXPECT_EQ(libusb_get_device_list(ctx_, &list), 0);
  libusb_free_device_list(list, 1);

  camera_->replug();
  libusb_device_handle *fresh = nullptr;
  // Up to 100 tries, 20 ms apart, give the camera about 2 s to reappear.
  for (int i = 0; i < 100 && fresh == nullptr; ++i) {
    fresh = open_camera();
    if (fresh == nullptr) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(libusb_control_transfer(handle_, 0xA2, 0xB0, 0, 0, status, 63, 1000), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_control_transfer(fresh, 0xA2, 0xB0, 0, 0, status, 63, 1000), 63);
  libusb_close(fresh);
}

TEST_F(StandinCamera, BadSettingLeavesTheBusAsItWas) {
  // A refused setting must change nothing: the count stays 1 and index 0 still gives the same
  // object.
  EXPECT_EQ(vexil_standin_set_cameras("2*colour=blue"), -1);
  EXPECT_EQ(vexil_standin_camera_count(), 1);
  EXPECT_EQ(vexil_standin_camera(0), camera_);
  EXPECT_EQ(vexil_standin_camera(1), nullptr);
  EXPECT_EQ(vexil_standin_set_cameras("3"), 3);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_NO_DEVICE);  // its camera left the bus
}

}  // namespace
