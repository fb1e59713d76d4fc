// Colour tables, value ranges, colour and gray lookups, and colouring of
// distance images with the shared colormap.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "output/shared_cmap.h"
#include "vexil.h"

namespace {

// Ties init and uninit of a colour table to a scope, so a test that returns early from a failed
// ASSERT still releases its table.
class Cmap {
 public:
  explicit Cmap(int n) { vx_cmap_init(&cmap_, n); }
  ~Cmap() { vx_cmap_uninit(&cmap_); }
  vx_cmap_t *get() { return &cmap_; }
  vx_cmap_t *operator->() { return &cmap_; }

 private:
  vx_cmap_t cmap_{};
};

TEST(Colormap, TableOfEightEntriesFollowsTheScale) {
  Cmap c(8);
  ASSERT_NE(c->table, nullptr);
  EXPECT_EQ(c->count, 8);
  EXPECT_EQ(c->min, 0);
  EXPECT_EQ(c->max, 256);
  // Both scales stay 0 until a range is set, although min and max already read 0 and 256.
  EXPECT_EQ(c->scale, 0.0f);
  EXPECT_EQ(c->gray_scale, 0.0f);
  // Dark blue through cyan, green (entry 4: red 127, green 255, blue 127)
  // and yellow to red.
  const uint32_t expected[8] = {0x7F0000, 0xFF0000, 0xFF7F00, 0xFFFF00, 0x7FFF7F, 0x00FFFF, 0x00AAFF, 0x0055FF};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c->table[i], expected[i]) << i;
}

TEST(Colormap, ColorOverTheFullRange) {
  Cmap c(30000);
  EXPECT_EQ(c->table[0], 0x7F0000u);
  vx_cmap_set_range(c.get(), 0, 30000);
  // Colours run backwards through the table: k = count - trunc((value - min) * scale). Here the
  // scale is 30000 / 30000 = 1, so value 0 gives k = 30000, and value 30000 gives k = 0, the dark
  // blue entry.
  EXPECT_EQ(vx_cmap_get_color(c.get(), 0), c->table[29999]);  // k = 30000 clamps to the last entry
  EXPECT_EQ(vx_cmap_get_color(c.get(), 30000), 0x7F0000u);
  EXPECT_EQ(vx_cmap_get_color(c.get(), 15000), c->table[15000]);
  EXPECT_EQ(vx_cmap_get_color(c.get(), 30001), 0u);
  EXPECT_EQ(vx_cmap_get_color(c.get(), -1), 0u);
  EXPECT_EQ(vx_cmap_get_color(c.get(), 65300), 0u);
  // 65400 and 65500 have fixed colours that do not depend on the range; 65300 is black.
  EXPECT_EQ(vx_cmap_get_color(c.get(), 65400), 0x8000FFu);
  EXPECT_EQ(vx_cmap_get_color(c.get(), 65500), 0xFF0EA9u);
}

TEST(Colormap, RangeOrderAndEqualEnds) {
  Cmap c(100);
  vx_cmap_set_range(c.get(), 2000, 1000);
  EXPECT_EQ(c->min, 1000);
  EXPECT_EQ(c->max, 2000);
  // 100 entries over a width of 1000, after the reversed ends were put in order.
  EXPECT_FLOAT_EQ(c->scale, 0.1f);
  // Equal ends: nothing to divide by; the range stays.
  vx_cmap_set_range(c.get(), 5, 5);
  EXPECT_EQ(c->min, 1000);
  EXPECT_EQ(c->max, 2000);
  // With equal ends the scales become the bare entry count and 255, as if the width were 1. Value
  // 1500 then gives k = 100 - 500 * 100, far below 0, which clamps to entry 0.
  EXPECT_EQ(c->scale, 100.0f);
  EXPECT_EQ(c->gray_scale, 255.0f);
  EXPECT_EQ(vx_cmap_get_color(c.get(), 1000), c->table[99]);
  EXPECT_EQ(vx_cmap_get_color(c.get(), 1500), c->table[0]);
  // The widest range of 32-bit ends does not overflow.
  vx_cmap_set_range(c.get(), INT32_MIN, INT32_MAX);
  // The width is 4294967295; taken in 32-bit arithmetic it would wrap to -1 and turn the scale
  // negative.
  EXPECT_GT(c->scale, 0.0f);
  EXPECT_EQ(vx_cmap_get_color(c.get(), INT32_MAX), c->table[0]);
}

