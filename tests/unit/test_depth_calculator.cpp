// Calculator and checkers: the arctangent table, the invalid-pixel codes,
// the minimum-amplitude hysteresis.
#include <cmath>

#include "chip/calculator.h"
#include "chip/pru.h"
#include "depth_test_support.h"

namespace vx::test {
namespace {

class DepthCalculatorTest : public DepthTest {};

TEST_F(DepthCalculatorTest, ArctangentFoldsEveryQuadrant) {
  ASSERT_EQ(atan2lut_Init(), 0);
  struct Case {
    int y, x, angle;
  } cases[] = {{0, -5, 15000}, {0, 0, 0}, {0, 7, 0}, {5, 0, 7500}, {5, 5, 3750}, {-5, 0, 22500},
               {5, -5, 11250}, {-5, -5, 18750}, {-5, 5, 26250}, {-1, 4095, 29999}};
  for (const Case &c : cases) EXPECT_EQ(atan2_lut(c.y, c.x), c.angle) << c.y << "," << c.x;
  // Arguments far beyond the 12-bit range neither overflow nor index past the table.
  EXPECT_EQ(atan2_lut(INT32_MIN, 0), 22500);
  EXPECT_EQ(atan2_lut(INT32_MAX, INT32_MAX), 3750);
}

TEST_F(DepthCalculatorTest, TableRunsOverOneEighthOfTheTurn) {
  const auto t = depth::atan2_table();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[4095], 3750);
  // Entry 2048: atan(2048/4095) * 15000 / pi = 2214.22.
  EXPECT_EQ(t[2048], 2214);
  // Away from the axes the table agrees with the exact angle within two codes.
  for (int deg = 1; deg < 360; deg += 7) {
    const double a = deg * M_PI / 180.0;
    const int got = atan2_lut(static_cast<int>(std::lround(4000 * std::sin(a))), static_cast<int>(std::lround(4000 * std::cos(a))));
    EXPECT_LE(phase_error(got, deg * 30000.0 / 360.0), 2) << deg;
  }
}

TEST_F(DepthCalculatorTest, TwoDcsPixelAtMidScaleHasNoAmplitude) {
  use_part(2);
  calculatorInit(1);
  calculatorSetArgs2DCS(2048, 2048, 0, 0);
  EXPECT_EQ(calculatorGetAmpSine(), 0);
  hysteresisUpdateThresholds(1);
  EXPECT_EQ(calculatorGetDistAndAmpSine(), 0xFF14FF14u);
}

// One raw sample at full scale marks the pixel only while checking is on;
// for part types 4 and 5 full scale is 4095 in the upper 12 bits.
TEST_F(DepthCalculatorTest, SaturationIsTheAligned12BitFullScale) {
  struct Case {
    int part;
    uint16_t full;
  } cases[] = {{2, 4095}, {4, 0xFFF0}, {5, 0xFFF8}};
  for (const Case &c : cases) {
    use_part(c.part);
    calculatorInit(2);
    saturationEnable(0);
    calculatorSetArgs4DCS(c.full, 2048 << (c.part == 2 ? 0 : 4), 1000, 2048 << (c.part == 2 ? 0 : 4), 1, 1);
    EXPECT_NE(calculatorGetAmpSine(), 65400) << c.part;
    saturationEnable(1);
    EXPECT_EQ(calculatorGetAmpSine(), 65400) << c.part;
    EXPECT_EQ(calculatorGetDistAndAmpSine(), 0xFF78FF78u) << c.part;
    EXPECT_EQ(calculatorGetDistAndAmpPN(), 0xFF78FF78u) << c.part;
  }
  use_part(4);
  EXPECT_EQ(saturationSet1DCS(4095), 0);  // 4095 in the low bits of a 16-bit part is a dark sample
  EXPECT_EQ(saturationSet1DCS(0xFFF0), 1);
}

TEST_F(DepthCalculatorTest, AdcWindowChecksOnlyPresentSamples) {
  use_part(2);
  calculatorInit(1);
  adcOverflowEnable(1);
  calculatorSetArgs2DCS(0, 2048, 0, 0);
  EXPECT_EQ(calculatorGetAmpSine(), 65500);
  EXPECT_EQ(calculatorGetDistAndAmpSine(), 0xFFDCFFDCu);
  calculatorSetArgs2DCS(100, 2048, 0, 0);  // absent DCS2 / DCS3 never trip the window
  EXPECT_EQ(calculatorGetAmpSine(), 1948);
  EXPECT_EQ(adcOverflowCheck4DCS(1, 4094, 2000, 4095), 1);
  EXPECT_EQ(adcOverflowCheck2DCS(1, 4094), 0);
  adcOverflowEnable(0);
  EXPECT_EQ(adcOverflowCheck1DCS(0), 0);
}

TEST_F(DepthCalculatorTest, HysteresisKeepsTheVerdictBetweenThresholds) {
  hysteresisUpdateThresholds(100);
  hysteresisSetThresholds(100, 20);
  const int16_t amps[] = {90, 100, 90, 79, 90};
  const int want[] = {0, 1, 1, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(hysteresisUpdate(12, amps[i]), want[i]) << i;
  EXPECT_EQ(hysteresisUpdate(-1, 120), 1);  // indices outside the array have no state
  EXPECT_EQ(hysteresisUpdate(82656, 90), 0);
}

// The driver sets the minimum amplitude for every frame; the states survive
// that unless the value changes.
TEST_F(DepthCalculatorTest, HysteresisIsClearedOnlyWhenAThresholdChanges) {
  hysteresisSetThresholds(100, 20);
  ASSERT_EQ(hysteresisUpdate(5, 100), 1);
  hysteresisUpdateThresholds(100);
  hysteresisSetThresholds(100, 20);
  EXPECT_EQ(hysteresisIsEnabled(5), 1);
  EXPECT_EQ(hysteresisUpdate(5, 90), 1);
  hysteresisUpdateThresholds(101);
  EXPECT_EQ(hysteresisIsEnabled(5), 0);
  EXPECT_EQ(hysteresisUpdate(5, 90), 0);
  ASSERT_EQ(hysteresisUpdate(5, 101), 1);
  hysteresisSetThresholds(101, 30);
  EXPECT_EQ(hysteresisIsEnabled(5), 0);
}

TEST_F(DepthCalculatorTest, PseudoNoiseDistanceIsTheArgumentRatio) {
  use_part(2);
  calculatorInit(2);
  calculatorSetArgs4DCS(2048, 1048, 2048, 3048, 0, 0);  // arg1 2000, arg2 0
  EXPECT_EQ(calculatorGetDistAndAmpPN(), (1000u << 16) | 30000u);
  calculatorSetArgs4DCS(2048, 2048, 2048, 2048, 0, 0);
  EXPECT_EQ(calculatorGetDistAndAmpPN(), 0u);
  calculatorSetArgs4DCS(3048, 1548, 1048, 2548, 0, 0);  // |arg1| 1000, |arg2| 2000
  EXPECT_EQ(calculatorGetDistAndAmpPN(), (1500u << 16) | 10000u);
  EXPECT_EQ(calculatorGetAmpPN(), 1500);
}

}  // namespace
}  // namespace vx::test
