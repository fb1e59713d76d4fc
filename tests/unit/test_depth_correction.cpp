// DRNU correction, temperature compensation and the offset: synthetic
// calibration data of a sensor with a known per-pixel error and a known
// temperature drift, and the arithmetic at the edges.
#include <cmath>
#include <vector>

#include "chip/calculation.h"
#include "chip/calibration.h"
#include "chip/pru.h"
#include "depth_test_support.h"
#include "test_support.h"

namespace vx::test {
namespace {

constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kOffsetDrnu = 3000;
constexpr double kStepMm = 298.2;
// At 12000 kHz: range 12491 mm, one step 298.2 mm = 716.2 phase codes.
const double kStepLsb = kStepMm * 30000.0 / 12491.0;

// The sensor's systematic error at pixel j for a true phase t (from
// calibration step 0): a fixed offset and a periodic error of the phase.
double pixel_error(int j, double t) {
  const double offset = (j * 37 % 500) - 250.0;
  const double periodic = 60.0 * std::sin(2.0 * M_PI * 4.0 * t / 30000.0 + j * 0.01);
  return offset + periodic;
}

double measured_phase(int j, double t) { return kOffsetDrnu + t + pixel_error(j, t); }

// True phase from step 0 of output pixel (x, y).
double truth(int x, int y) { return 400.0 + std::fmod(x * 53.0 + y * 31.0, 19000.0); }

class DepthCorrectionTest : public DepthTest {
 protected:
  void SetUp() override {
    DepthTest::SetUp();
    use_part(2);
    ASSERT_TRUE(depth::set_calibration(*state, {12000, kOffsetDrnu, 300, kStepMm, 280}, true));
  }
  // Calibration images: each pixel's mean measured phase at each step.
  void load_curves(int set) {
    std::vector<uint16_t> images(static_cast<size_t>(30) * kW * kH);
    for (int l = 0; l < 30; ++l)
      for (int j = 0; j < kW * kH; ++j)
        images[static_cast<size_t>(l) * kW * kH + j] = static_cast<uint16_t>(std::lround(measured_phase(j, l * kStepLsb)));
    ASSERT_TRUE(depth::set_distance_images(*state, set, images, 30));
  }
  // A frame whose pixels show the measured phase of their true distance plus
  // `drift` codes, at a strong amplitude.
  std::vector<uint16_t> frame(double drift, int x0 = 4, int y0 = 6) {
    Layout l;
    l.columns = pruGetNCols();
    l.rows_per_half = pruGetNRowsPerHalf();
    return sine_frame(l, [&](int x, int y) {
      const int j = (y0 - 6 + y) * kW + (x0 - 4 + x);
      return Light{std::fmod(measured_phase(j, truth(x, y)) + drift + 30000.0, 30000.0), 2000};
    });
  }
  std::vector<uint16_t> distances(std::vector<uint16_t> f) {
    Pending p(std::move(f));
    EXPECT_NE(pruSetImage(&p.record), nullptr);
    uint16_t *out = nullptr;
    const int n = calculationDistanceSorted(&out);
    return std::vector<uint16_t>(out, out + n);
  }
  // Largest error against the true distance (from the sensor: step 0 lies at 29.5 cm).
  int worst(const std::vector<uint16_t> &d, int columns, int rows) {
    int w = 0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x) w = std::max(w, phase_error(d[x + y * columns], truth(x, y) + 708));
    return w;
  }
};

TEST_F(DepthCorrectionTest, CurvesRemoveThePixelErrors) {
  load_curves(0);
  calculationSetEnableDRNU(2);
  const std::vector<uint16_t> corrected = distances(frame(0));
  EXPECT_LE(worst(corrected, kW, kH), 8);
  calculationSetEnableDRNU(0);
  EXPECT_GT(worst(distances(frame(0)), kW, kH), 250);
}

TEST_F(DepthCorrectionTest, TemperatureTermsRemoveTheDrift) {
  load_curves(0);
  calculationSetEnableDRNU(2);
  calculationSetEnableTemperature(1);
  // 30 units warmer chip, 20 units cooler illumination than at calibration.
  chip.frame_temps = {330, 260};
  const double drift = 30 * 1.7 * 30000.0 / 12491 - 20 * 1.29 * 30000.0 / 12491;
  EXPECT_LE(worst(distances(frame(drift)), kW, kH), 8);
  calculationSetEnableTemperature(0);
  EXPECT_GT(worst(distances(frame(drift)), kW, kH), 55);
}

TEST_F(DepthCorrectionTest, TemperatureCompensationAloneRemovesTheDrift) {
  calculationSetEnableTemperature(1);
  chip.frame_temps = {310, 290};
  const long shift = std::lround(10 * 1.7 * 30000.0 / 12491) + std::lround(10 * 1.29 * 30000.0 / 12491);
  std::vector<uint16_t> img = {static_cast<uint16_t>(1000 + shift), static_cast<uint16_t>(1 + shift), 65400, 65301};
  depth::temperature_compensation(*state, img);
  EXPECT_EQ(img, (std::vector<uint16_t>{998, 0, 65400, 65301}));
  chip.frame_temps = {300, 280};
  img = {1000, 1, 2};
  calculationTemperatureCompensation(nullptr);
  depth::temperature_compensation(*state, img);
  EXPECT_EQ(img, (std::vector<uint16_t>{998, 0, 0}));
}

// Without a calibration of this camera its temperatures say nothing.
TEST_F(DepthCorrectionTest, NoTemperatureTermsWithoutACalibration) {
  ASSERT_TRUE(depth::set_calibration(*state, {0, 8364, 361, kStepMm, 341}, false));
  calculationSetEnableTemperature(1);
  chip.frame_temps = {500, 500};
  std::vector<uint16_t> img = {1000};
  depth::temperature_compensation(*state, img);
  EXPECT_EQ(img[0], 998);
}

TEST_F(DepthCorrectionTest, LookUpTableRemovesThePixelErrors) {
  // Error of each pixel at each step, against the step's nominal phase.
  for (int l = 0; l < 30; ++l) {
    std::vector<int32_t> plane(82656);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) plane[y * 328 + x] = static_cast<int32_t>(std::lround(pixel_error(y * kW + x, l * kStepLsb)));
    ASSERT_TRUE(depth::set_lut_plane(*state, l, plane));
  }
  EXPECT_EQ(calibrateGetDRNULutPixel(3, 2, 1), std::lround(pixel_error(2 * kW + 1, 3 * kStepLsb)));
  EXPECT_EQ(calibrateGetDRNULutPixel(30, 0, 0), 0);
  calculationSetEnableDRNU(1);
  calculationSetEnableTemperature(1);
  chip.chip_temp = 310;  // 10 units above calibration: 31.2 codes of drift
  // Pixels on calibration steps, where the table holds their error exactly.
  std::vector<uint16_t> img(static_cast<size_t>(kW) * kH);
  for (int j = 0; j < kW * kH; ++j) {
    const double t = (j % 28 + 1) * kStepLsb;
    img[j] = static_cast<uint16_t>(std::lround(measured_phase(j, t) + 3.12262 * 10));
  }
  uint16_t *p = img.data();
  ASSERT_EQ(calculationCorrectDRNU(&p), 0);
  for (int j = 0; j < kW * kH; ++j)
    ASSERT_NEAR(img[j], kOffsetDrnu + (j % 28 + 1) * kStepLsb, 2.0) << j;
}