TEST(Colormap, GrayLevels) {
  Cmap c(16);
  vx_cmap_set_range(c.get(), 1000, 2000);
  // Gray is the truncated offset times 255 / width: 500 * 0.255 = 127.5 gives 0x7F. Unlike
  // colours, values above the range are white, 65300 among them, while 65400 and 65500 keep their
  // fixed colours.
  const std::pair<int, uint32_t> cases[] = {
      {999, 0},          {1000, 0},         {1500, 0x7F7F7F}, {2000, 0xFEFEFE},  // 255/1000 in float is just below
      {2001, 0xFFFFFF},  {65300, 0xFFFFFF}, {65400, 0x8000FF}, {65500, 0xFF0EA9},
  };
  for (const auto &[value, gray] : cases) EXPECT_EQ(vx_cmap_get_gray(c.get(), value), gray) << value;
}

TEST(Colormap, WithoutTableEverythingIsBlack) {
  vx_cmap_t c{};
  EXPECT_EQ(vx_cmap_init(&c, 0), nullptr);
  vx_cmap_set_range(&c, 0, 10);
  EXPECT_EQ(vx_cmap_get_color(&c, 5), 0u);
  // The fixed colours need no table.
  EXPECT_EQ(vx_cmap_get_color(&c, 65400), 0x8000FFu);
  vx_cmap_uninit(&c);
  // A second uninit of the same record must do no harm.
  vx_cmap_uninit(&c);
}

// Sets up the shared table of 30000 entries for each test and removes it afterwards, so a test
// outside this fixture finds no table.
class SharedCmapTest : public ::testing::Test {
 protected:
  void SetUp() override { vx::output::shared_cmap_init(30000); }
  void TearDown() override { vx::output::shared_cmap_uninit(); }
  static uint32_t shared_color(int mm) {
    vx::output::SharedCmapAccess access;
    return vx_cmap_get_color(&access.cmap(), mm);
  }
  // Sets the range and looks up through one access. The range stays set afterwards, so this also
  // affects later shared_color calls.
  static uint32_t shared_color_in(int lo, int hi, int mm) {
    vx::output::SharedCmapAccess access;
    vx_cmap_set_range(&access.cmap(), lo, hi);
    return vx_cmap_get_color(&access.cmap(), mm);
  }
};

TEST_F(SharedCmapTest, FormatsAndOutputSizes) {
  const float dist[5] = {0.0f, 30.0f, 15.0f, 65.4f, 1.0f};
  uint8_t rgb[10];
  std::memset(rgb, 0xEE, sizeof rgb);
  // Ten bytes hold three whole RGB pixels, so the count returned is 3 and not 5.
  EXPECT_EQ(vexil_cmap_float(rgb, 10, dist, 5, VEXIL_CMAP_RGB, 0.0f, 30.0f), 3);
  EXPECT_EQ(rgb[9], 0xEE);  // a partial pixel is not written
  EXPECT_EQ(rgb[3], 0x00);  // 30 m: dark blue, red first
  EXPECT_EQ(rgb[5], 0x7F);

  uint8_t bgr[15];
  ASSERT_EQ(vexil_cmap_float(bgr, 15, dist, 5, VEXIL_CMAP_BGR, 0.0f, 30.0f), 5);
  EXPECT_EQ(bgr[3], 0x7F);  // 30 m: blue first
  // Pixel 3 takes bytes 9 to 11. It lies beyond 30 m, yet gets the fixed colour 0x8000FF instead
  // of black.
  EXPECT_EQ(bgr[11], 0xFF);  // 65.4 m (saturated): red 255, green 0, blue 128
  EXPECT_EQ(bgr[10], 0x00);
  EXPECT_EQ(bgr[9], 0x80);

  std::vector<uint8_t> packed(4 * 5 + 1);
  ASSERT_EQ(vexil_cmap_float(packed.data() + 1, 20, dist, 5, VEXIL_CMAP_PACKED, 30.0f, 0.0f), 5);  // unaligned
  for (int i = 0; i < 5; ++i) {
    uint32_t color;
    std::memcpy(&color, packed.data() + 1 + 4 * i, 4);
    // Relies on the range the call above left in the shared table; the reversed 30 to 0 is stored
    // as 0 to 30000 mm.
    EXPECT_EQ(color, shared_color(static_cast<int>(dist[i] * 1000.0f))) << i;
  }
  EXPECT_EQ(vexil_cmap_float(packed.data(), 19, dist, 5, VEXIL_CMAP_PACKED, 0.0f, 30.0f), 4);
  EXPECT_EQ(vexil_cmap_float(rgb, 10, dist, 5, 3, 0.0f, 30.0f), 0);
  EXPECT_EQ(vexil_cmap_float(rgb, 10, dist, 0, VEXIL_CMAP_RGB, 0.0f, 30.0f), 0);
}

