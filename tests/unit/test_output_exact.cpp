// The output loops against plain per-pixel references kept here: colouring,
// point clouds and undistortion must give the same bytes over many random
// inputs, error codes, NaN and extreme values among them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "output/cmap_lookup.h"
#include "output/float_to_int.h"
#include "output/shared_cmap.h"
#include "output_test_support.h"
#include "vexil.h"

namespace {

// The plain saturating cast of the library, unchanged by the fast paths.
using vx::output::trunc_to;

// The value is in millimetres, as the callers multiply metres by 1000 first. The error codes are
// matched before the table and range, so they get their colours even with no table or when they
// lie outside the range. The table is read backwards: v at c.min gives k = c.count and so the last
// entry, and higher values move towards entry 0. With 256 entries, a product of 10.7 truncates to
// 10 and picks entry 246.
uint32_t ref_color(const vx_cmap_t &c, int v) {
  if (v == 65300) return 0;
  if (v == 65400) return 0x8000FF;
  if (v == 65500) return 0xFF0EA9;
  if (c.table == nullptr || c.count <= 0 || v < c.min || v > c.max) return 0;
  // The subtraction is done in 64 bits because a range from INT32_MIN to INT32_MAX, used below,
  // gives offsets up to 4294967295, which would overflow an int.
  const float offset = static_cast<float>(static_cast<int64_t>(v) - c.min);
  const int64_t k = c.count - trunc_to<int64_t>(offset * c.scale);
  if (k <= 0) return c.table[0];
  if (k >= c.count) return c.table[c.count - 1];
  return c.table[k];
}

// Distances of every kind: usable, error codes, out of range, negative,
// NaN, infinite and huge.
std::vector<float> random_distances(std::mt19937 &rng, std::size_t n) {
  // 65.3f, 65.4f and 65.5f times 1000 truncate to exactly the three error codes. 59.999f and 60.0f
  // sit on either side of the point cloud's upper limit. 2147483.6f is stored as 2147483.5 and
  // stays just below INT32_MAX after the multiplication, while 2147484.0f passes it and needs the
  // saturating cast.
  const float specials[] = {0.0f,  -0.0f, 65.3f, 65.4f, 65.5f, 60.0f, 59.999f, -1.0f, 1e-30f,
                            3e38f, -3e38f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 2147483.6f, -2147483.6f, 2147484.0f};
  std::uniform_real_distribution<float> near(-1.0f, 70.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<std::size_t> special(0, std::size(specials) - 1);
  std::vector<float> d(n);
  // About one value in ten is a special one. The callers seed the generator with fixed numbers, so
  // a failing input comes back on the next run with the same standard library.
  for (float &v : d) v = pick(rng) == 0 ? specials[special(rng)] : near(rng);
  return d;
}

class ExactOutputTest : public vx::test::OpenDeviceTest {};

// For each range and format, the public call colours the distances first and the reference then
// reads the shared map as that call left it. The reference uses the library's own table and scale,
// so a match proves the lookup and the byte layout, not how the scale was chosen.
TEST_F(ExactOutputTest, ColouringMatchesThePerPixelLookup) {
  std::mt19937 rng(17);
  const std::vector<float> dist = random_distances(rng, 5000);
  // Ranges in meters: ordinary, reversed, equal ends, wide, around the error codes.
  const std::pair<float, float> ranges[] = {{0.5f, 4.5f}, {7.0f, 0.0f}, {1.0f, 1.0f},     {-3e6f, 3e6f},
                                            {65.0f, 66.0f}, {0.0f, 0.0001f}, {-1e9f, 1e9f}, {0.0f, 60.0f}};
  for (const auto &[lo, hi] : ranges) {
    for (int format : {VEXIL_CMAP_RGB, VEXIL_CMAP_PACKED, VEXIL_CMAP_BGR}) {
      const int bytes = format == VEXIL_CMAP_PACKED ? 4 : 3;
      // One byte more than the pixels need: it starts as 0xEE here and in the expected bytes, so a
      // write past the last whole pixel shows up in the comparison.
      std::vector<uint8_t> out(dist.size() * bytes + 1, 0xEE);
      ASSERT_EQ(vexil_cmap_float(out.data(), static_cast<int>(out.size()), dist.data(),
                                 static_cast<int>(dist.size()), format, lo, hi),
                static_cast<int>(dist.size()));
      vx::output::SharedCmapAccess access;
      const vx_cmap_t &c = access.cmap();
      std::vector<uint8_t> expected(out.size(), 0xEE);
      for (std::size_t i = 0; i < dist.size(); ++i) {
        // The product is rounded to single precision before it is truncated. The scaled distances
        // further down are multiplied in double instead, and the two can land on different
        // millimetres.
        const uint32_t color = ref_color(c, trunc_to<int>(dist[i] * 1000.0f));
        if (format == VEXIL_CMAP_PACKED) {
          std::memcpy(&expected[4 * i], &color, 4);
        } else {
          // Red is the lowest byte of the colour. For 0x8000FF the RGB layout is FF 00 80 and the
          // BGR layout is 80 00 FF; green stays in the middle, and blue takes the place red leaves
          // free, 2 - red.
          const std::size_t red = format == VEXIL_CMAP_RGB ? 0 : 2;
          expected[3 * i + red] = static_cast<uint8_t>(color);
          expected[3 * i + 1] = static_cast<uint8_t>(color >> 8);
          expected[3 * i + 2 - red] = static_cast<uint8_t>(color >> 16);
        }
      }
      EXPECT_EQ(out, expected) << lo << " " << hi << " format " << format;
      // Every build of the loop, whichever the processor would pick, and
      // lengths that end inside a vector.
      const auto layout = format == VEXIL_CMAP_PACKED ? vx::output::Layout::packed
                          : format == VEXIL_CMAP_RGB  ? vx::output::Layout::rgb
                                                      : vx::output::Layout::bgr;
      for (auto isa : {vx::output::ColorIsa::baseline, vx::output::ColorIsa::avx2, vx::output::ColorIsa::avx512}) {
        // 5000 is a multiple of 8, while 4091 and 27 leave 3 over after groups of 8 and 11 after
        // groups of 16, and 9 is shorter than one group of 16. A pixel's colour depends on its own
        // distance alone, so the start of the full expected output serves for the shorter lengths
        // too.
        for (const int n : {static_cast<int>(dist.size()), 4091, 27, 9}) {
          std::vector<uint8_t> built(out.size(), 0xEE);
          vx::output::ColorLookup(&c).write(dist.data(), n, layout, built.data(), isa);
          const auto end = static_cast<std::ptrdiff_t>(n) * bytes;
          EXPECT_TRUE(std::equal(built.begin(), built.begin() + end, expected.begin()))
              << lo << " " << hi << " format " << format << " isa " << static_cast<int>(isa) << " n " << n;
          EXPECT_TRUE(std::all_of(built.begin() + end, built.end(), [](uint8_t b) { return b == 0xEE; }));
        }
      }
      // The check below does not depend on the byte format, so it runs once per range.
      if (format != VEXIL_CMAP_PACKED) continue;
      // The point cloud's colours: of scaled distances in double, as floats.
      std::vector<double> scaled(dist.size());
      // Every third distance, starting with the first, grows by 1e7: 2 m becomes 2e10 millimetres,
      // far beyond an int, so the conversion from double has to saturate as well.
      for (std::size_t i = 0; i < dist.size(); ++i) scaled[i] = static_cast<double>(dist[i]) * (i % 3 ? 1.0 : 1e7);
      std::vector<float> want(scaled.size());
      for (std::size_t i = 0; i < scaled.size(); ++i)
        want[i] = static_cast<float>(ref_color(c, trunc_to<int>(scaled[i] * 1000.0)));
      for (auto isa : {vx::output::ColorIsa::baseline, vx::output::ColorIsa::avx2, vx::output::ColorIsa::avx512}) {
        std::vector<float> got(scaled.size() + 1, -1.0f);
        // Three values fewer than there are, so the count is 4997 and ends 5 past a multiple of 8.
        // The first float after them must still be -1.
        vx::output::ColorLookup(&c).float_colors_of_scaled(scaled.data(), static_cast<int>(scaled.size()) - 3,
                                                           got.data(), isa);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), (scaled.size() - 3) * sizeof(float)), 0)
            << lo << " " << hi << " isa " << static_cast<int>(isa);
        EXPECT_EQ(got[scaled.size() - 3], -1.0f);
      }
    }
  }
  // The single lookup agrees too, on values around the range's ends.
  vx::output::SharedCmapAccess access;
  vx_cmap_t &c = access.cmap();
  for (const auto &[lo, hi] : {std::pair{-5, 30005}, std::pair{INT32_MIN, INT32_MAX}, std::pair{100, 100}}) {
    vx_cmap_set_range(&c, lo, hi);
    // The neighbours of the ends are formed in 64 bits, since INT32_MIN - 1 and INT32_MAX + 1 do
    // not exist as int. The clamp below then turns them back into the ends themselves.
    for (int64_t wide : {int64_t{lo} - 1, int64_t{lo}, int64_t{lo} + 1, int64_t{hi} - 1, int64_t{hi}, int64_t{hi} + 1,
                         int64_t{0}, int64_t{65300}, int64_t{65400}, int64_t{65500}, int64_t{15000}}) {
      const int v = static_cast<int>(std::clamp<int64_t>(wide, INT32_MIN, INT32_MAX));
      EXPECT_EQ(vx_cmap_get_color(&c, v), ref_color(c, v)) << lo << " " << hi << " " << v;
    }
  }
}

