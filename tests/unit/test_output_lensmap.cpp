// Building the lens undistortion map and applying it to images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "output_test_support.h"
#include "vexil.h"

namespace {

constexpr vx_lens_param_t kBuiltIn{324.00744, 220.10985, 638.66337, 638.51692,
                                   {-0.27313, 0.14523, -0.00099, 0.00032, 0.0}, 640, 480};
constexpr vx_lens_param_t kPerfect{319.5, 239.5, 500.0, 500.0, {0, 0, 0, 0, 0}, 640, 480};

class Map {
 public:
  explicit Map(const vx_lens_param_t &lens) : result_(vx_calib_len_init_map(&map_, &lens)) {}
  ~Map() { vx_calib_len_uninit_map(&map_); }
  const vx_calib_len_t *get() const { return &map_; }
  const vx_calib_len_t *operator->() const { return &map_; }
  int result() const { return result_; }

 private:
  vx_calib_len_t map_{};
  int result_;
};

class LensMapTest : public vx::test::LogFileTest {
 protected:
  LensMapTest() : LogFileTest("lens.log") {}
};

std::vector<float> ramp(int w, int h) {
  std::vector<float> img(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<float>(i);
  return img;
}

TEST_F(LensMapTest, PerfectLensKeepsEveryPixel) {
  const Map map(kPerfect);
  ASSERT_EQ(map.result(), 640 * 480);
  EXPECT_EQ(map->valid, 1);
  EXPECT_EQ(map->count, 640 * 480);
  EXPECT_EQ(map->width, 640);
  EXPECT_EQ(map->height, 480);
  // The whole source stays in view: the map stretches by W / (W - 1).
  for (int j : {0, 1, 320, 639}) EXPECT_NEAR(map->map_x[479 * 640 + j], j * 640.0 / 639.0, 1e-3) << j;
  for (int i : {0, 240, 479}) EXPECT_NEAR(map->map_y[i * 640 + 17], i * 480.0 / 479.0, 1e-3) << i;
  EXPECT_EQ(map->roi[0], 0);
  EXPECT_EQ(map->roi[1], 0);
  EXPECT_EQ(map->roi[2], 639);
  EXPECT_EQ(map->roi[3], 479);

  // Sampled every second entry, the map gives each 320 x 240 pixel its own
  // source pixel.
  const std::vector<float> src = ramp(320, 240);
  std::vector<float> dst(src.size());
  ASSERT_TRUE(vx_calib_len_undistort(map.get(), dst.data(), 320 * 240, src.data(), 320, 240, -1));
  EXPECT_EQ(dst, src);
  // At full size the stretch reaches past the last source column.
  const std::vector<float> full = ramp(640, 480);
  std::vector<float> out(full.size());
  ASSERT_TRUE(vx_calib_len_undistort(map.get(), out.data(), 640 * 480, full.data(), 640, 480, -1));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[639], -1.0f);
}

TEST_F(LensMapTest, BuiltInLensHasOnlySourcePixelsInsideItsRoi) {
  const Map map(kBuiltIn);
  ASSERT_EQ(map.result(), 640 * 480);
  const int *roi = map->roi;
  ASSERT_GT(roi[2], 400);
  ASSERT_GT(roi[3], 300);
  ASSERT_GE(roi[0], 0);
  ASSERT_GE(roi[1], 0);
  ASSERT_LE(roi[0] + roi[2], 640);
  ASSERT_LE(roi[1] + roi[3], 480);
  const std::vector<float> src(640 * 480, 5.0f);
  std::vector<float> dst(src.size());
  ASSERT_TRUE(vx_calib_len_undistort(map.get(), dst.data(), 640 * 480, src.data(), 640, 480, -1.0f));
  // The ROI's outermost pixels map onto the source's outer edge, which the
  // nearest-neighbour rounding may just miss; everything within is valid.
  int fill_inside = 0, fill_total = 0;
  for (int r = 0; r < 480; ++r)
    for (int c = 0; c < 640; ++c) {
      const bool fill = dst[r * 640 + c] == -1.0f;
      fill_total += fill;
      fill_inside += fill && c > roi[0] && c < roi[0] + roi[2] - 1 && r > roi[1] && r < roi[1] + roi[3] - 1;
    }
  EXPECT_EQ(fill_inside, 0);
  EXPECT_GT(fill_total, 0);  // barrel distortion: the corners have no source
}

TEST_F(LensMapTest, UnusableLensFailsAndLeavesTheRecord) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  vx_lens_param_t cases[] = {kBuiltIn, kBuiltIn, kBuiltIn, kBuiltIn, kBuiltIn, kBuiltIn};
  cases[0].fx = 0;
  cases[1].fy = 0;
  cases[2].img_w = 0;
  cases[3].img_h = -480;
  cases[4].dcoeff[0] = nan;
  cases[5].img_w = 1;  // one column: no width to keep in view
  for (const vx_lens_param_t &lens : cases) {
    vx_calib_len_t map{};
    EXPECT_EQ(vx_calib_len_init_map(&map, &lens), 0) << lens.img_w << " " << lens.fx;
    EXPECT_EQ(map.valid, 0);
    EXPECT_EQ(map.map_x, nullptr);
    vx_calib_len_uninit_map(&map);
  }
  EXPECT_NE(log().find("[vx_calib_len_init_map] Wrong lens parameter: "), std::string::npos);
}