TEST_F(SharedCmapTest, RangeStaysForLaterLookupsAndEqualEndsAreSafe) {
  const float d = 1.5f;
  uint32_t color = 0;
  ASSERT_EQ(vexil_cmap_float(&color, 4, &d, 1, VEXIL_CMAP_PACKED, 2.0f, 1.0f), 1);
  {
    vx::output::SharedCmapAccess access;
    EXPECT_EQ(access.cmap().min, 1000);
    EXPECT_EQ(access.cmap().max, 2000);
    // The scale is 30000 / 1000 = 30, so 1500 mm gives k = 30000 - 500 * 30 = 15000.
    EXPECT_EQ(color, access.cmap().table[15000]);
  }
  EXPECT_EQ(vexil_cmap_float(&color, 4, &d, 1, VEXIL_CMAP_PACKED, 1.0f, 1.0f), 1);
  EXPECT_EQ(color, shared_color(1500));
}

TEST_F(SharedCmapTest, EachCallColoursWithItsOwnRange) {
  // 1 m is the near (red) end of [1, 2] and outside (black) of [2, 3]; a
  // call that saw the other thread's range would get the other colour.
  const float d = 1.0f;
  auto colour_repeatedly = [&](float lo, float hi, uint32_t expected, int &wrong) {
    for (int i = 0; i < 500; ++i) {
      uint32_t c = 0;
      vexil_cmap_float(&c, 4, &d, 1, VEXIL_CMAP_PACKED, lo, hi);
      // Each thread counts into its own variable, and the checks run on the main thread after both
      // joins.
      wrong += c != expected;
    }
  };
  // Computed before the threads start, because the helper changes the shared range.
  const uint32_t red_end = shared_color_in(1000, 2000, 1000);
  int wrong_a = 0, wrong_b = 0;
  std::thread a(colour_repeatedly, 1.0f, 2.0f, red_end, std::ref(wrong_a));
  std::thread b(colour_repeatedly, 2.0f, 3.0f, 0u, std::ref(wrong_b));
  a.join();
  b.join();
  // If both expected colours were black, mixed-up ranges would go unnoticed.
  EXPECT_NE(red_end, 0u);
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);
}

// Uses no fixture, so no shared table exists. The pixels start at 1 to show that black is really
// written, and 65.5 m still gets its fixed colour.
TEST(SharedCmap, BeforeInitPixelsAreBlack) {
  const float d[2] = {1.0f, 65.5f};
  uint32_t colors[2] = {1, 1};
  EXPECT_EQ(vexil_cmap_float(colors, 8, d, 2, VEXIL_CMAP_PACKED, 0.0f, 30.0f), 2);
  EXPECT_EQ(colors[0], 0u);
  EXPECT_EQ(colors[1], 0xFF0EA9u);
}

}  // namespace
