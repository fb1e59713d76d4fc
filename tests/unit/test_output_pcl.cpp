// Point clouds from distance images, with intrinsics from the caller or the
// device's driver.
#include <gtest/gtest.h>

#include <vector>

#include "output/shared_cmap.h"
#include "output_test_support.h"

namespace {

using vx::test::OpenDeviceTest;
using vx::test::ScopedTableDriver;

// Principal point, then focal lengths, then scale: pixel (160, 120) lies on the optical axis, so
// its point has x = y = 0.
constexpr vexil_cam_param_t kCam{160.0f, 120.0f, 320.0f, 320.0f, 1.0f};

class PointCloudTest : public OpenDeviceTest {};

// Five pixels are non-zero but only two become points: index 2 at 0.5 and the principal point at
// 1.0. The values 60.0, 65.3 and -1.0 are skipped like the zeros, and a skipped pixel leaves no
// gap in the output.
TEST_F(PointCloudTest, PointsOfUsablePixelsArePacked) {
  std::vector<float> dist(320 * 240, 0.0f);
  dist[0] = 60.0f;
  dist[1] = 65.3f;
  dist[2] = 0.5f;
  dist[3] = -1.0f;
  dist[120 * 320 + 160] = 1.0f;  // the principal point
  std::vector<float> out(3 * 4, -7.0f);
  ASSERT_EQ(vexil_frame_get_pcl(&dev_, out.data(), 12, dist.data(), 0, 320, 240, &kCam), 2);
  EXPECT_LT(out[0], 0.0f);  // pixel (2, 0) lies left of and above the axis
  EXPECT_LT(out[1], 0.0f);
  EXPECT_FLOAT_EQ(out[3], 0.0f);
  EXPECT_FLOAT_EQ(out[4], 0.0f);
  // On the axis z is the distance less 0.0064.
  EXPECT_FLOAT_EQ(out[5], 0.9936f);
  // Two points fill floats 0 to 5, so the initial -7 must survive right behind them.
  EXPECT_EQ(out[6], -7.0f);
  EXPECT_EQ(dev_.api_busy, 0);

  vexil_cam_param_t doubled = kCam;
  doubled.scale = 2.0f;
  ASSERT_EQ(vexil_frame_get_pcl_xyzd(&dev_, out.data(), 12, dist.data(), 0, 320, 240, 0, &doubled), 2);
  // Here a point takes four floats, so the second starts at out[4]. The scale applies before
  // 0.0064 comes off, giving z = 1.9936; the fourth value is the scaled distance without that
  // offset.
  EXPECT_FLOAT_EQ(out[6], 2.0f * 1.0f - 0.0064f);
  EXPECT_FLOAT_EQ(out[7], 2.0f);

  const float range[2] = {0.0f, 30.0f};
  uint8_t rgb[6];
  // The rgb bytes go unchecked; the call is made for the 0 to 30 range it leaves in the shared
  // map, from which the expected colour is read.
  vexil_cmap_float(rgb, 6, range, 2, VEXIL_CMAP_RGB, 0.0f, 30.0f);
  ASSERT_EQ(vexil_frame_get_pcl_xyzd(&dev_, out.data(), 12, dist.data(), 0, 320, 240, 1, &kCam), 2);
  vx::output::SharedCmapAccess access;
  // With the flag at 1 the fourth value is a colour, not a distance; 1.0 is looked up as 1000.
  EXPECT_EQ(out[7], static_cast<float>(vx_cmap_get_color(&access.cmap(), 1000)));
  EXPECT_NE(out[7], 0.0f);
}

TEST_F(PointCloudTest, OutputLengthBoundsTheWalk) {
  const std::vector<float> dist(2 * 2, 1.0f);
  struct Case {
    int out_len, xyz, xyzd;
  };
  // Points are written whole or not at all: min(4, out_len / 3) and min(4, out_len / 4). So 11
  // floats hold 3 or 2 points, and at 100 the four pixels are the limit.
  const Case cases[] = {{0, 0, 0}, {2, 0, 0}, {3, 1, 0}, {4, 1, 1}, {7, 2, 1}, {11, 3, 2}, {16, 4, 4}, {100, 4, 4}};
  for (const Case &c : cases) {
    std::vector<float> out(static_cast<std::size_t>(c.out_len));  // exact size: ASan sees any overrun
    EXPECT_EQ(vexil_frame_get_pcl(&dev_, out.data(), c.out_len, dist.data(), 4, 2, 2, &kCam), c.xyz) << c.out_len;
    EXPECT_EQ(vexil_depth_to_pcl(out.data(), c.out_len, dist.data(), 2, 2, &kCam), c.xyz) << c.out_len;
    EXPECT_EQ(vexil_frame_get_pcl_xyzd(&dev_, out.data(), c.out_len, dist.data(), 4, 2, 2, 1, &kCam), c.xyzd)
        << c.out_len;
  }
}

TEST_F(PointCloudTest, DepthToPclTakesRowsFirstAndIgnoresScale) {
  std::vector<float> dist(3 * 2);  // 3 columns, 2 rows
  for (std::size_t i = 0; i < dist.size(); ++i) dist[i] = 1.0f + static_cast<float>(i);
  // Unequal centres and focal lengths, with six distinct distances, make swapped axes show up in
  // the comparison.
  const vexil_cam_param_t cam{1.0f, 0.5f, 2.0f, 3.0f, 1.0f};
  vexil_cam_param_t scaled = cam;
  scaled.scale = 10.0f;
  std::vector<float> with_dev(18), without(18);
  ASSERT_EQ(vexil_frame_get_pcl(&dev_, with_dev.data(), 18, dist.data(), 6, 3, 2, &cam), 6);
  // Rows come before columns here (2, 3), where the device call takes width first (3, 2).
  ASSERT_EQ(vexil_depth_to_pcl(without.data(), 18, dist.data(), 2, 3, &scaled), 6);
  EXPECT_EQ(with_dev, without);
  EXPECT_EQ(vexil_depth_to_pcl(without.data(), 18, dist.data(), 2, 3, nullptr), 0);
  EXPECT_EQ(vexil_frame_get_pcl(nullptr, with_dev.data(), 18, dist.data(), 6, 3, 2, &cam), 0);
}

// A driver with the built-in 640 x 480 lens, scaled to whole divisors.
uint8_t lens_for(vexil_drv_t *, vx_lens_param_t *lens, int w, int h) {
  // Integer division below needs whole divisors: width 320 gives 2 and cx = 162.00372, while 300
  // leaves a remainder and is refused.
  if (640 % w != 0 || 480 % h != 0) return 0;
  *lens = vx_lens_param_t{324.00744 / (640 / w), 220.10985 / (480 / h), 638.66337 / (640 / w),
                          638.51692 / (480 / h), {-0.27313, 0.14523, -0.00099, 0.00032, 0.0}, w, h};
  return 1;
}

TEST_F(PointCloudTest, IntrinsicsFromTheDriver) {
  const std::vector<float> dist(320 * 240, 2.0f);
  std::vector<float> out(3 * 320 * 240);
  EXPECT_EQ(vexil_frame_get_pcl(&dev_, out.data(), static_cast<int>(out.size()), dist.data(), 0, 320, 240, nullptr), 0);
  EXPECT_NE(log().find("[ERR] [vexil_frame_get_pcl] Cannot generate PCL: no lens parameter in driver.\n"),
            std::string::npos);
  EXPECT_EQ(vexil_frame_get_pcl_xyzd(&dev_, out.data(), 8, dist.data(), 0, 2, 2, 0, nullptr), 0);
  EXPECT_NE(log().find("[vexil_frame_get_pcl_xyzd] Cannot generate PCL: no lens parameter in driver.\n"),
            std::string::npos);

  vexil_drv_ops_t ops{};
  ops.lens_param_get = lens_for;
  ScopedTableDriver lens(dev_, ops);
  ASSERT_EQ(vexil_frame_get_pcl(&dev_, out.data(), static_cast<int>(out.size()), dist.data(), 0, 320, 240, nullptr),
            320 * 240);
  const vexil_cam_param_t halved{162.00372f, 110.054925f, 319.331685f, 319.25846f, 1.0f};
  std::vector<float> expected(out.size());
  vexil_depth_to_pcl(expected.data(), static_cast<int>(expected.size()), dist.data(), 240, 320, &halved);
  EXPECT_EQ(out, expected);
  // lens_for refuses width 300, so no points come back although a driver lens exists.
  EXPECT_EQ(vexil_frame_get_pcl(&dev_, out.data(), static_cast<int>(out.size()), dist.data(), 0, 300, 240, nullptr), 0);
}

}  // namespace