// One point as it is defined: roots in single precision of sums rounded to
// single precision, products and quotients in double.
void ref_point(const vexil_cam_param_t &k, double scale, int col, int row, float d, float *out, int fourth,
               const vx_cmap_t &cmap) {
  const double p = 0.000001 * 20;
  const double D = static_cast<double>(d) * scale;
  const float xc = static_cast<float>(col) - k.cx;
  const float yc = static_cast<float>(row) - k.cy;
  // The cast to float selects the single-precision square root; without it the root would be taken
  // in double and the last bits could differ. With fx = 320, xc = 0 and D = 1, rx is 320 and the
  // third coordinate is 1 - 0.00002 * 320 = 0.9936.
  const float rx = std::sqrt(static_cast<float>(static_cast<double>(k.fx) * k.fx + static_cast<double>(xc) * xc));
  const float ry = std::sqrt(static_cast<float>(static_cast<double>(k.fy) * k.fy + static_cast<double>(yc) * yc));
  out[0] = static_cast<float>(D * xc / rx - p * xc);
  out[1] = static_cast<float>(D * yc / ry - p * yc);
  out[2] = static_cast<float>(D * k.fx / rx - p * k.fx);
  // With fourth = 0 the points are packed three floats apart, so out[3] already belongs to the
  // next point and must stay untouched.
  if (fourth == 1) out[3] = static_cast<float>(D);
  if (fourth == 2) out[3] = static_cast<float>(ref_color(cmap, trunc_to<int>(D * 1000.0)));
}

