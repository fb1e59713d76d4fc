// Sensor image buffer: geometry, the pending image and the capture fallback,
// the readout iterators, and the per-camera binding.
#include <vector>

#include "chip/iterator.h"
#include "chip/pru.h"
#include "depth_test_support.h"

namespace vx::test {
namespace {

class DepthBufferTest : public DepthTest {};

TEST_F(DepthBufferTest, InitGivesThePartTypesGeometry) {
  struct Case {
    int part_type;
    bool flim;
    int columns, rows, halves, dcs;
  } cases[] = {{2, false, 320, 120, 2, 4}, {4, false, 160, 60, 1, 4}, {5, true, 160, 60, 1, 2}, {0, true, 320, 120, 2, 2}};
  for (const Case &c : cases) {
    chip.cs.part_type = c.part_type;
    chip.cs.flim = c.flim;
    EXPECT_EQ(pruInit(0x20), 0);
    EXPECT_EQ(pruGetNCols(), c.columns) << c.part_type;
    EXPECT_EQ(pruGetNRowsPerHalf(), c.rows) << c.part_type;
    EXPECT_EQ(pruGetNumberOfHalves(), c.halves) << c.part_type;
    EXPECT_EQ(pruGetNDCS(), c.dcs) << c.part_type;
  }
}

TEST_F(DepthBufferTest, ReductionsDivideTheWindowAndReportDivisors) {
  pruInit(0);
  EXPECT_EQ(pruSetColReduction(1), 120);
  EXPECT_EQ(pruGetNCols(), 160);
  EXPECT_EQ(pruGetColReduction(), 2);
  EXPECT_EQ(pruSetRowReduction(1), 60);
  EXPECT_EQ(pruSetSize(328, 126), 63);
  EXPECT_EQ(pruGetNCols(), 164);
  EXPECT_EQ(pruGetRowReduction(), 2);
  EXPECT_EQ(pruSetRowReduction(9), -1);
  EXPECT_EQ(pruSetColReduction(-1), -1);
  EXPECT_EQ(pruGetRowReduction(), 2);
}

// The buffers hold the 328 x 252 array and four DCS images of it.
TEST_F(DepthBufferTest, GeometryBeyondTheBuffersIsRefusedAndKept) {
  pruInit(0);
  EXPECT_EQ(pruSetSize(328, 126), 126);
  EXPECT_EQ(pruSetSize(329, 120), -1);
  EXPECT_EQ(pruSetSize(320, 127), -1);  // two halves of 127 rows: 254 > 252
  EXPECT_EQ(pruSetSize(320, 300), -1);  // would not survive an 8-bit row count either
  EXPECT_EQ(pruGetNCols(), 328);
  EXPECT_EQ(pruGetNRowsPerHalf(), 126);
  // A frame of the refused geometry is then refused too, never processed.
  Pending big(std::vector<uint16_t>(640 * 480 * 4, 2048));
  EXPECT_EQ(pruSetImage(&big.record), nullptr);
  EXPECT_EQ(pruSetDCS(5), -1);
  EXPECT_EQ(pruSetDCS(0), -1);
  EXPECT_EQ(pruGetNDCS(), 4);
  EXPECT_EQ(pruSetDCS(1), 1);
  pruSetSize(40, 20);
  EXPECT_EQ(pruSetDCS(16), 16);  // a small window leaves room for more images
  chip.cs.part_type = 4;
  pruInit(0);
  EXPECT_EQ(pruSetSize(160, 252), 252);  // one half may use every row
}

TEST_F(DepthBufferTest, PendingImageIsUsedOnceThenTheCameraIsAsked) {
  pruInit(0);
  pruSetSize(4, 2);  // 4 x 2 x 2 halves x 4 DCS = 64 samples
  Pending p(std::vector<uint16_t>(64, 5));
  ASSERT_EQ(pruSetImage(&p.record), &p.record);
  uint16_t *samples = nullptr;
  EXPECT_EQ(pruGetImage(&samples), 64);
  EXPECT_EQ(samples, p.samples.data());
  EXPECT_EQ(p.record.data, nullptr);
  EXPECT_EQ(chip.captures, 0);

  chip.frames.push_back(std::vector<uint16_t>(64, 9));
  EXPECT_EQ(pruGetImage(&samples), 64);
  EXPECT_EQ(chip.captures, 1);
  EXPECT_EQ(samples[63], 9);
  EXPECT_NE(chip.console_text.find(" get one frame #7: 320x240, size=128\n"), std::string::npos);
}

TEST_F(DepthBufferTest, PendingImageOfTheWrongSizeIsNotKept) {
  pruInit(0);
  pruSetSize(4, 2);
  Pending p(std::vector<uint16_t>(32, 5));
  EXPECT_EQ(pruSetImage(&p.record), nullptr);
  EXPECT_NE(chip.console_text.find(" wrong frame size: expect 128, get 64\n"), std::string::npos);
  Pending no_samples(std::vector<uint16_t>(64, 5));
  no_samples.record.data = nullptr;
  EXPECT_EQ(pruSetImage(&no_samples.record), nullptr);
  uint16_t *samples = nullptr;
  EXPECT_EQ(pruGetImage(&samples), 64);  // nothing pending: the camera is asked
  EXPECT_EQ(chip.captures, 1);
}

// The image was right when handed in; the window grew before the pipeline
// ran. The caller's 64 samples must not be read as 256.
TEST_F(DepthBufferTest, PendingImageOutgrownByTheGeometryGivesAZeroFrame) {
  pruInit(0);
  pruSetSize(4, 2);
  Pending p(std::vector<uint16_t>(64, 5));
  ASSERT_NE(pruSetImage(&p.record), nullptr);
  pruSetSize(8, 4);
  uint16_t *samples = nullptr;
  ASSERT_EQ(pruGetImage(&samples), 256);
  EXPECT_NE(samples, p.samples.data());
  for (int i = 0; i < 256; ++i) ASSERT_EQ(samples[i], 0) << i;
  EXPECT_NE(chip.console_text.find(" wrong frame size: expect 512, get 128\n"), std::string::npos);
  EXPECT_EQ(state->pending, nullptr);
  EXPECT_EQ(pruSetImage(nullptr), nullptr);
}

TEST_F(DepthBufferTest, CaptureFailureOrWrongSizeGivesAZeroFrame) {
  pruInit(0);
  pruSetSize(4, 2);
  uint16_t *samples = nullptr;
  ASSERT_EQ(pruGetImage(&samples), 64);
  EXPECT_EQ(samples[0], 0);
  EXPECT_NE(chip.console_text.find(" get frame failed\n"), std::string::npos);
  chip.frames.push_back(std::vector<uint16_t>(100, 9));
  ASSERT_EQ(pruGetImage(&samples), 64);
  EXPECT_EQ(samples[0], 0);
  EXPECT_NE(chip.console_text.find(" wrong frame size: expect 128, get 200\n"), std::string::npos);
}

std::vector<int> default_order(uint32_t total, uint16_t columns, uint8_t rows, std::vector<int> *raw = nullptr) {
  iteratorDefaultInit(total, columns, rows);
  std::vector<int> sorted;
  iteratorPosition p{};
  while (iteratorDefaultHasNext()) {
    iteratorDefaultNext(&p);
    sorted.push_back(p.sortedIndex);
    if (raw != nullptr) raw->push_back(p.rawIndex);
  }
  return sorted;
}

TEST_F(DepthBufferTest, DefaultIteratorWalksOutFromTheMiddle) {
  pruInit(0);
  std::vector<int> raw;
  EXPECT_EQ(default_order(16, 4, 4, &raw), (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 12, 13, 14, 15}));
  EXPECT_EQ(raw, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  chip.cs.part_type = 4;
  pruInit(0);
  EXPECT_EQ(default_order(4, 2, 2), (std::vector<int>{2, 3, 0, 1}));  // one half: bottom line first
}

TEST_F(DepthBufferTest, MgxIteratorSkipsTheSecondSampleLine) {
  pruInit(0);
  EXPECT_EQ(iteratorMGXInit(16, 2, 8), 2);
  std::vector<int> raw, sorted, output, top;
  iteratorMgxPosition p{};
  while (iteratorMGXHasNext()) {
    iteratorMGXNext(&p);
    raw.push_back(p.rawIndex);
    sorted.push_back(p.sortedIndex);
    output.push_back(p.outputIndex);
    top.push_back(p.isTopHalf);
  }
  EXPECT_EQ(raw, (std::vector<int>{0, 1, 2, 3, 8, 9, 10, 11}));
  EXPECT_EQ(sorted, (std::vector<int>{2, 3, 4, 5, 0, 1, 6, 7}));
  EXPECT_EQ(output, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(top, (std::vector<int>{1, 1, 0, 0, 1, 1, 0, 0}));
}

// Each camera owns its state: the flat calls act on the one bound.
TEST_F(DepthBufferTest, TwoCamerasKeepTheirOwnState) {
  FakeLink other_chip;
  other_chip.cs.part_type = 4;
  depth::DepthState other;
  pruInit(0);
  pruSetMinAmplitude(40);
  depth::bind(&other, &other_chip);
  pruInit(0);
  EXPECT_EQ(pruGetNCols(), 160);
  EXPECT_EQ(pruGetMinAmplitude(), 0);
  depth::bind(state.get(), &chip);
  EXPECT_EQ(pruGetNCols(), 320);
  EXPECT_EQ(pruGetMinAmplitude(), 40);
}

}  // namespace
}  // namespace vx::test
