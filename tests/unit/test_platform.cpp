// Platform layer: paths with either separator, folder listing, matrices.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/matrix3.h"
#include "test_support.h"

namespace {

using namespace vx::platform;

TEST(PlatformFs, BackslashSeparatesFolders) {
  vx::test::ScratchDir dir;
  EXPECT_EQ(make_dirs("a\\b\\c\\"), 0);
  // Checked with forward slashes through the standard library, so a single folder with backslashes
  // in its name would fail.
  EXPECT_TRUE(std::filesystem::is_directory("a/b/c"));
  std::FILE *f = open_file(".\\a\\b\\c\\calibration.bin", "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(std::filesystem::exists("a/b/c/calibration.bin"));
  EXPECT_EQ(list_dir("a\\b\\c", "*.bin"), std::vector<std::string>{"calibration.bin"});
}

TEST(PlatformFs, ListDirMatchesWildcardSorted) {
  vx::test::ScratchDir dir;
  // Each temporary stream closes at the end of its statement, so the files exist before the
  // listing. x_002 is created first to make the sorting visible.
  for (const char *n : {"x_002.bin", "x_001.bin", "y.txt"}) std::ofstream(n) << "1";
  EXPECT_EQ(list_dir(".", "x_*.bin"), (std::vector<std::string>{"x_001.bin", "x_002.bin"}));
  EXPECT_TRUE(list_dir("missing", "*").empty());
}

TEST(PlatformMatrix, InverseOfCameraMatrix) {
  const Mat3 k = mat3_set(638.66, 0, 324.0, 0, 638.5, 220.1, 0, 0, 1);
  Mat3 inv;
  ASSERT_TRUE(mat3_inverse(k, inv));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // The product k * inv must be the identity, which checks the inverse without hard-coded
      // elements.
      double sum = 0;
      for (int i = 0; i < 3; ++i) sum += k.at(r, i) * inv.at(i, c);
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12);
    }
  Mat3 untouched = mat3_identity();
  // Row two is twice row one, so the determinant is 0: the call must report failure and leave the
  // output matrix as it was.
  EXPECT_FALSE(mat3_inverse(mat3_set(1, 2, 3, 2, 4, 6, 0, 0, 1), untouched));
  EXPECT_EQ(untouched.m, mat3_identity().m);
}

TEST(PlatformClock, TimeOfDayHasMillisecondResolution) {
  vx_timeval tv{};
  EXPECT_EQ(vx_gettimeofday(&tv, nullptr), 0);
  // Microseconds must be whole milliseconds.
  EXPECT_EQ(tv.tv_usec % 1000, 0);
  EXPECT_GT(tv.tv_sec, 1700000000);
  EXPECT_NE(thread_id(), 0u);
}

}  // namespace