TEST_F(ExactOutputTest, PointCloudsMatchThePerPixelModel) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> centre(-50.0f, 400.0f), focal(-400.0f, 900.0f), scale(0.001f, 5.0f);
  const float range[2] = {0.5f, 4.5f};
  uint32_t unused[2];
  // Called for its effect on the shared colour map, which gets a range of 0.5 to 4.5 m before any
  // coloured cloud is made. The two colours themselves are not used.
  vexil_cmap_float(unused, sizeof unused, range, 2, VEXIL_CMAP_PACKED, 0.5f, 4.5f);
  // Sizes: narrower and wider than a block of columns, odd ones; the first
  // lens repeats to reuse the kept factors, then changes only in one value.
  const std::pair<int, int> sizes[] = {{320, 240}, {320, 240}, {77, 5}, {1, 9}, {130, 3}, {160, 60}};
  vexil_cam_param_t cam{160.0f, 120.0f, 320.0f, 320.0f, 1.0f};
  for (std::size_t s = 0; s < std::size(sizes); ++s) {
    const auto [w, h] = sizes[s];
    // Only fy differs from the first pass at the same size, so factors kept from that pass without
    // a check of fy would give wrong second coordinates.
    if (s == 1) cam.fy = 321.0f;
    // A braced list is evaluated from left to right, so the five draws come from the generator in
    // a fixed order. The focal lengths may be negative.
    if (s >= 2) cam = {centre(rng), centre(rng), focal(rng), focal(rng), scale(rng)};
    const std::vector<float> dist = random_distances(rng, static_cast<std::size_t>(w) * h);
    for (int fourth : {0, 1, 2}) {
      const int per = fourth == 0 ? 3 : 4;
      // Room for every point, and an output that fills up part way.
      for (int len : {per * w * h + 2, per * w * h / 3 + 1}) {
        // The short length leaves a remainder: a 1 x 9 image with three floats per point gives 10
        // floats, room for 3 points and one float over. That float must keep its -7, since the
        // whole buffer is compared.
        std::vector<float> out(static_cast<std::size_t>(len), -7.0f), expected(out);
        int got = 0;
        if (fourth == 0) got = vexil_frame_get_pcl(&dev_, out.data(), len, dist.data(), 0, w, h, &cam);
        else got = vexil_frame_get_pcl_xyzd(&dev_, out.data(), len, dist.data(), 0, w, h, fourth == 2, &cam);
        int points = 0;
        {
          vx::output::SharedCmapAccess access;
          for (int i = 0; i < h; ++i)
            for (int j = 0; j < w && per * points + per - 1 < len; ++j) {
              const float d = dist[static_cast<std::size_t>(i) * w + j];
              // Written as a negated test so that NaN is skipped too; d <= 0 || d >= 60 would let
              // it through. A skipped pixel takes no place in the output, so the points stay
              // packed in row order.
              if (!(d > 0.0f && d < 60.0f)) continue;
              ref_point(cam, cam.scale, j, i, d, &expected[static_cast<std::size_t>(per * points)], fourth,
                        access.cmap());
              ++points;
            }
        }
        ASSERT_EQ(got, points) << w << "x" << h << " fourth " << fourth << " len " << len;
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0)
            << w << "x" << h << " fourth " << fourth << " len " << len;
        if (fourth == 0) {
          std::vector<float> plain(out.size(), -7.0f);
          const vexil_cam_param_t unscaled{cam.cx, cam.cy, cam.fx, cam.fy, 1.0f};
          std::vector<float> with_dev(out.size(), -7.0f);
          // vexil_depth_to_pcl takes the height before the width, the other way round from the
          // device call. It must ignore cam.scale, hence the comparison with a lens whose scale is
          // 1.
          EXPECT_EQ(vexil_depth_to_pcl(plain.data(), len, dist.data(), h, w, &cam),
                    vexil_frame_get_pcl(&dev_, with_dev.data(), len, dist.data(), 0, w, h, &unscaled));
          EXPECT_EQ(std::memcmp(plain.data(), with_dev.data(), plain.size() * sizeof(float)), 0);
        }
      }
    }
  }
}