// A step of 0 would divide every look-up by zero.
TEST_F(DepthCorrectionTest, CalibrationWithoutAUsableStepIsRefused) {
  EXPECT_FALSE(depth::set_calibration(*state, {12000, 3000, 300, 0.0, 280}, true));
  EXPECT_FALSE(depth::set_calibration(*state, {12000, 3000, 300, NAN, 280}, true));
  EXPECT_FALSE(depth::set_calibration(*state, {12000, 3000, 300, -5.0, 280}, true));
  EXPECT_DOUBLE_EQ(calibrateGetStepCalMM(), kStepMm);
  depth::DepthState fresh;  // nothing loaded: mode 1 must not divide
  FakeLink link;
  depth::bind(&fresh, &link);
  calculationSetEnableDRNU(1);
  std::vector<uint16_t> img(76800, 1234);
  uint16_t *p = img.data();
  calculationCorrectDRNU(&p);
  EXPECT_EQ(img[0], 1234);
  depth::bind(state.get(), &chip);
}

// The table has 30 planes; only the filled ones carry errors.
TEST_F(DepthCorrectionTest, LookUpStepIsClampedToTheLastFilledPlane) {
  for (int l = 0; l < 3; ++l) ASSERT_TRUE(depth::set_lut_plane(*state, l, std::vector<int32_t>(82656, 11 * (l + 1))));
  calculationSetEnableDRNU(1);
  const uint16_t far = static_cast<uint16_t>(kOffsetDrnu + 20 * kStepLsb);  // step 20
  std::vector<uint16_t> img(76800, far);
  img[1] = kOffsetDrnu + 10;  // step 0
  img[2] = 10;                // step 38, and 10 - 33 is negative: wraps, never a code
  uint16_t *p = img.data();
  calculationCorrectDRNU(&p);
  EXPECT_EQ(img[0], far - 33);
  EXPECT_EQ(img[1], kOffsetDrnu + 10 - 11);
  EXPECT_EQ(img[2], 29977);
}

