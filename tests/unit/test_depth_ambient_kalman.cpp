// Ambient-light correction and the Kalman filters: the arithmetic of single
// samples and pixels, and their effect on frames of the sensor model.
#include <cmath>
#include <numeric>
#include <vector>

#include "chip/calculation.h"
#include "chip/pru.h"
#include "depth_model_support.h"
#include "depth_test_support.h"

namespace vx::test {
namespace {

class AmbientTest : public DepthTest {};

TEST_F(AmbientTest, SampleLosesItsAmbientPartAndSaturates) {
  struct Case {
    int part;
    double factor;
    uint16_t dcs, gray, want;
  } cases[] = {
      {2, 250.0, 3000, 2548, 2998},  // round(500 / 250) = 2
      {2, 250.0, 3000, 1548, 3002},  // below 2048 raises the sample
      {2, 250.0, 3000, 2048, 3000},
      {2, 1.0, 100, 4095, 0},        // would underflow: saturates at 0
      {2, 1.0, 4000, 0, 4095},       // would pass the 12-bit range: saturates
      {4, 250.0, 48000, 2548 * 16, 47968},
      {4, 1.0, 16, 4095 * 16, 0},
  };
  for (const Case &c : cases) {
    use_part(c.part);
    ASSERT_EQ(calculationSetAmbientLightFactor(c.factor), 0);
    EXPECT_EQ(calculationAmbientDCSCorrectionPixel(c.dcs, c.gray), c.want) << c.dcs << " " << c.gray;
  }
}

TEST_F(AmbientTest, FactorNotAboveZeroIsRefusedAndKept) {
  EXPECT_EQ(calculationGetAmbientLightFactor(), 250.0);
  for (double bad : {0.0, -3.0, double(NAN), double(INFINITY)}) {
    EXPECT_EQ(calculationSetAmbientLightFactor(bad), -1);
    EXPECT_EQ(calculationSetAmbientLightFactorOrg(bad), -1);
  }
  EXPECT_EQ(calculationGetAmbientLightFactor(), 250.0);
  EXPECT_EQ(calculationGetAmbientLightFactorOrg(), 250.0);
  EXPECT_EQ(calculationAmbientDCSCorrectionPixel(3000, 2548), 2998);
}

// The model's DCS samples carry the background B alike; a frame of a black
// scene (reflectivity 0) is background alone and serves as the gray image.
// The DCS pipeline with factor 1 then gives the images of the same scene
// without ambient light, within the noise.
TEST_F(AmbientTest, DcsPipelineRemovesTheModelsAmbientLight) {
  const std::string base = "chip=E1,syserr=off,noise=1,scene=wall:1.2,";
  auto lit = model_frames(base + "ambient=3000", 1);
  auto black = model_frames(base + "ambient=3000,refl=0", 1);
  auto dark = model_frames(base + "ambient=0", 1);
  ASSERT_FALSE(lit.empty() || black.empty() || dark.empty());
  const int n = 320 * 240;
  // The background, stated: well above the noise (sigma about 1 + a few steps).
  const double background = std::accumulate(black[0].begin(), black[0].begin() + n, 0.0) / n - 2048.0;
  ASSERT_GT(background, 100.0);

  use_part(2);
  chip.gray.assign(black[0].begin(), black[0].begin() + n);
  ASSERT_EQ(calculationSetAmbientLightFactor(1.0), 0);

  auto sorted = [&](const std::vector<uint16_t> &frame, bool ambient) {
    calculationSetEnableAmbientLight(ambient ? 1 : 0);
    Pending p(frame);
    EXPECT_NE(pruSetImage(&p.record), nullptr);
    uint16_t *out = nullptr;
    EXPECT_EQ(calculationDCSSorted(&out), 4 * n);
    return std::vector<uint16_t>(out, out + 2 * n);
  };
  const std::vector<uint16_t> want = sorted(dark[0], false);
  const std::vector<uint16_t> raw = sorted(lit[0], false);
  const std::vector<uint16_t> got = sorted(lit[0], true);
  double before = 0.0, after = 0.0;
  for (int i = 0; i < 2 * n; ++i) {
    before += std::abs(raw[i] - want[i]);
    after += std::abs(got[i] - want[i]);
  }
  before /= 2 * n;
  after /= 2 * n;
  EXPECT_GT(before, 0.8 * background);
  // Noise of three frames, each sigma below 4 here: well under 10 steps.
  EXPECT_LT(after, 10.0) << "background " << background << ", before " << before;
}

TEST_F(AmbientTest, DcsPipelineLeavesCodesAlone) {
  use_part(2);
  state->check.adc_enabled = true;
  Layout l;
  auto frame = sine_frame(l, [](int, int) { return Light{5000.0, 500.0}; });
  frame[l.index(0, 3, 4)] = 4095;  // outside the ADC window
  calculationSetEnableAmbientLight(1);
  calculationSetAmbientLightFactor(1.0);  // gray 0: every sample would rise by 2048
  Pending p(frame);
  ASSERT_NE(pruSetImage(&p.record), nullptr);
  uint16_t *out = nullptr;
  ASSERT_GT(calculationDCSSorted(&out), 0);
  EXPECT_EQ(out[4 * 320 + 3], depth::kAdcOverflow);
  EXPECT_EQ(out[0], 4095);
}

// Two-DCS distances: the background shifts both samples and with them the
// phase; the per-pixel correction with the background as gray restores it.
TEST_F(AmbientTest, TwoDcsDistancesRecoverWithTheCorrection) {
  use_part(2);
  calculationEnablePiDelay(0);
  pruSetDCS(2);
  Layout l;
  l.dcs = 2;
  const int n = l.out_pixels();
  auto frame = sine_frame(l, [](int x, int) { return Light{2000.0 + 50.0 * x, 600.0}; });
  for (uint16_t &v : frame) v = static_cast<uint16_t>(v + 200);
  chip.gray.assign(static_cast<size_t>(n), 2048 + 200);
  calculationSetAmbientLightFactor(1.0);
  for (int on : {0, 1}) {
    calculationSetEnableAmbientLight(on);
    Pending p(frame);
    ASSERT_NE(pruSetImage(&p.record), nullptr);
    uint16_t *out = nullptr;
    ASSERT_EQ(calculationDistanceSorted(&out), n);
    int worst = 0;
    for (int x = 0; x < 320; ++x) worst = std::max(worst, phase_error(out[100 * 320 + x], 2000.0 + 50.0 * x));
    if (on)
      EXPECT_LE(worst, phase_tolerance(600.0));
    else
      EXPECT_GT(worst, 500);
  }
}

class KalmanTest : public DepthTest {
 protected:
  // Runs the filter over one pixel's sequence and returns the outputs.
  std::vector<int> run(const std::vector<int> &in, int pixel = 7) {
    std::vector<uint16_t> image(320 * 240, 1000);
    std::vector<int> out;
    for (int v : in) {
      image[pixel] = static_cast<uint16_t>(v);
      uint16_t *p = image.data();
      EXPECT_EQ(calculationFalmanFiltering(&p), 0);
      out.push_back(image[pixel]);
    }
    return out;
  }
};

TEST_F(KalmanTest, SinglePixelSteps) {
  calculationInitKalman();
  calculationEnableKalman(1);
  // Mode 1: 1000 settles, then 1100 gives 1010; 2000 after 1000 is a jump.
  EXPECT_EQ(run({1000, 1100}), (std::vector<int>{1000, 1010}));
  EXPECT_EQ(run({2000}).back(), 2000);
  // Mode 3's first frame and mode 2's first frame return the input.
  calculationEnableKalman(3);
  EXPECT_EQ(run({1234}, 11).back(), 1234);
  calculationEnableKalman(2);
  EXPECT_EQ(run({4321}, 12).back(), 4321);
  // Codes pass untouched.
  EXPECT_EQ(run({65400}, 12).back(), 65400);
}

TEST_F(KalmanTest, QMustBePositive) {
  EXPECT_EQ(calculationSetKalmanQ(0.0), -1);
  EXPECT_EQ(calculationSetKalmanQ(-1.0), -1);
  EXPECT_EQ(calculationSetKalmanQ(NAN), -1);
  EXPECT_EQ(calculationSetKalmanQ(0.5), 0);
  EXPECT_EQ(calculationKalmanFilter(100, 3, 0.0, 0.0), 100.0);
  // A constant pixel in mode 2: zero variance, and no NaN turned into a value.
  calculationInitKalman();
  calculationEnableKalman(2);
  for (int v : run(std::vector<int>(20, 777))) EXPECT_EQ(v, 777);
}

TEST_F(KalmanTest, WrapRestartsThePixelInsteadOfAveraging) {
  calculationInitKalman();
  calculationEnableKalman(1);
  calculationSetKalmanNumCheck(3);  // jumps held back for three frames
  const std::vector<int> in = {29990, 29995, 29990, 5, 10, 29992, 3};
  const std::vector<int> out = run(in);
  for (size_t i = 0; i < in.size(); ++i) {
    const int e = std::abs(out[i] - in[i]);
    EXPECT_LE(std::min(e, 30000 - e), 10) << i;
  }
}

TEST_F(KalmanTest, StepIsFollowed) {
  calculationInitKalman();
  calculationEnableKalman(1);
  // A step of 300 (below the jump threshold): within 10 % after 22 frames,
  // (1 - 0.1)^22 = 0.098.
  std::vector<int> in(5, 5000);
  in.insert(in.end(), 22, 5300);
  EXPECT_NEAR(run(in).back(), 5300, 30);
  // A step above it is taken at once.
  EXPECT_EQ(run({9000}).back(), 9000);
}

// A still wall of the model, noisy: the smoother's steady state keeps the
// fraction K / (2 - K) of the variance (std ratio 0.229 at K = 0.1); the
// Kalman filter converges to a smoother with the gain of its steady state.
TEST_F(KalmanTest, StaticModelSceneLosesTemporalNoise) {
  const int frames = 120;
  auto raw = model_frames("chip=E1,syserr=off,noise=1,scene=wall:1.0,refl=1", frames);
  ASSERT_EQ(static_cast<int>(raw.size()), frames);
  use_part(2);
  const int n = 320 * 240;
  const int settle = 40;
  auto temporal_std = [&](int mode) {
    calculationInitKalman();
    calculationEnableKalman(mode);
    std::vector<double> sum(n, 0.0), squares(n, 0.0);
    std::vector<uint8_t> valid(n, 1);
    for (int f = 0; f < frames; ++f) {
      Pending p(raw[static_cast<size_t>(f)]);
      EXPECT_NE(pruSetImage(&p.record), nullptr);
      uint16_t *out = nullptr;
      EXPECT_EQ(calculationDistanceSorted(&out), n);
      if (f < settle) continue;
      for (int i = 0; i < n; i += 7) {
        if (out[i] >= 30000) valid[i] = 0;
        sum[i] += out[i];
        squares[i] += static_cast<double>(out[i]) * out[i];
      }
    }
    const int m = frames - settle;
    double var = 0.0;
    int count = 0;
    for (int i = 0; i < n; i += 7) {
      if (valid[i] == 0) continue;
      var += (squares[i] - sum[i] * sum[i] / m) / (m - 1);
      ++count;
    }
    EXPECT_GT(count, n / 20);
    return std::sqrt(var / count);
  };
  const double raw_std = temporal_std(0);
  ASSERT_GT(raw_std, 3.0);   // noise stated: several codes per frame
  ASSERT_LT(raw_std, 80.0) << "far below the jump thresholds";
  const double k = 0.1;
  EXPECT_NEAR(temporal_std(1) / raw_std, std::sqrt(k / (2 - k)), 0.06);
  // Steady state of P' = P + Q, P = P' R / (R + P') with R the variance.
  const double r = raw_std * raw_std, q = 2.0;
  double pp = 1.0;
  for (int i = 0; i < 1000; ++i) pp = (pp + q) * r / (r + pp + q);
  const double gain = (pp + q) / (r + pp + q);
  EXPECT_NEAR(temporal_std(2) / raw_std, std::sqrt(gain / (2 - gain)), 0.08);
}

}  // namespace
}  // namespace vx::test
