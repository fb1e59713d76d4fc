// Each open device has its own driver instance and its own driver row.
#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace {

constexpr int kBuffer = 1 << 20;

class TwoCamerasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexil_init("drivers.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    ASSERT_EQ(vexil_vcam_attach("2*chip=T0,fast"), 2);
    vexil_dev_t listed[2];
    ASSERT_EQ(vexil_dev_list(listed, 2), 2);
    cam_[0] = listed[0];
    cam_[1] = listed[1];
    for (vexil_dev_t &c : cam_) ASSERT_EQ(vexil_dev_open(&c), &c);
  }
  void TearDown() override {
    for (vexil_dev_t &c : cam_) vexil_dev_close(&c);
    vexil_vcam_detach_all();
    vexil_uninit();
  }

  // The device's row serves that device: its own record, its own instance,
  // and the driver's table calling into that instance.
  static void expect_row_serves(vexil_dev_t &dev) {
    vexil_drv_t *row = vexil_dev_get_drv(&dev);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->dev, &dev);
    EXPECT_NE(row->priv, nullptr);
    EXPECT_STREQ(row->code, "T0");
    ASSERT_EQ(row->ops, &g_vexil_driver_op_ti);
    const vx_raw_frinfo_t raw{307200, 5, 2, 320, 240, 30, 31, 0};
    vexil_frame_info_t info{};
    ASSERT_EQ(row->ops->frame_get_info(row, &info, &raw), 1);
    EXPECT_EQ(info.frame_idx, 5);
    EXPECT_EQ(info.width, 320u);
  }

  // One frame through capture, described by the device's driver.
  static void expect_one_frame(vexil_dev_t &dev) {
    std::vector<uint8_t> buf(kBuffer);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT));
    ASSERT_TRUE(vexil_cap_start(&dev));
    vexil_frame_info_t info{};
    EXPECT_EQ(vexil_cap_get_frames(&dev, 1, buf.data(), kBuffer, &info), 1);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.bytes_per_pixel, 4);
    EXPECT_TRUE(vexil_cap_stop(&dev));
  }

  vx::test::ScratchDir dir_;
  vexil_dev_t cam_[2]{};
};

TEST_F(TwoCamerasTest, SameChipCodeGivesEachDeviceItsOwnRow) {
  vexil_drv_t *a = vexil_dev_get_drv(&cam_[0]);
  vexil_drv_t *b = vexil_dev_get_drv(&cam_[1]);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a->priv, b->priv);
  for (vexil_dev_t &c : cam_) expect_row_serves(c);

  // vexil_drv_find keeps handing out the registry row, which serves no device.
  vexil_drv_t *registry = vexil_drv_find(&cam_[0]);
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry, vexil_drv_find(&cam_[1]));
  EXPECT_NE(registry, a);
  EXPECT_EQ(registry->dev, nullptr);
  EXPECT_EQ(registry->priv, nullptr);
  vexil_frame_info_t info{};
  const vx_raw_frinfo_t raw{};
  EXPECT_EQ(registry->ops->frame_get_info(registry, &info, &raw), 0);
}

TEST_F(TwoCamerasTest, EitherClosesFirstAndTheOtherStillCaptures) {
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    vexil_dev_t &gone = cam_[first];
    vexil_dev_t &kept = cam_[1 - first];
    if (first == 1) {  // both were closed by the first round
      for (vexil_dev_t &c : cam_) ASSERT_EQ(vexil_dev_open(&c), &c);
    }
    for (vexil_dev_t &c : cam_) expect_one_frame(c);
    vexil_dev_close(&gone);
    EXPECT_EQ(vexil_dev_get_drv(&gone), nullptr);  // nothing of it is reachable any more
    expect_row_serves(kept);
    expect_one_frame(kept);
    vexil_dev_close(&kept);
    EXPECT_EQ(vexil_dev_get_drv(&kept), nullptr);
  }
}

}  // namespace