TEST_F(LensMapTest, UndistortChecksSizes) {
  const Map map(kPerfect);
  const std::vector<float> src = ramp(320, 240);
  std::vector<float> dst(320 * 240);
  EXPECT_FALSE(vx_calib_len_undistort(map.get(), dst.data(), 320 * 240, src.data(), 300, 200, 0));
  EXPECT_NE(log().find("[ERR] [vx_calib_len_undistort] Wrong parameter: calib_map: 640x480, src_img: 300x200\n"),
            std::string::npos);
  EXPECT_FALSE(vx_calib_len_undistort(map.get(), dst.data(), 320 * 240 - 1, src.data(), 320, 240, 0));
  EXPECT_NE(log().find("[vx_calib_len_undistort] Wrong parameter: 320x240 > dst_len=76799\n"), std::string::npos);
  EXPECT_FALSE(vx_calib_len_undistort(map.get(), dst.data(), 320 * 240, src.data(), 0, 240, 0));
  EXPECT_NE(log().find("calib_map: 640x480, src_img: 0x240\n"), std::string::npos);
  const vx_calib_len_t unbuilt{};
  EXPECT_FALSE(vx_calib_len_undistort(&unbuilt, dst.data(), 320 * 240, src.data(), 320, 240, 0));
  EXPECT_NE(log().find("calib_map: 0x0, src_img: 320x240\n"), std::string::npos);
}

TEST_F(LensMapTest, SourcePositionsTruncateTowardZero) {
  // A 4 x 2 map over a 2 x 1 image: every second map column is read.
  float map_x[8] = {-2.8f, 0, 2.0f, 0, 0, 0, 0, 0};  // -1.4 and 1.0 after dividing by 2
  float map_y[8] = {0, 0, -3.2f, 0, 0, 0, 0, 0};     // 0 and -1.6
  vx_calib_len_t map{map_x, map_y, 8, 4, 2, {0, 0, 4, 2}, 1};
  const float src[2] = {10.0f, 20.0f};
  float dst[2] = {};
  ASSERT_TRUE(vx_calib_len_undistort(&map, dst, 2, src, 2, 1, -5.0f));
  EXPECT_EQ(dst[0], 10.0f);  // -0.9 truncates to column 0
  EXPECT_EQ(dst[1], -5.0f);  // row -1.1 truncates to -1: outside
  map_y[2] = 0;
  ASSERT_TRUE(vx_calib_len_undistort(&map, dst, 2, src, 2, 1, -5.0f));
  EXPECT_EQ(dst[1], 20.0f);
  map_x[0] = -3.2f;  // -1.6: column -1
  ASSERT_TRUE(vx_calib_len_undistort(&map, dst, 2, src, 2, 1, -5.0f));
  EXPECT_EQ(dst[0], -5.0f);
}

}  // namespace
