// Frame files: headers, appended frames, sample conversions, and the
// loaders' refusal of wrong, truncated or lying headers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "output_test_support.h"
#include "vexil.h"

namespace {

using vx::test::read_file;

// Keeps a descriptor open for one scope. Leaving the scope closes it even when an ASSERT ends the
// test early, and a failed open, stored as -1, is not closed.
class Fd {
 public:
  Fd(const char *path, int flags) : fd_(::open(path, flags, 0644)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class FrameFileTest : public vx::test::LogFileTest {
 protected:
  FrameFileTest() : LogFileTest("frame.log") {}
  // The file is closed on return, so tests can reopen it at offset 0. An ASSERT that fails in here
  // leaves this helper but not the calling test.
  void write_text(const char *path, const std::string &text) {
    Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

constexpr int kW = 320, kH = 240, kFrame = kW * kH;

TEST_F(FrameFileTest, U16HeaderOnceThenAppendedFrames) {
  std::vector<float> dist(kFrame, 1.25f);
  {
    Fd fd("d.vx", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(vexil_frame_save_distance(fd.get(), VEXIL_FRAME_U16, dist.data(), kFrame, kW, kH));
    ASSERT_TRUE(vexil_frame_save_distance(fd.get(), VEXIL_FRAME_U16, dist.data(), kFrame, kW, kH));
  }
  const std::string file = read_file("d.vx");
  // A header of 20 bytes, then two frames of 76800 samples at 2 bytes each. A second header would
  // make the file longer.
  ASSERT_EQ(file.size(), 20u + 2u * kFrame * 2u);
  EXPECT_EQ(file.substr(0, 20), "VX_DIST,U16,320,240\n");
  // 1.25 m is stored as 1250 = 4 * 256 + 226, low byte first. The cast is needed because a plain
  // char may be signed, and 226 would then read as negative.
  EXPECT_EQ(static_cast<uint8_t>(file[20]), 1250 & 0xFF);
  EXPECT_EQ(file.substr(20, kFrame * 2), file.substr(20 + kFrame * 2));
}

TEST_F(FrameFileTest, OnlyWholeFramesAreSaved) {
  const std::vector<float> dist(3 * 2 * 2, 2.0f);
  // A frame has 6 samples, so 9 values give one frame and the last 3 are dropped. With 5 values no
  // frame is complete, yet the call succeeds and leaves just the 16-byte header.
  const std::pair<int, std::size_t> cases[] = {{9, 6}, {12, 12}, {5, 0}};  // 1.5, 2 and <1 frames of 3 x 2
  for (const auto &[n, samples] : cases) {
    {
      Fd fd("w.vx", O_RDWR | O_CREAT | O_TRUNC);
      ASSERT_TRUE(vexil_frame_save_distance(fd.get(), VEXIL_FRAME_F32, dist.data(), n, 3, 2));
    }
    EXPECT_EQ(read_file("w.vx").size(), 16u + samples * 4) << n;
  }
}

TEST_F(FrameFileTest, SamplesRoundTripPerFormat) {
  struct Case {
    bool gray;
    int format;
    float value;
    float loaded;
  };
  // Values too large for a format keep their low bits. 70 m is 70000 mm, and 70000 - 65536 = 4464
  // loads as 4.464; gray 300.7 truncates to 300, which leaves 44 in one byte.
  const Case cases[] = {
      {false, VEXIL_FRAME_F32, 1.2345f, 1.2345f}, {false, VEXIL_FRAME_U32, 70.0f, 70.0f},
      {false, VEXIL_FRAME_U16, 70.0f, 4.464f},    {false, VEXIL_FRAME_U16, 1.234f, 1.234f},
      {true, VEXIL_FRAME_U8, 300.7f, 44.0f},      {true, VEXIL_FRAME_U16, 300.7f, 300.0f},
      {true, VEXIL_FRAME_U16, 70000.0f, 4464.0f},
  };
  for (const Case &c : cases) {
    const std::vector<float> img(4 * 3, c.value);
    std::vector<float> back(4 * 3, -1.0f);
    int w = 0, h = 0;
    Fd fd("r.vx", O_RDWR | O_CREAT | O_TRUNC);
    const auto save = c.gray ? vexil_frame_save_gray : vexil_frame_save_distance;
    const auto load = c.gray ? vexil_frame_load_gray : vexil_frame_load_distance;
    ASSERT_TRUE(save(fd.get(), c.format, img.data(), 12, 4, 3)) << c.format;
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    ASSERT_EQ(load(fd.get(), back.data(), 12, &w, &h), 12) << c.format;
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 3);
    // The last sample is checked, so a load that stopped early would show the -1 it started with.
    EXPECT_FLOAT_EQ(back[11], c.loaded) << c.gray << " " << c.format << " " << c.value;
  }
}

TEST_F(FrameFileTest, ShortDestinationStillConsumesTheFrame) {
  std::vector<float> two(2 * kFrame, 1.0f);
  std::fill(two.begin() + kFrame, two.end(), 2.0f);
  Fd fd("c.vx", O_RDWR | O_CREAT | O_TRUNC);
  // Two frames in one call, filled with 1 and 2 so that the loads below can tell which one they
  // read.
  ASSERT_TRUE(vexil_frame_save_distance(fd.get(), VEXIL_FRAME_F32, two.data(), 2 * kFrame, kW, kH));
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  std::vector<float> small(100);
  // The result counts the floats delivered, but the file position must move past the whole frame.
  // Otherwise the next load would start inside frame one and return 1 instead of 2.
  EXPECT_EQ(vexil_frame_load_distance(fd.get(), small.data(), 100, nullptr, nullptr), 100);
  EXPECT_EQ(small[99], 1.0f);
  std::vector<float> full(kFrame);
  ASSERT_EQ(vexil_frame_load_distance(fd.get(), full.data(), kFrame, nullptr, nullptr), kFrame);
  EXPECT_EQ(full[0], 2.0f);
  EXPECT_EQ(vexil_frame_load_distance(fd.get(), full.data(), kFrame, nullptr, nullptr), 0);  // end of file
  // The number is in bytes: 76800 samples of 4. The log text is matched word for word, so a change
  // to the message must be made here as well.
  EXPECT_NE(log().find("[vexil_frame_load_distance] read 307200 date failed: ret= 0\n"), std::string::npos);
}

TEST_F(FrameFileTest, LoadersRefuseWrongTruncatedAndLyingHeaders) {
  struct Case {
    const char *content;
    bool gray;
    const char *line;
  };
  // Must outlive the table below, which keeps a plain pointer to its characters.
  const std::string gray_file = std::string("VX_GRAY,U8,2,2\n") + "abcd";
  // Several sizes are chosen to defeat a simple check of the product: 65536 * 65536 wraps to 0 in
  // 32 bits, and -4 * -2 is a harmless-looking 8. The last two headers are valid but promise 64
  // and 32 bytes where 10 and 4 follow.
  const Case cases[] = {
      {"", false, "[vexil_frame_load_distance] faile to load VX file header\n"},
      {gray_file.c_str(), false, "[vexil_frame_load_distance] faile to load VX file header\n"},
      {"VX_DIST,F32,4\n", false, "[vexil_frame_load_distance] faile to load VX file header\n"},
      {"VX_DIST,F32,100000,100000\n", false, "[vexil_frame_load_distance] faile to load VX file header\n"},
      {"VX_DIST,U16,99999999999999999999999,2\n", false, "[vexil_frame_load_distance] faile to load VX file header\n"},
      {"VX_DIST,U16,-4,-2\n", false, "[vexil_frame_load_distance] faile to load VX file header\n"},
      {"VX_GRAY,U16,65536,65536\n", true, "[vexil_frame_load_gray] faile to load VX file header\n"},
      {"VX_DIST,F32,4,4\n0123456789", false, "[vexil_frame_load_distance] read 64 date failed: ret= 10\n"},
      {"VX_GRAY,U16,4,4\n0123", true, "[vexil_frame_load_gray] read 32 date failed: ret= 4\n"},
  };
  for (const Case &c : cases) {
    write_text("bad.vx", c.content);
    Fd fd("bad.vx", O_RDONLY);
    std::vector<float> dst(16, -1.0f);
    const auto load = c.gray ? vexil_frame_load_gray : vexil_frame_load_distance;
    // The log grows across the cases and the same line recurs, so only the text added by this case
    // is searched.
    const std::size_t mark = log().size();
    EXPECT_EQ(load(fd.get(), dst.data(), 16, nullptr, nullptr), 0) << c.content;
    EXPECT_NE(log().substr(mark).find(c.line), std::string::npos) << c.content;
    EXPECT_EQ(dst[0], -1.0f);
  }
}

TEST_F(FrameFileTest, RefusedHeaderLeavesNoSizeForLaterFrames) {
  write_text("one.vx", "VX_DIST,F32,1,1\nxxxxyyyy");
  float one = 0;
  {
    Fd fd("one.vx", O_RDONLY);
    ASSERT_EQ(vexil_frame_load_distance(fd.get(), &one, 1, nullptr, nullptr), 1);
    // This load starts after the header, at offset 20, so it depends on the size and format
    // remembered from the first one.
    ASSERT_EQ(vexil_frame_load_distance(fd.get(), &one, 1, nullptr, nullptr), 1);  // 1 x 1 remembered
  }
  write_text("bad.vx", "VX_DIST,F32,1\n");
  Fd bad("bad.vx", O_RDONLY);
  EXPECT_EQ(vexil_frame_load_distance(bad.get(), &one, 1, nullptr, nullptr), 0);
  Fd fd("one.vx", O_RDONLY);
  // Placed behind the valid header, where four bytes of sample data wait. The load must still
  // fail, because the refused header cleared the remembered size.
  ASSERT_EQ(::lseek(fd.get(), 16, SEEK_SET), 16);
  EXPECT_EQ(vexil_frame_load_distance(fd.get(), &one, 1, nullptr, nullptr), 0);
}

TEST_F(FrameFileTest, HeaderIsRememberedAcrossDescriptors) {
  const float values[4] = {1, 2, 3, 4};
  {
    Fd fd("a.vx", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(vexil_frame_save_distance(fd.get(), VEXIL_FRAME_F32, values, 4, 2, 2));
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    float back[4];
    ASSERT_EQ(vexil_frame_load_distance(fd.get(), back, 4, nullptr, nullptr), 4);
  }
  // The extra leading byte lets the samples start at offset 1, because a load at offset 0 would
  // look for a header.
  write_text("raw.bin", "x" + std::string(reinterpret_cast<const char *>(values), sizeof values));
  Fd raw("raw.bin", O_RDONLY);
  ASSERT_EQ(::lseek(raw.get(), 1, SEEK_SET), 1);
  float back[4] = {};
  int w = 0;
  // Size and format come from a.vx, read through another descriptor that is already closed: the
  // remembered header belongs to the loader, not to a file.
  EXPECT_EQ(vexil_frame_load_distance(raw.get(), back, 4, &w, nullptr), 4);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(back[3], 4.0f);
}

TEST_F(FrameFileTest, SaveRefusals) {
  const float v[4] = {1, 2, 3, 4};
  Fd fd("s.vx", O_RDWR | O_CREAT | O_TRUNC);
  // Distances cannot be saved as U8, nor gray values as F32; a size of zero or below is refused as
  // well.
  EXPECT_FALSE(vexil_frame_save_distance(fd.get(), VEXIL_FRAME_U8, v, 4, 2, 2));
  EXPECT_FALSE(vexil_frame_save_gray(fd.get(), VEXIL_FRAME_F32, v, 4, 2, 2));
  EXPECT_FALSE(vexil_frame_save_distance(fd.get(), VEXIL_FRAME_F32, v, 4, 0, 2));
  EXPECT_FALSE(vexil_frame_save_gray(fd.get(), VEXIL_FRAME_U8, v, 4, 2, -1));
  EXPECT_EQ(read_file("s.vx"), "");  // nothing written, not even a header
  const std::string text = log();
  EXPECT_NE(text.find("[vexil_frame_save_distance] wrong distance save format: 3\n"), std::string::npos);
  EXPECT_NE(text.find("[vexil_frame_save_gray] wrong gray save format: 0\n"), std::string::npos);

  write_text("ro.vx", "VX_DIST,U16,2,2\n");
  Fd ro("ro.vx", O_RDONLY);
  EXPECT_FALSE(vexil_frame_save_distance(ro.get(), VEXIL_FRAME_U16, v, 4, 2, 2));  // at 0: header fails
  EXPECT_NE(log().find("[vexil_frame_save_distance] faile to save VX_DIST header\n"), std::string::npos);
  // Away from offset 0 no header is written, so the failure now comes from the samples: four of 2
  // bytes here, four of 1 byte in the gray call.
  ASSERT_EQ(::lseek(ro.get(), 0, SEEK_END), 16);
  EXPECT_FALSE(vexil_frame_save_distance(ro.get(), VEXIL_FRAME_U16, v, 4, 2, 2));
  EXPECT_NE(log().find("[vexil_frame_save_distance] faile to save VX_DIST U16 data: 8 bytes\n"), std::string::npos);
  EXPECT_FALSE(vexil_frame_save_gray(ro.get(), VEXIL_FRAME_U8, v, 4, 2, 2));
  EXPECT_NE(log().find("[vexil_frame_save_gray] faile to save VX_GRAY U8 data: 4 bytes\n"), std::string::npos);
}

// The header lives at offset 0, which a pipe does not have: its frames
// would be read as a header or written without one.
TEST_F(FrameFileTest, DescriptorsThatAreNotFilesAreRefused) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const float v[4] = {1, 2, 3, 4};
  float back[4] = {};
  EXPECT_FALSE(vexil_frame_save_distance(p[1], VEXIL_FRAME_F32, v, 4, 2, 2));
  EXPECT_FALSE(vexil_frame_save_gray(p[1], VEXIL_FRAME_U8, v, 4, 2, 2));
  EXPECT_EQ(vexil_frame_load_distance(p[0], back, 4, nullptr, nullptr), 0);  // at once, not waiting for data
  EXPECT_EQ(vexil_frame_load_gray(-1, back, 4, nullptr, nullptr), 0);
  // The descriptor number is known at run time only, so the expected line is put together from it.
  EXPECT_NE(log().find("[vexil_frame_save_distance] descriptor " + std::to_string(p[1]) + " is not a regular file\n"),
            std::string::npos);
  EXPECT_NE(log().find("[vexil_frame_load_distance] descriptor " + std::to_string(p[0]) + " is not a regular file\n"),
            std::string::npos);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