// Undistortion as defined: each destination pixel reads the map, divides
// by the scale, adds 0.5 and truncates.
std::vector<float> ref_undistort(const vx_calib_len_t &m, const std::vector<float> &src, int w, int h, float fill) {
  std::vector<float> dst(static_cast<std::size_t>(w) * h);
  // Whole steps through the map: a 640 x 480 map serving a 320 x 240 image gives 2 and 2, so the
  // pixel in row 1, column 3 reads entry 1 * 2 * 640 + 3 * 2 = 1286.
  const int sx = m.width / w, sy = m.height / h;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int64_t at = static_cast<int64_t>(r) * sy * m.width + static_cast<int64_t>(c) * sx;
      // The quotient is single precision, the sum double. Truncation goes towards zero, so at full
      // size a map value of -1.4 becomes -0.9 and still reads column 0, while -1.6 becomes -1.1
      // and takes the fill value.
      const int col = trunc_to<int>(m.map_x[at] / static_cast<float>(sx) + 0.5);
      const int row = trunc_to<int>(m.map_y[at] / static_cast<float>(sy) + 0.5);
      dst[static_cast<std::size_t>(r) * w + c] =
          col >= 0 && col < w && row >= 0 && row < h ? src[static_cast<std::size_t>(row) * w + col] : fill;
    }
  return dst;
}

