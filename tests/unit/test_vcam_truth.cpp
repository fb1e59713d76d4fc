// The exported ground truth of in-process virtual cameras.
#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"
#include "transport/vcam_bus.h"
#include "vcam/camera.h"
#include "vexil.h"

namespace {

// Checks the distance and amplitude exported for a delivered frame against the camera model's own
// answer. A test calls open() to attach one camera and open dev_, takes a snapshot into frame_,
// and asks for the truth by the frame index the snapshot reported. TearDown closes the handle
// before it detaches the cameras and shuts the library down.
class VcamTruthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexil_init("truth.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  }
  void TearDown() override {
    vexil_dev_close(&dev_);
    vexil_vcam_detach_all();
    vexil_uninit();
  }
  void open(const char *setting) {
    // The call returns the number of cameras attached in all, so 1 also shows that none was left
    // from before.
    ASSERT_EQ(vexil_vcam_attach(setting), 1);
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT));
  }
  vexil::vcam::Camera &camera() {
    return static_cast<vexil::vcam::Camera &>(*vx::vcam_ll::attached_cameras().at(0)->device);
  }

  vx::test::ScratchDir dir_;
  vexil_dev_t dev_{};
  std::vector<uint8_t> frame_ = std::vector<uint8_t>(2 * 320 * 240 * 4);
};

TEST_F(VcamTruthTest, GivesTheDistanceAndAmplitudeOfADeliveredFrame) {
  open("chip=E1,scene=wall:1.8,noise=0");
  vexil_frame_info_t info{};
  ASSERT_TRUE(vexil_cap_snapshot(&dev_, frame_.data(), static_cast<int>(frame_.size()), &info));
  const int n = 320 * 240;
  std::vector<float> distance(n), amplitude(n);
  ASSERT_EQ(vexil_vcam_frame_truth(&dev_, info.frame_idx, distance.data(), amplitude.data(), n), n);
  const auto model = camera().frame_truth(info.frame_idx).value();
  EXPECT_EQ(distance, model.distance);
  EXPECT_EQ(amplitude, model.amplitude);
  // Row 110, column 162 of a 320-wide image is element 110 * 320 + 162 = 35362.
  EXPECT_NEAR(distance[110 * 320 + 162], 1.8, 0.002);
  // Either array may be left out.
  EXPECT_EQ(vexil_vcam_frame_truth(&dev_, info.frame_idx, nullptr, amplitude.data(), n), n);
}

TEST_F(VcamTruthTest, RefusesWhatItCannotAnswer) {
  open("chip=E1");
  vexil_frame_info_t info{};
  ASSERT_TRUE(vexil_cap_snapshot(&dev_, frame_.data(), static_cast<int>(frame_.size()), &info));
  // The filler of -7 lets the check below see that refused calls left the first element alone.
  std::vector<float> d(320 * 240, -7.0f);
  // One element short of a whole frame is refused, not filled in part.
  EXPECT_EQ(vexil_vcam_frame_truth(&dev_, info.frame_idx, d.data(), nullptr, 320 * 240 - 1), -1);
  EXPECT_EQ(vexil_vcam_frame_truth(&dev_, static_cast<uint16_t>(info.frame_idx + 1000), d.data(), nullptr, 320 * 240), -1);
  // 70000 does not fit the 16-bit frame index; cut to 16 bits it would become 4464.
  EXPECT_EQ(vexil_vcam_frame_truth(&dev_, 70000, d.data(), nullptr, 320 * 240), -1);
  EXPECT_EQ(vexil_vcam_frame_truth(nullptr, info.frame_idx, d.data(), nullptr, 320 * 240), -1);
  EXPECT_EQ(d[0], -7.0f);
  vexil_dev_close(&dev_);
  EXPECT_EQ(vexil_vcam_frame_truth(&dev_, info.frame_idx, d.data(), nullptr, 320 * 240), -1);

  // A camera sending the counter pattern has no scene.
  vexil_vcam_detach_all();
  open("chip=T0");
  ASSERT_TRUE(vexil_cap_snapshot(&dev_, frame_.data(), static_cast<int>(frame_.size()), &info));
  EXPECT_EQ(vexil_vcam_frame_truth(&dev_, info.frame_idx, d.data(), nullptr, 320 * 240), -1);
}

}  // namespace
