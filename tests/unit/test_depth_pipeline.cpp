// The pipelines against frames synthesised from the phase measurement: every
// variant on its own readout layout, the phase codes within the quantisation
// of the samples, the invalid codes where they must be.
#include <string>
#include <vector>

#include "chip/calculation.h"
#include "chip/calculator.h"
#include "chip/pru.h"
#include "depth_test_support.h"

namespace vx::test {
namespace {

class DepthPipelineTest : public DepthTest {
 protected:
  // Switches, DCS count and window as the chip control sets them for a layout.
  Layout configure(int part, int dcs, bool mgx, bool pn) {
    use_part(part);
    Layout l;
    l.columns = pruGetNCols();
    l.rows_per_half = pruGetNRowsPerHalf();
    l.halves = pruGetNumberOfHalves();
    l.dcs = dcs;
    l.mgx = mgx;
    l.upper_aligned = depth::upper_aligned_part(part);
    calculationEnablePiDelay(dcs == 4 ? 1 : 0);
    calculationEnableDualMGX(mgx ? 1 : 0);
    calculationEnablePN(pn ? 1 : 0);
    pruSetDCS(mgx ? dcs / 2 : dcs);
    return l;
  }
  // Distance and amplitude of `frame` through the distance pipeline.
  std::vector<uint16_t> decode(std::vector<uint16_t> frame, int expect_count) {
    Pending p(std::move(frame));
    EXPECT_NE(pruSetImage(&p.record), nullptr);
    uint16_t *out = nullptr;
    const int n = calculationDistanceAndAmplitudeSorted(&out);
    EXPECT_EQ(n, expect_count);
    return std::vector<uint16_t>(out, out + n);
  }
};

// Codes on and around the quadrant and octant boundaries of the table fold.
const double kCodes[] = {0,     1,     3749,  3750,  3751,  7499,  7500,  7501,  11250,
                         14999, 15000, 15001, 18750, 22499, 22500, 22501, 26250, 29999};

TEST_F(DepthPipelineTest, SinePhaseCodesWithinTheSampleQuantisation) {
  const double amplitudes[] = {50, 200, 1000, 2000};
  for (int part : {2, 4}) {
    for (int dcs : {4, 2}) {
      for (double a : amplitudes) {
        const Layout l = configure(part, dcs, false, false);
        const int n = static_cast<int>(std::size(kCodes));
        const auto light = [&](int x, int y) { return Light{kCodes[(x + y * l.columns) % n], a}; };
        const std::vector<uint16_t> out = decode(sine_frame(l, light), 2 * l.out_pixels());
        const std::string what = "part " + std::to_string(part) + ", " + std::to_string(dcs) + " DCS, A " +
                                 std::to_string(static_cast<int>(a));
        for (int i = 0; i < n; ++i) {
          const int x = i % l.columns;
          const int y = i / l.columns;
          const int at = x + y * l.columns;
          EXPECT_LE(phase_error(out[at], kCodes[i]), phase_tolerance(a)) << what << ", code " << kCodes[i];
          EXPECT_NEAR(out[l.out_pixels() + at], a, 2.0) << what << ", code " << kCodes[i];
        }
      }
    }
  }
}

TEST_F(DepthPipelineTest, InvalidCodesMarkOnlyTheirPixels) {
  for (int part : {2, 4}) {
    for (int dcs : {4, 2}) {
      const Layout l = configure(part, dcs, false, false);
      saturationEnable(1);
      adcOverflowEnable(1);
      hysteresisUpdateThresholds(100);
      const auto light = [&](int x, int) { return Light{7000.0 + x, x == 3 ? 60.0 : 800.0}; };
      std::vector<uint16_t> f = sine_frame(l, light);
      f[l.index(dcs - 1, 1, 2)] = l.upper_aligned ? 0xFFF0 : 4095;  // full scale
      f[l.index(0, 2, 2)] = 0;                                       // below the ADC window
      const std::vector<uint16_t> out = decode(f, 2 * l.out_pixels());
      const int row = 2 * l.columns;
      const std::string what = "part " + std::to_string(part) + ", " + std::to_string(dcs) + " DCS";
      EXPECT_EQ(out[row + 1], 65400) << what;
      EXPECT_EQ(out[l.out_pixels() + row + 1], 65400) << what;
      EXPECT_EQ(out[row + 2], 65500) << what;
      EXPECT_EQ(out[l.out_pixels() + row + 2], 65500) << what;
      EXPECT_EQ(out[row + 3], 65300) << what;  // amplitude 60 below the minimum of 100
      EXPECT_EQ(out[3], 65300) << what;
      for (int x : {0, 4, 5}) EXPECT_LE(phase_error(out[row + x], 7000.0 + x), phase_tolerance(800)) << what << x;
      // The amplitude pipeline has no minimum: the weak pixel keeps its amplitude.
      Pending p(sine_frame(l, light));
      pruSetImage(&p.record);
      uint16_t *amp = nullptr;
      ASSERT_EQ(calculationAmplitudeSorted(&amp), l.out_pixels());
      EXPECT_NEAR(amp[3], 60, 2) << what;
    }
  }
}

// Each variant reads its own readout layout: a pixel decoded from the wrong
// place in the frame would carry another pixel's phase.
TEST_F(DepthPipelineTest, EveryVariantOnItsOwnLayout) {
  struct Case {
    int part, dcs;
    bool mgx, pn;
  } cases[] = {{2, 2, false, false}, {2, 4, false, false}, {2, 2, true, false}, {2, 4, true, false},
               {2, 2, false, true},  {2, 4, false, true},  {2, 2, true, true},  {2, 4, true, true},
               {4, 4, false, false}, {4, 4, true, false},  {4, 2, true, true}};
  for (const Case &c : cases) {
    const Layout l = configure(c.part, c.dcs, c.mgx, c.pn);
    const std::string what = "part " + std::to_string(c.part) + ", " + std::to_string(c.dcs) + " DCS" +
                             (c.mgx ? ", MGX" : "") + (c.pn ? ", PN" : "");
    // A phase unique to every pixel of the output image.
    const auto light = [&](int x, int y) { return Light{std::fmod(x * 89.0 + y * 1213.0, 30000.0), 1500.0}; };
    const std::vector<uint16_t> f = c.pn ? pn_frame(l, light) : sine_frame(l, light);
    ASSERT_EQ(static_cast<int>(f.size()), pruGetNCols() * pruGetNRowsPerHalf() * pruGetNumberOfHalves() * pruGetNDCS());
    const std::vector<uint16_t> out = decode(f, 2 * l.out_pixels());
    int worst = 0;
    for (int y = 0; y < l.out_rows(); ++y)
      for (int x = 0; x < l.columns; ++x) {
        const int at = x + y * l.columns;
        worst = std::max(worst, phase_error(out[at], light(x, y).code));
        ASSERT_NEAR(out[l.out_pixels() + at], 1500, 3) << what << " at " << x << "," << y;
      }
    // Pseudo-noise codes come from a ratio of two rounded arguments.
    EXPECT_LE(worst, c.pn ? 12 : phase_tolerance(1500)) << what;
  }
}

TEST_F(DepthPipelineTest, PseudoNoiseCoversTheWholePeriod) {
  const Layout l = configure(2, 4, false, true);
  const double codes[] = {0, 20, 7500, 15000, 29980, 30000};
  const auto light = [&](int x, int) { return Light{codes[x % 6], 1500}; };
  const std::vector<uint16_t> frame = pn_frame(l, light);
  Pending p(frame);
  pruSetImage(&p.record);
  uint16_t *raw = nullptr;
  ASSERT_EQ(calcPNDefPiDelayGetDataSorted(0, &raw), l.out_pixels());
  for (int x = 0; x < 6; ++x) EXPECT_EQ(raw[x], codes[x]) << x;
  // The offset stage takes every distance into 0 .. 29999: 30000 is 0.
  const std::vector<uint16_t> out = decode(frame, 2 * l.out_pixels());
  EXPECT_EQ(out[5], 0);
}

TEST_F(DepthPipelineTest, CountsAndAmplitudeOffsetPerKind) {
  const Layout l = configure(2, 2, false, false);
  Pending p(sine_frame(l, [](int, int) { return Light{100, 500}; }));
  pruSetImage(&p.record);
  uint16_t *out = nullptr;
  EXPECT_EQ(calcDefNoPiDelayGetDataSorted(2, &out), 153600);
  EXPECT_NEAR(out[76800], 500, 2);
  EXPECT_EQ(calcDefNoPiDelayGetDataSorted(0, &out), 76800);  // no pending image: a zero frame
  EXPECT_EQ(out[0], 15000 + 3750);                            // 2048 - 0 in both arguments
  const Layout m = configure(2, 4, true, false);
  Pending q(sine_frame(m, [](int, int) { return Light{100, 500}; }));
  pruSetImage(&q.record);
  EXPECT_EQ(calcMGXPiDelayGetDataSorted(1, &out), 38400);
}

// A DCS count that does not match the variant must not read or write past
// the frame or the result: two DCS images run through the four-DCS variant.
TEST_F(DepthPipelineTest, MismatchedDcsCountStaysInsideTheBuffers) {
  configure(2, 4, false, false);
  pruSetDCS(2);
  for (int v = 0; v < 8; ++v) {
    Pending p(std::vector<uint16_t>(153600, 2048));
    ASSERT_NE(pruSetImage(&p.record), nullptr);
    uint16_t *out = nullptr;
    const int n = depth::run_variant(*state, static_cast<depth::Variant>(v), depth::Kind::both,
                                     depth::pru_get_image(*state), &out);
    EXPECT_GT(n, 0) << v;
  }
  pruSetDCS(4);
  calculationEnablePiDelay(0);
  Pending p(std::vector<uint16_t>(307200, 2048));
  ASSERT_NE(pruSetImage(&p.record), nullptr);
  uint16_t *out = nullptr;
  ASSERT_EQ(calculationDistanceAndAmplitudeSorted(&out), 307200);
  EXPECT_EQ(out[76800], 65300);  // beyond the window's pixels
}

TEST_F(DepthPipelineTest, AddArgFilterDropsImplausiblePixels) {
  const Layout l = configure(2, 4, false, false);
  chip.cs.add_arg_enabled = true;
  chip.cs.add_arg_threshold = 50;
  std::vector<uint16_t> f(static_cast<size_t>(l.frame_samples()), 2048);
  // Pixel (5,0): DCS0 + DCS2 = 4096 exactly, DCS1 + DCS3 = 4146 (off by the threshold).
  f[l.index(0, 5, 0)] = 3000;
  f[l.index(2, 5, 0)] = 1096;
  f[l.index(1, 5, 0)] = 2098;
  f[l.index(3, 5, 0)] = 2048;
  // Pixel (6,0): the same signal within the threshold.
  f[l.index(0, 6, 0)] = 3000;
  f[l.index(2, 6, 0)] = 1096;
  f[l.index(1, 6, 0)] = 2097;
  f[l.index(3, 6, 0)] = 2048;
  const std::vector<uint16_t> out = decode(f, 2 * l.out_pixels());
  EXPECT_EQ(out[l.out_pixels() + 5], 0);
  EXPECT_GT(out[l.out_pixels() + 6], 900);
}

TEST_F(DepthPipelineTest, GrayscaleSortingPlacesEverySample) {
  for (int part : {2, 4}) {
    use_part(part);
    pruSetDCS(1);
    saturationEnable(1);
    Layout l;
    l.columns = pruGetNCols();
    l.rows_per_half = pruGetNRowsPerHalf();
    l.halves = pruGetNumberOfHalves();
    l.dcs = 1;
    l.upper_aligned = depth::upper_aligned_part(part);
    std::vector<uint16_t> f(static_cast<size_t>(l.frame_samples()));
    for (int y = 0; y < l.out_rows(); ++y)
      for (int x = 0; x < l.columns; ++x) f[l.index(0, x, y)] = to_sample((x * 7 + y * 13) % 4000 + 10, l.upper_aligned);
    f[l.index(0, 3, 4)] = to_sample(4095, l.upper_aligned);
    Pending p(f);
    pruSetImage(&p.record);
    uint16_t *out = nullptr;
    ASSERT_EQ(calcBWSorted(&out), l.out_pixels());
    for (int y = 0; y < l.out_rows(); ++y)
      for (int x = 0; x < l.columns; ++x) {
        const int want = x == 3 && y == 4 ? 65400 : (x * 7 + y * 13) % 4000 + 10;
        ASSERT_EQ(out[x + y * l.columns], want) << part << " at " << x << "," << y;
      }
  }
}

TEST_F(DepthPipelineTest, FlimGrayscaleSplitsTheSignedHalves) {
  use_part(2);
  chip.cs.current_mode = 2;
  pruSetSize(4, 1);
  pruSetDCS(2);
  std::vector<uint16_t> f(16, 2048);
  f[0] = 3000;
  f[1] = 1000;
  f[8] = 2048;
  f[9] = 0;
  f[10] = 3000;
  Pending p(f);
  pruSetImage(&p.record);
  uint16_t *out = nullptr;
  ASSERT_EQ(calculationBW(&out), 16);
  EXPECT_EQ(out, p.samples.data());  // in place
  EXPECT_EQ(out[0], 952);
  EXPECT_EQ(out[1], 0);  // bit 11 clear
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(out[9], 2048);
  EXPECT_EQ(out[10], 0);
}

TEST_F(DepthPipelineTest, RunningVariance) {
  EXPECT_EQ(calculationVariance(0.0, 0, 9), 0.0);
  EXPECT_EQ(calculationVariance(1.0, 1, 9), 0.0);
  EXPECT_EQ(calculationVariance(3.0, 2, 9), 2.0);
  EXPECT_EQ(calculationVariance(5.0, 3, 9), 4.0);
  EXPECT_EQ(calculationVariance(1.0, 2, 82656), 0.0);
}

}  // namespace
}  // namespace vx::test