TEST_F(ExactOutputTest, UndistortionMatchesThePerPixelRule) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  // Lenses of either kind of distortion, built maps of several sizes, every
  // size of image they serve among these.
  const vx_lens_param_t lenses[] = {
      {324.00744, 220.10985, 638.66337, 638.51692, {-0.27313, 0.14523, -0.00099, 0.00032, 0.0}, 640, 480},
      {160.5, 119.0, 300.0, 310.0, {0.2, -0.05, 0.003, -0.002, 0.01}, 320, 240},
      {30.0, 20.0, 45.0, 44.0, {-0.4, 0.2, 0.0, 0.0, -0.03}, 60, 36},
  };
  for (const vx_lens_param_t &lens : lenses) {
    vx_calib_len_t map{};
    ASSERT_GT(vx_calib_len_init_map(&map, &lens), 0);
    for (int div : {1, 2, 3, 4, 5, 6}) {
      // Only sizes that divide both sides evenly are tried. Divisors 3 and 6 are reached by the 60
      // x 36 lens alone, which in turn skips 5.
      if (lens.img_w % div != 0 || lens.img_h % div != 0) continue;
      const int w = lens.img_w / div, h = lens.img_h / div;
      std::vector<float> src(static_cast<std::size_t>(w) * h);
      for (float &v : src) v = value(rng);
      for (int pass = 0; pass < 2; ++pass) {  // the second uses the index the first built
        std::vector<float> dst(src.size(), 123.0f);
        ASSERT_TRUE(vx_calib_len_undistort(&map, dst.data(), static_cast<int>(dst.size()), src.data(), w, h, -9.0f));
        EXPECT_EQ(dst, ref_undistort(map, src, w, h, -9.0f)) << lens.img_w << " / " << div << " pass " << pass;
      }
    }
    // A copy of the record reads the same arrays.
    const vx_calib_len_t copy = map;
    std::vector<float> src(static_cast<std::size_t>(lens.img_w) * lens.img_h, 1.0f), dst(src.size());
    ASSERT_TRUE(vx_calib_len_undistort(&copy, dst.data(), static_cast<int>(dst.size()), src.data(), lens.img_w,
                                       lens.img_h, 0.0f));
    EXPECT_EQ(dst, ref_undistort(map, src, lens.img_w, lens.img_h, 0.0f));
    // Releases the arrays that the copy also points to, so it comes after the last use of either
    // record, and the copy is not released itself.
    vx_calib_len_uninit_map(&map);
  }

  // A record the caller filled: random positions, NaN, huge and negative.
  const int mw = 12, mh = 8;
  std::vector<float> mx(mw * mh), my(mw * mh);
  std::uniform_real_distribution<float> pos(-3.0f, 14.0f);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), 3e38f, -3e38f, -1.6f, -1.4f, 11.5f, 23.0f};
  for (std::size_t i = 0; i < mx.size(); ++i) {
    mx[i] = i % 7 == 0 ? odd[i % std::size(odd)] : pos(rng);
    // Dividing by 5 first makes successive hits step through the list: i = 0, 5 and 10 take
    // entries 0, 1 and 2.
    my[i] = i % 5 == 0 ? odd[(i / 5) % std::size(odd)] : pos(rng);
  }
  // The arrays belong to the two vectors, so this record must not be handed to
  // vx_calib_len_uninit_map.
  vx_calib_len_t own{mx.data(), my.data(), mw * mh, mw, mh, {0, 0, mw, mh}, 1};
  // The last two sizes have unequal steps, 3 across and 4 down, then 4 and 8, so a mix-up of the
  // two directions would show.
  for (const auto &[w, h] : {std::pair{12, 8}, std::pair{6, 4}, std::pair{4, 2}, std::pair{3, 1}}) {
    std::vector<float> src(static_cast<std::size_t>(w) * h);
    for (float &v : src) v = value(rng);
    std::vector<float> dst(src.size());
    ASSERT_TRUE(vx_calib_len_undistort(&own, dst.data(), static_cast<int>(dst.size()), src.data(), w, h, -9.0f));
    EXPECT_EQ(dst, ref_undistort(own, src, w, h, -9.0f)) << w << "x" << h;
  }
}

