// Image filters of the distance image: the bad-pixel list and its mapping,
// each filter on a small image with a known result, and the filters inside
// the distance pipeline on the sensor model's bad pixels.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chip/calculation.h"
#include "chip/image.h"
#include "chip/pru.h"
#include "depth_model_support.h"
#include "depth_test_support.h"

namespace vx::test {
namespace {

class FilterTest : public DepthTest {
 protected:
  void SetUp() override {
    DepthTest::SetUp();
    use_part(2);
  }
  void write(const std::string &text) {
    std::ofstream("bad.txt", std::ios::binary) << text;
  }
  int load(const std::string &text) {
    write(text);
    return imageCorrectionLoad((std::string("bad.txt")).c_str());
  }
  ScratchDir dir_;
};

TEST_F(FilterTest, CorrectionFileMapsOntoTheWindow) {
  // Window (4, 323, 6, 125), 320 columns: column 10, row 20 is index
  // 320 x 14 + 6; its NE neighbour is one row up, one column right.
  ASSERT_EQ(load("010 020 NE\n300 020 W\r\n004 030 W\n050 006 N\n060 030 SE"), 0);
  EXPECT_EQ(imageCorrectionTransform(), 5);
  EXPECT_NE(chip.console_text.find("pixel 4,30 can not be corrected"), std::string::npos);
  EXPECT_NE(chip.console_text.find("pixel 50,6 can not be corrected"), std::string::npos);
  std::vector<uint16_t> img(320 * 240);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint16_t>(i % 30000);
  const std::vector<uint16_t> before = img;
  uint16_t *p = img.data();
  imageCorrect(&p);
  EXPECT_EQ(img, before) << "off by default";
  imageCorrectionEnable(1);
  imageCorrect(&p);
  EXPECT_EQ(img[4486], before[4486 - 320 + 1]);
  // Column 300 needs more than 8 bits: the right pixel is replaced.
  EXPECT_EQ(img[320 * 14 + 296], before[320 * 14 + 295]);
  EXPECT_EQ(img[320 * 24 + 56], before[320 * 25 + 57]);  // SE, one-letter names end at EOF too
  int changed = 0;
  for (size_t i = 0; i < img.size(); ++i) changed += img[i] != before[i];
  EXPECT_EQ(changed, 3);
}

TEST_F(FilterTest, MalformedLinesAreSkippedAndMissingFileEmptiesTheList) {
  ASSERT_EQ(load("010 020 NE\n12\nabc 020 W\n010 02\n\n011 021 S\n"), 0);
  EXPECT_EQ(imageCorrectionTransform(), 2);
  EXPECT_EQ(imageCorrectionLoad("none.txt"), 0);
  EXPECT_EQ(imageCorrectionTransform(), 0);
  EXPECT_EQ(imageCorrectionLoad(nullptr), 0);
}

// Rows below a smaller window, and neighbours below the last row, would
// place the replacement outside the image: they are dropped.
TEST_F(FilterTest, EntriesOutsideTheImageAreDropped) {
  ASSERT_GE(pruSetSize(320, 60), 0);  // 120 rows
  ASSERT_EQ(load("010 200 W\n010 125 S\n010 125 SE\n010 125 SW\n020 125 W\n"), 0);
  imageCorrectionTransform();
  imageCorrectionEnable(1);
  std::vector<uint16_t> img(320 * 120, 100);
  img[320 * 119 + 15] = 7;
  uint16_t *p = img.data();
  imageCorrect(&p);  // under ASan: no access outside the 320 x 120 image
  EXPECT_EQ(img[320 * 119 + 16], 7);  // the one entry inside: 020 125 W
  EXPECT_EQ(std::count(img.begin(), img.end(), 7), 2);
}

TEST_F(FilterTest, SinglePixelRepairsStayInside) {
  ASSERT_GE(pruSetSize(5, 3), 0);
  std::vector<uint16_t> img(30);
  for (int i = 0; i < 30; ++i) img[i] = static_cast<uint16_t>(100 + i);
  uint16_t *p = img.data();
  EXPECT_EQ(imageCorrectCopyPixel(0, 7, 4, &p), 108);
  EXPECT_EQ(imageCorrectCopyPixel(0, 0, 1, &p), -1);
  EXPECT_EQ(imageCorrectCopyPixel(0, 29, 6, &p), -1);
  // Median of the eight neighbours of 12: 106 107 108 111 113 116 117 118.
  EXPECT_EQ(imageCorrectAveragePixel(12, &p), (111 + 113) / 2);
  EXPECT_EQ(imageCorrectAveragePixel(0, &p), 100);
  EXPECT_EQ(imageCorrectAveragePixel(30, &p), -1);
}

TEST_F(FilterTest, FourNeighbourAveraging) {
  ASSERT_GE(pruSetSize(5, 3), 0);  // 5 x 6
  std::vector<uint16_t> img(30);
  for (int i = 0; i < 30; ++i) img[i] = static_cast<uint16_t>(10 * i);
  // Pixel 12 (row 2): c[12], c[11], c[2], c[13], c[22].
  img[12] = 1000, img[11] = 1100, img[2] = 65300, img[13] = 900, img[22] = 1000;
  std::vector<uint16_t> c = img;
  EXPECT_EQ(imageSetProcessing(7), 3);
  EXPECT_EQ(imageSetProcessing(1), 1);
  uint16_t *p = img.data();
  imageProcess(&p);
  EXPECT_EQ(img[12], 1000);
  EXPECT_EQ(img[0], (c[0] + c[1] + c[5] + c[10]) / 4);
  EXPECT_EQ(img[4], (c[4] + c[3] + c[9] + c[14]) / 4);
  EXPECT_EQ(img[2], (c[1] + c[2] + c[3] + c[7] + c[12]) / 5);  // edges do not test validity
  EXPECT_EQ(img[9], (c[4] + c[8] + c[9] + c[19]) / 4);
  EXPECT_EQ(img[15], (c[15] + c[5] + c[16] + c[25]) / 4);
  EXPECT_EQ(img[17], (c[17] + c[16] + c[7] + c[18] + c[27]) / 5);
  for (int i = 20; i < 30; ++i) EXPECT_EQ(img[i], c[i]) << i;
  // Three codes among the five: the code.
  img = c;
  img[11] = img[13] = 65400;
  imageProcess(&p);
  EXPECT_EQ(img[12], 65300);
}

TEST_F(FilterTest, EightNeighbourAveraging) {
  ASSERT_GE(pruSetSize(5, 3), 0);
  std::vector<uint16_t> img(30);
  for (int i = 0; i < 30; ++i) img[i] = static_cast<uint16_t>(10 * i);
  std::vector<uint16_t> c = img;
  imageSetProcessing(2);
  uint16_t *p = img.data();
  imageProcess(&p);
  EXPECT_EQ(img, c) << "a linear image is its own neighbourhood mean";
  // Pixel 12's neighbourhood: 12, 11, 13, 1, 2, 3, 21, 22, 23.
  img = c;
  img[1] = img[2] = img[3] = 65300;
  imageProcess(&p);
  EXPECT_EQ(img[12], (120 + 110 + 130 + 210 + 220 + 230) / 6);
  img = c;
  img[1] = img[2] = img[3] = img[21] = 65300;
  imageProcess(&p);
  EXPECT_EQ(img[12], 65300);
}

TEST_F(FilterTest, TemporalAverage) {
  ASSERT_GE(pruSetSize(5, 3), 0);
  EXPECT_EQ(imageSetNumberOfPicture(0), 1u);
  std::vector<uint16_t> img(30, 1000);
  uint16_t *p = img.data();
  imageAverage(&p);
  EXPECT_EQ(img[0], 1000);
  imageSetNumberOfPicture(4);
  img[0] = 65400;  // a code restarts the pixel's average: state 1000 next
  imageAverage(&p);
  img[0] = 1000;
  imageAverage(&p);
  EXPECT_EQ(img[0], 1000);
  img[0] = 2000;
  imageAverage(&p);
  EXPECT_EQ(img[0], 1250);
  img[0] = 65400;
  imageAverage(&p);
  EXPECT_EQ(img[0], 65400);
  img[0] = 3000;
  imageAverage(&p);
  EXPECT_EQ(img[0], 3000);
  // (n - 1) x state in 64 bits.
  imageSetNumberOfPicture(4000000000u);
  img[0] = 3000;
  imageAverage(&p);
  EXPECT_EQ(img[0], 3000);
}

TEST_F(FilterTest, DifferenceMasking) {
  ASSERT_GE(pruSetSize(5, 3), 0);
  std::vector<uint16_t> img(30, 1000);
  uint16_t *p = img.data();
  EXPECT_EQ(imageDifferenceSetThreshold(50), 50);
  imageDifference(&p);
  EXPECT_EQ(img, std::vector<uint16_t>(30, 1000));
  img[3] = 1049;
  img[4] = 1050;
  img[5] = 951;
  imageDifference(&p);
  EXPECT_EQ(img[0], 65300);
  EXPECT_EQ(img[3], 65300);
  EXPECT_EQ(img[4], 1050);
  EXPECT_EQ(img[5], 65300);
  imageDifferenceInit();
  img.assign(30, 2000);
  imageDifference(&p);
  EXPECT_EQ(img[0], 2000) << "a new reference";
}

TEST_F(FilterTest, PictureRingRefusesBeforeInit) {
  ASSERT_GE(pruSetSize(5, 3), 0);
  std::vector<uint16_t> img(30, 0);
  uint16_t *p = img.data();
  EXPECT_EQ(imageAveragePicture(&p), -1);
  ASSERT_EQ(imageInitAveragePicture(), 0);
  for (int f = 0; f < 5; ++f) {
    img.assign(30, static_cast<uint16_t>(100 * (f + 1)));
    ASSERT_EQ(imageAveragePicture(&p), 0);
    EXPECT_EQ(img[0], 100 * (f + 1)) << "filling the ring, frame " << f;
  }
  img.assign(30, 600);
  imageAveragePicture(&p);
  EXPECT_EQ(img[29], (600 + 200 + 300 + 400 + 500) / 5);
  EXPECT_NE(chip.console_text.find("current Picture = 1\n"), std::string::npos);
}

// The model's bad pixels (active-area column C, row R: sensor C + 4, R + 6),
// listed in a correction file, are replaced by their west neighbours.
TEST_F(FilterTest, ModelBadPixelsAreReplacedInTheDistancePipeline) {
  auto raw = model_frames("chip=E1,noise=0,syserr=off,scene=wall:1.5,bad=dead@100:50,bad=hot@200:150,"
                          "bad=stuck:3000@17:200",
                          1);
  ASSERT_FALSE(raw.empty());
  ASSERT_EQ(load("104 056 W\n204 156 W\n021 206 W\n"), 0);
  imageCorrectionTransform();
  auto decode = [&] {
    Pending p(raw[0]);
    EXPECT_NE(pruSetImage(&p.record), nullptr);
    uint16_t *out = nullptr;
    EXPECT_EQ(calculationDistanceSorted(&out), 320 * 240);
    return std::vector<uint16_t>(out, out + 320 * 240);
  };
  const int at[3] = {50 * 320 + 100, 150 * 320 + 200, 200 * 320 + 17};
  const std::vector<uint16_t> plain = decode();
  for (int i : at) EXPECT_GT(std::abs(plain[i] - plain[i - 1]), 100) << i;
  imageCorrectionEnable(1);
  const std::vector<uint16_t> fixed = decode();
  for (int i : at) EXPECT_EQ(fixed[i], fixed[i - 1]) << i;
  int changed = 0;
  for (int i = 0; i < 320 * 240; ++i) changed += fixed[i] != plain[i];
  EXPECT_EQ(changed, 3);
}

}  // namespace
}  // namespace vx::test
