// The chip layer's own one-frame capture on a virtual camera: the frame of
// the geometry arrives, the application's capture state is kept, and a
// frame of another size or no frame at all gives an all-zero frame.
#include <algorithm>
#include <span>

#include "chip/pru.h"
#include "chip_test_support.h"

namespace vx::test {
namespace {

bool all_zero(std::span<const uint16_t> s) {
  return std::all_of(s.begin(), s.end(), [](uint16_t v) { return v == 0; });
}

TEST_F(ChipTest, CapturedFrameKeepsTheApplicationsCaptureState) {
  vexil_dev_t &d = bound();
  ASSERT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT), 1);
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running);
    if (running) {
      ASSERT_EQ(vexil_cap_start(&d), 1);
    }
    out_.clear();
    uint16_t *samples = nullptr;
    const int n = pruGetImage(&samples);
    ASSERT_EQ(n, pruGetNCols() * pruGetNDCS() * pruGetNRowsPerHalf() * pruGetNumberOfHalves());
    ASSERT_NE(samples, nullptr);
    EXPECT_FALSE(all_zero({samples, static_cast<std::size_t>(n)}));
    EXPECT_NE(out_.find(" get one frame #"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("wrong frame size"), std::string::npos) << out_;
    EXPECT_EQ(vexil_cap_is_ongoing(&d), running ? 1 : 0);
  }
  vexil_cap_stop(&d);
}

TEST_F(ChipTest, CapturedFrameOfAnotherSizeOrNoneIsZero) {
  vexil_dev_t &d = bound();
  ASSERT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT), 1);
  // The sensor still reads its own window; the buffer expects a smaller one.
  ASSERT_GT(pruSetSize(160, 60), 0);
  uint16_t *samples = nullptr;
  int n = pruGetImage(&samples);
  ASSERT_EQ(n, 160 * 60 * 2 * pruGetNDCS());
  EXPECT_TRUE(all_zero({samples, static_cast<std::size_t>(n)}));
  EXPECT_NE(out_.find(" wrong frame size: expect "), std::string::npos) << out_;
  EXPECT_EQ(vexil_cap_is_ongoing(&d), 0);

  // Without a frame list the capture cannot start: no frame.
  ASSERT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 0), 1);
  out_.clear();
  n = pruGetImage(&samples);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(all_zero({samples, static_cast<std::size_t>(n)}));
  EXPECT_NE(out_.find(" get frame failed"), std::string::npos) << out_;
}

// The capture never writes past the span it was given.
TEST_F(ChipTest, CapturedFrameStaysInItsSpan) {
  vexil_dev_t &d = bound();
  ASSERT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT), 1);
  vx::chip::Chip *chip = vx::chip::find(&d);
  ASSERT_NE(chip, nullptr);
  std::vector<uint16_t> buf(200, 0xBEEF);
  vexil_frame_info_t info{};
  EXPECT_TRUE(chip->capture_frame(std::span<uint16_t>(buf).first(100), info));
  EXPECT_NE(info.frame_size, 200u);  // never taken for a frame that fitted
  EXPECT_TRUE(std::all_of(buf.begin() + 100, buf.end(), [](uint16_t v) { return v == 0xBEEF; }));
  EXPECT_EQ(vexil_cap_is_ongoing(&d), 0);
}

}  // namespace
}  // namespace vx::test