// Frame files: every sample as defined (millimetres as the single-precision
// product truncated to 64 bits, low bits kept; gray values truncated to 64
// bits), written and read back.
TEST_F(ExactOutputTest, FrameFileSamplesMatchTheirDefinition) {
  std::mt19937 rng(41);
  const int w = 97, h = 31, n = w * h;
  std::vector<float> values = random_distances(rng, n);
  std::uniform_real_distribution<float> wide(-1e6f, 1e12f);
  // Up to 1e12 m is 1e15 mm, which fits 64 bits but not 32, so the narrowing to the sample's low
  // bits is really exercised.
  for (std::size_t i = 0; i < values.size(); i += 11) values[i] = wide(rng);
  struct Case {
    bool gray;
    int format;
    const char *header;
  };
  const Case cases[] = {{false, VEXIL_FRAME_F32, "VX_DIST,F32,97,31\n"}, {false, VEXIL_FRAME_U32, "VX_DIST,U32,97,31\n"},
                        {false, VEXIL_FRAME_U16, "VX_DIST,U16,97,31\n"}, {true, VEXIL_FRAME_U8, "VX_GRAY,U8,97,31\n"},
                        {true, VEXIL_FRAME_U16, "VX_GRAY,U16,97,31\n"}};
  for (const Case &c : cases) {
    std::string expected = c.header;
    std::vector<float> loaded_expected(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float v = values[i];
      const int64_t t = c.gray ? trunc_to<int64_t>(v) : trunc_to<int64_t>(v * 1000.0f);
      uint8_t sample[4];
      std::size_t size = 4;
      if (c.format == VEXIL_FRAME_F32) {
        std::memcpy(sample, &v, 4);
        loaded_expected[i] = v;
      } else if (c.format == VEXIL_FRAME_U32) {
        const auto u = static_cast<uint32_t>(t);
        std::memcpy(sample, &u, 4);
        loaded_expected[i] = static_cast<float>(u / 1000.0);
      } else if (c.format == VEXIL_FRAME_U16) {
        // Negative values wrap: -1 m is -1000 mm, is stored as 64536 and reads back as 64.536 m.
        const auto u = static_cast<uint16_t>(t);
        // The assignment inside the call also sets how many bytes are appended below.
        std::memcpy(sample, &u, size = 2);
        loaded_expected[i] = c.gray ? static_cast<float>(u) : static_cast<float>(u / 1000.0);
      } else {
        sample[0] = static_cast<uint8_t>(t);
        size = 1;
        loaded_expected[i] = static_cast<float>(sample[0]);
      }
      expected.append(reinterpret_cast<const char *>(sample), size);
    }
    // The same file name serves each case, so it is emptied first; otherwise the tail of a longer
    // format would remain behind a shorter one.
    const int fd = ::open("exact.vx", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const auto save = c.gray ? vexil_frame_save_gray : vexil_frame_save_distance;
    const auto load = c.gray ? vexil_frame_load_gray : vexil_frame_load_distance;
    EXPECT_TRUE(save(fd, c.format, values.data(), n, w, h)) << c.header;
    // Saving leaves the file position at the end, and loading starts with the header, so the
    // position has to go back to 0.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    std::vector<float> back(values.size(), -1.0f);
    EXPECT_EQ(load(fd, back.data(), n, nullptr, nullptr), n) << c.header;
    ::close(fd);
    EXPECT_EQ(vx::test::read_file("exact.vx"), expected) << c.header;
    // Compared as bytes because the F32 case keeps NaN, which never equals itself.
    EXPECT_EQ(std::memcmp(back.data(), loaded_expected.data(), back.size() * sizeof(float)), 0) << c.header;
  }
}

// Every 16-bit sample, distance and gray: the loader's single-precision
// division must give the double quotient's float for each one.
TEST_F(ExactOutputTest, EverySixteenBitSampleLoadsAsDefined) {
  for (const bool gray : {false, true}) {
    std::string file = gray ? "VX_GRAY,U16,256,256\n" : "VX_DIST,U16,256,256\n";
    for (uint32_t u = 0; u < 65536; ++u) {
      const auto sample = static_cast<uint16_t>(u);
      // The file is built by hand and not with the saver, so the loader is tested alone. 256 x 256
      // samples hold each 16-bit value exactly once, at the index equal to the value.
      file.append(reinterpret_cast<const char *>(&sample), 2);
    }
    const int fd = ::open("all16.vx", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    std::vector<float> back(65536, -1.0f);
    const auto load = gray ? vexil_frame_load_gray : vexil_frame_load_distance;
    EXPECT_EQ(load(fd, back.data(), 65536, nullptr, nullptr), 65536);
    ::close(fd);
    int wrong = 0;
    for (uint32_t u = 0; u < 65536; ++u) {
      const float expected = gray ? static_cast<float>(u) : static_cast<float>(u / 1000.0);
      // Mismatches are counted rather than reported one by one, so a systematic error gives a
      // single failure with its extent and not thousands of lines.
      wrong += std::memcmp(&back[u], &expected, sizeof expected) != 0;
    }
    EXPECT_EQ(wrong, 0) << (gray ? "gray" : "distance");
  }
}

}  // namespace