// An external-modulation camera selects the other set: bounds and images
// must both come from it, at the calibration pixel of the window.
TEST_F(DepthCorrectionTest, CurvesComeFromTheSelectedSetAtTheWindowsPixel) {
  struct Case {
    int loaded_set, freq_mode;
    bool corrected;
  } cases[] = {{0, 0, true}, {1, 2, true}, {0, 2, false}};
  for (const Case &c : cases) {
    SetUp();
    load_curves(c.loaded_set);
    chip.cs.mod_freq_mode = c.freq_mode;
    chip.cs.roi_top_left_x = 104;
    chip.cs.roi_top_left_y = 56;
    pruSetSize(64, 20);
    calculationSetEnableDRNU(2);
    const int w = worst(distances(frame(0, 104, 56)), 64, 40);
    if (c.corrected)
      EXPECT_LE(w, 8) << c.loaded_set << "," << c.freq_mode;
    else
      EXPECT_GT(w, 200) << c.loaded_set << "," << c.freq_mode;
  }
}

TEST_F(DepthCorrectionTest, PixelsOutsideTheCalibratedAreaStayUncorrected) {
  load_curves(0);
  calculationSetEnableDRNU(2);
  chip.cs.roi_top_left_x = 0;  // window starts left of the calibrated area
  chip.cs.roi_top_left_y = 0;  // and above it
  pruSetSize(328, 126);
  std::vector<uint16_t> img(328 * 252, 5000);
  std::vector<uint16_t> out(img.size());
  ASSERT_EQ(calculationCorrectDRNU2_opt(out.data(), img.data()), 0);
  EXPECT_EQ(out[5 * 328 + 100], 5000);  // row 5 of the sensor: above the images
  EXPECT_EQ(out[100 * 328 + 3], 5000);  // column 3
  EXPECT_EQ(out[100 * 328 + 324], 5000); // column 324: right of the 320 calibrated columns
  EXPECT_NE(out[100 * 328 + 100], 5000);
  EXPECT_EQ(out[251 * 328 + 100], 5000); // row 251: below them
}

TEST_F(DepthCorrectionTest, NoDrnuWhileTheFrequencyDiffersFromTheCalibrations) {
  load_curves(0);
  calculationSetEnableDRNU(2);
  const int offset = calibrationGetOffsetPhase();
  chip.cs.modulation_khz = 20000;
  const std::vector<uint16_t> f = frame(0);
  ScratchDir dir;
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_WRN, "depth.log"));
  distances(f);
  const std::vector<uint16_t> d = distances(f);
  vx_log_disable();
  const std::string log = read_file(dir.path() / "depth.log");
  const std::string line = "20000 kHz differs from the calibration's 12000 kHz";
  ASSERT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);  // once, not per frame
  // The raw phase plus the offset phase: no curve applied, no code produced.
  Pending p(f);
  pruSetImage(&p.record);
  uint16_t *raw = nullptr;
  calcDefPiDelayGetDataSorted(0, &raw);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(d[i], depth::wrap_phase(raw[i] + offset)) << i;
  chip.cs.modulation_khz = 12000;
  EXPECT_LE(worst(distances(frame(0)), kW, kH), 8);
}

TEST_F(DepthCorrectionTest, CurveEdgesAndInterpolation) {
  calibrateSetWidth(4);
  calibrateSetHeight(1);
  std::vector<uint16_t> images(40);
  for (int l = 0; l < 10; ++l) images[l * 4] = static_cast<uint16_t>(80 + 20 * l);  // 140 at step 3, 160 at 4
  ASSERT_TRUE(depth::set_distance_images(*state, 0, images, 10));
  EXPECT_EQ(calibrateGetNumDistances(), 10);
  EXPECT_EQ(calibrateGetDistImagePixel(12), 140);
  // One step of 20 phase codes.
  ASSERT_TRUE(depth::set_calibration(*state, {12000, kOffsetDrnu, 300, 20.0 * 12491 / 30000.0, 280}, true));
  pruSetSize(4, 1);
  std::vector<uint16_t> img = {150, 0, 0, 0, 80, 0, 0, 0, 260, 0, 0, 0};
  std::vector<uint16_t> out(img.size());
  ASSERT_EQ(depth::ranges(*state, 12000).range_mm, 12491u);
  depth::correct_drnu_images(*state, out, std::span<const uint16_t>(img).first(4), 1, 4);
  depth::correct_drnu_images(*state, std::span<uint16_t>(out).subspan(4, 4), std::span<const uint16_t>(img).subspan(4, 4), 1, 4);
  depth::correct_drnu_images(*state, std::span<uint16_t>(out).subspan(8, 4), std::span<const uint16_t>(img).subspan(8, 4), 1, 4);
  EXPECT_EQ(out[0], 70);
  EXPECT_EQ(out[4], 65300);  // at the pixel's minimum
  EXPECT_EQ(out[8], 65500);  // at its maximum
  EXPECT_EQ(calculationInterpolate(5, 0, 10, 10, 2), 11);
  EXPECT_EQ(calculationInterpolate(5, 3, 10.5, 3, 2), 11);
}

TEST_F(DepthCorrectionTest, RangesAndOffsetsAtTheModulationFrequency) {
  const depth::Ranges r = depth::ranges(*state, 12000);
  EXPECT_EQ(r.range_mm, 12491u);
  EXPECT_EQ(r.range_cm, 1249u);
  EXPECT_EQ(depth::ranges(*state, 1500).range_mm, 99930u);  // beyond 16 bits
  EXPECT_EQ(depth::ranges(*state, 0).range_mm, 0u);
  EXPECT_EQ(calibrationSetOffset(10, 0x20), 240);
  calibrationSetDefaultOffsetPhase(240);
  EXPECT_EQ(calibrationGetOffset(0x20), 9);  // 240 phase codes are 9.99 cm
  // Switching DRNU on: the offset takes step 0 (29.5 cm, 708.57 codes) back to the sensor.
  chip.writes.clear();
  EXPECT_EQ(calculationSetEnableDRNU(2), static_cast<int>(885000.0 / 1249 - kOffsetDrnu));
  EXPECT_EQ(chip.writes, (std::vector<std::pair<int, int>>{{113, 0}, {114, 0}, {115, 0}, {174, 4}}));
  chip.writes.clear();
  calculationSetEnableDRNU_simulate(0);
  calculationSetEnableTemperature_simulate(1);
  EXPECT_TRUE(chip.writes.empty());
  calculationSetEnableTemperature(1);
  EXPECT_EQ(chip.writes.back(), (std::pair<int, int>{174, 1}));
}

TEST_F(DepthCorrectionTest, OffsetWrapsIntoThePeriodAndSkipsCodes) {
  struct Case {
    int offset;
    uint16_t in, out;
  } cases[] = {{-200, 100, 29900}, {-60100, 100, 0}, {45000, 29999, 14999}, {-30001, 0, 29999},
               {5, 65300, 65300},  {5, 65301, 65301}, {5, 65535, 65535}};
  for (const Case &c : cases) {
    calibrationSetOffsetPhase(c.offset);
    std::vector<uint16_t> img(76800, c.in);
    ASSERT_EQ(calculationAddOffset(img.data()), 0);
    EXPECT_EQ(img[0], c.out) << c.offset << " + " << c.in;
  }
  // DRNU mode 2 with the default offset adds the start offset.
  load_curves(0);
  calculationSetEnableDRNU(2);
  std::vector<uint16_t> img(76800, 29500);
  calculationAddOffset(img.data());
  EXPECT_EQ(img[0], 208);
  calibrationEnableDefaultOffset(0);
  calibrationSetOffsetPhase(-3000);
  img.assign(76800, 100);
  calculationAddOffset(img.data());
  EXPECT_EQ(img[0], 100);  // the offset phase plus the offset DRNU
}

}  // namespace
}  // namespace vx::test
