// The DRNU calibration: its arithmetic on a bare depth state, and the whole
// procedure on a virtual camera looking at the calibration box, checked
// against the factory calibration the camera model computes for itself.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "chip/calibration.h"
#include "chip/calculation.h"
#include "chip/pru.h"
#include "chip_test_support.h"
#include "depth/depth.h"
#include "vcam/factory_calibration.h"

namespace vx::test {
namespace {

namespace d = vx::depth;

// ---- arithmetic ----

// A state with a small calibration image, at the default 12000 kHz.
struct SmallState {
  d::DepthState s;
  explicit SmallState(int width = 4, int height = 2, int steps = 30) {
    s.cal.width = width;
    s.cal.height = height;
    s.cal.num_distances = steps;
  }
  // Image l of set 0: every pixel at offset + l x lsb + its own error.
  void linear_images(double offset, double lsb, int steps) {
    const size_t n = d::calibration_pixels(s);
    auto &img = s.cal.images[0];
    img.assign(static_cast<size_t>(d::kMaxDistances) * d::kArrayPixels, 0);
    for (int l = 0; l < steps; ++l)
      for (size_t j = 0; j < n; ++j)
        img[l * n + j] = static_cast<uint16_t>(std::lround(offset + l * lsb + static_cast<double>(j % 3)));
  }
  double lsb_of(double mm) const { return mm * 30000 / d::ranges(s, 12000).range_mm; }
};

TEST(DrnuArithmetic, CasesOfTheProcedure) {
  EXPECT_DOUBLE_EQ(d::delay_calibration(0xFF), 1.8);
  EXPECT_NEAR(d::delay_calibration(138), 1.83, 1e-12);
  SmallState st;
  EXPECT_NEAR(d::step_millimetres(st.s, 1.8, 270, 12000), 270.0, 1e-9);
  // A temperature term of 0.000395 ns per tenth above 270.
  EXPECT_NEAR(d::step_millimetres(st.s, 1.8, 370, 12000), 150 * (1.8 + 0.0395), 1e-9);
  EXPECT_EQ(d::step_millimetres(st.s, 1.8, 270, 0), 0.0);
  st.s.cal.params.step_mm = 298.2;
  EXPECT_EQ(d::error_curve_end_index(st.s), 50);
  // No step: no division, no index.
  st.s.cal.params.step_mm = 0.0;
  EXPECT_EQ(d::error_curve_end_index(st.s), 0);
}

TEST(DrnuArithmetic, PhaseThatWrapsBetweenStepsIsUnwrapped) {
  SmallState st(1, 1);
  d::StepSums three;
  ASSERT_TRUE(d::add_step_image(st.s, three, 3, std::vector<uint16_t>{29900}));
  ASSERT_TRUE(d::finish_step(st.s, three, 3, {}));
  d::StepSums four;
  ASSERT_TRUE(d::add_step_image(st.s, four, 4, std::vector<uint16_t>{200}));
  EXPECT_EQ(four.pixels[0], 30200);
  ASSERT_TRUE(d::finish_step(st.s, four, 4, {}));
  EXPECT_EQ(st.s.cal.images[0][4], 30200);
  // A smaller image than the calibration image is refused, as is a step
  // without frames.
  SmallState two(2, 1);
  d::StepSums sums;
  EXPECT_FALSE(d::add_step_image(two.s, sums, 0, std::vector<uint16_t>{1}));
  EXPECT_FALSE(d::finish_step(two.s, d::StepSums{}, 0, {}));
}

TEST(DrnuArithmetic, StepMeansBuildTheTablePlane) {
  SmallState st(2, 1);
  d::StepSums sums;
  for (uint16_t v : {1000, 1002}) ASSERT_TRUE(d::add_step_image(st.s, sums, 0, std::vector<uint16_t>{v, 2001}));
  sums.chip = 2 * 270;
  ASSERT_TRUE(d::finish_step(st.s, sums, 0, {}));
  // Offset DRNU: the mean of the step-0 means (1001 and 2001).
  EXPECT_EQ(st.s.cal.params.offset_drnu, 1501);
  EXPECT_EQ(st.s.cal.step_temp[0], 270);
  EXPECT_EQ(calibrateGetDRNULutPixel(0, 0, 0), 0);  // the bare state is not the current one
  EXPECT_EQ(st.s.cal.lut[0], -500);
  EXPECT_EQ(st.s.cal.lut[1], 500);
}

TEST(DrnuArithmetic, SearchFindsTheStepAndLeavesTheTableBuiltAtIt) {
  SmallState st;
  st.linear_images(900, st.lsb_of(301.3), 30);
  const int best = d::search_best_step(st.s, 0);
  EXPECT_NEAR(best, 3013, 1);
  // The table is the one of the best step, not of the last candidate.
  const double lsb = static_cast<float>(best) * 30000.0f / 10.0f / static_cast<float>(d::ranges(st.s, 12000).range_mm);
  const size_t n = d::calibration_pixels(st.s);
  for (int l : {1, 29})
    for (size_t j = 0; j < n; ++j) {
      const int expected = static_cast<int>(std::lround(static_cast<float>(st.s.cal.images[0][l * n + j] -
                                                                         st.s.cal.params.offset_drnu) -
                                                      static_cast<float>(l) * static_cast<float>(lsb)));
      EXPECT_EQ(st.s.cal.lut[static_cast<size_t>(l) * d::kArrayPixels + (j / 4) * d::kMaxColumns + j % 4], expected);
    }
}

TEST(DrnuArithmetic, StepAtAnEndOfTheRangeIsNotTaken) {
  for (double mm : {250.0, 360.0}) {
    SCOPED_TRACE(mm);
    SmallState st;
    st.s.cal.params.step_mm = 300.0;
    st.linear_images(900, st.lsb_of(mm), 30);
    EXPECT_EQ(d::search_best_step(st.s, 0), 0);
    // The table stays at the step in force.
    const double lsb = st.lsb_of(300.0);
    const int expected = static_cast<int>(std::llround(st.s.cal.images[0][29 * 8] - st.s.cal.params.offset_drnu - 29 * lsb));
    EXPECT_EQ(st.s.cal.lut[29 * static_cast<size_t>(d::kArrayPixels)], expected);
  }
}

TEST(DrnuArithmetic, RegressionNeedsTwoStepsAndRemovesItsLine) {
  SmallState st(2, 1);
  st.s.cal.lut.assign(static_cast<size_t>(d::kMaxDistances) * d::kArrayPixels, 0);
  st.s.cal.lut_steps = 1;
  double m = 0, b = 0;
  EXPECT_FALSE(d::linear_regression(st.s, m, b));
  st.s.cal.lut_steps = 3;
  for (int l = 0; l < 3; ++l)
    for (int x = 0; x < 2; ++x) st.s.cal.lut[static_cast<size_t>(l) * d::kArrayPixels + x] = 5 * l + 7 + (x == 0 ? -1 : 1);
  ASSERT_TRUE(d::linear_regression(st.s, m, b));
  EXPECT_NEAR(m, 5.0, 1e-12);
  EXPECT_NEAR(b, 7.0, 1e-12);
  d::correct_lut_line(st.s, m, b);
  EXPECT_EQ(st.s.cal.lut[2 * static_cast<size_t>(d::kArrayPixels)], -1);
  EXPECT_EQ(st.s.cal.lut[2 * static_cast<size_t>(d::kArrayPixels) + 1], 1);
  // (mean of plane 2 - mean of plane 0) / 3 of the corrected table.
  EXPECT_DOUBLE_EQ(d::find_line(st.s, 2), 0.0);
}

TEST(DrnuArithmetic, FrequencyChangeTakesTheNewSetsValues) {
  SmallState st;
  // DRNU off: nothing is recomputed.
  EXPECT_FALSE(d::update_frequency(st.s));
  st.s.cal.drnu_mode = 1;
  st.s.cal.params.offset_drnu = 100;
  d::CalibrationParams p;
  p.offset_drnu = 500;
  p.step_mm = 280.0;
  st.s.cal.set_params[0] = p;
  st.s.cal.set_params_known[0] = true;
  EXPECT_FALSE(d::change_set(st.s, 1));  // set 1 brought nothing
  ASSERT_TRUE(d::update_frequency(st.s));
  EXPECT_EQ(st.s.cal.params.offset_drnu, 500);
  EXPECT_EQ(st.s.cal.params.step_mm, 280.0);
  // 885000 / 1249 = 708.57 at 12000 kHz, less the new offset DRNU.
  EXPECT_EQ(st.s.cal.offset_phase, 208);
  EXPECT_EQ(st.s.cal.default_offset_phase, 208);
}

// ---- the procedure on a virtual camera ----

// A camera in the calibration box; weak enough a return that no sample clips.
constexpr const char *kBoxCamera = "chip=E1,scene=calbox,refl=0.2,fast";

class DrnuCalibrationTest : public ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    vexil_dev_t &d = bound(kBoxCamera);
    ASSERT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT), 1);
    calibrateSetDRNUCalibrateDelay(0);
    calibrateSetDRNUAverage(2);
  }
  vexil::vcam::FactoryCalibration factory() {
    const vexil::vcam::CameraOptions &o = camera().options();
    return vexil::vcam::measure_factory_calibration(o, vexil::vcam::TofModel(o));
  }
  std::string log() { return read_file(dir_.path() / "chip.log"); }

  struct Calls {
    int count = 0;
    int last_pass = 0;
    int raise_at_pass = -1;  // raise the temperature by a degree at step 3 of passes up to this one
  };
  static void on_step(void *ctx, int step, int, int pass, int) {
    auto *c = static_cast<Calls *>(ctx);
    ++c->count;
    c->last_pass = pass;
    if (step == 3 && pass <= c->raise_at_pass) camera().set_temperature(camera().temperature() + 1.0);
  }
};

TEST_F(DrnuCalibrationTest, MeasuresWhatTheFactoryMeasured) {
  Calls calls;
  calibrationSetDRNUProgress(&DrnuCalibrationTest::on_step, &calls);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(calibrationDRNU(), 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("calibration of 30 steps x 2 frames: %.2f s\n", seconds);
  EXPECT_EQ(calls.count, 30);
  EXPECT_EQ(calls.last_pass, 0);

  const vexil::vcam::FactoryCalibration f = factory();
  ASSERT_EQ(f.steps, 30);
  std::printf("step %.4f mm (factory %.4f), offset %d (%d), temperatures %d, %d (%d, %d)\n", calibrateGetStepCalMM(),
              f.step_mm, calibrationGetOffsetDRNU(), f.offset, calibrateGetTempCalib(), calibrateGetIbTempCalib(),
              f.temperature, f.illumination_reading);
  ASSERT_EQ(calibrateGetNumDistances(), 30);
  EXPECT_EQ(calibrateGetTempCalib(), f.temperature);
  EXPECT_EQ(calibrateGetIbTempCalib(), f.illumination_reading);
  // The search takes the step in tenths of a mm that makes the errors flattest.
  EXPECT_NEAR(calibrateGetStepCalMM(), f.step_mm, 1.0);
  EXPECT_NEAR(calibrationGetOffsetDRNU(), f.offset, 3);
  const int n = f.width * f.height;
  for (int l = 0; l < f.steps; ++l) {
    SCOPED_TRACE(l);
    double sum = 0, abs_sum = 0;
    for (int j = 0; j < n; ++j) {
      const double e = calibrateGetDistImagePixel(l * n + j) - static_cast<double>(f.images[static_cast<size_t>(l) * n + j]);
      sum += e;
      abs_sum += std::fabs(e);
    }
    // Two frames of noise per pixel, none in the mean.
    EXPECT_NEAR(sum / n, 0.0, 3.0);
    EXPECT_LT(abs_sum / n, 30.0);
  }
  // Registers and settings as the procedure leaves them: DRNU as it was.
  EXPECT_EQ(reg(174), calculationGetEnableDRNU() != 0 ? 4 : 1);
  EXPECT_EQ(reg(115), 0);
  for (const char *name : {"rvk_ex_images_drnu_W200_C298_10.bin", "rvk_ex_drnu_param_W200_C298_10.bin",
                           "rvk_ex_temperature_drnu_W200_C298_10.csv", "calib_and_param_298.bin"})
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / name)) << name;
  EXPECT_NE(log().find("Find best step value : OK"), std::string::npos);

  // The summary: each step's mean table error is the camera's periodic
  // error there, as the factory's images give it at the found step.
  const drnuSummary_t *show = apiShowDRNU();
  ASSERT_NE(show, nullptr);
  const double lsb = calibrateGetStepCalMM() * 30000 / 12491;
  for (int l = 0; l < 30; ++l) {
    double e = 0;
    for (int j = 0; j < n; ++j) e += f.images[static_cast<size_t>(l) * n + j] - f.offset - l * lsb;
    EXPECT_NEAR(show->meanError[l], e / n, 4.0) << l;
    EXPECT_EQ(show->temperature[l], f.temperature) << l;
  }
  const drnuSummary_t *renewed = apiRenewDRNU(0);
  ASSERT_NE(renewed, nullptr);
  EXPECT_EQ(renewed->temperature[29], f.temperature);

  // Above 999 nothing is measured: the stored images give the same step.
  const double step = calibrateGetStepCalMM();
  calls = Calls{};
  calibrateSetDRNUDiffTemp(1000);
  ASSERT_EQ(calibrationDRNU(), 0);
  EXPECT_EQ(calls.count, 0);
  EXPECT_DOUBLE_EQ(calibrateGetStepCalMM(), step);
}

TEST_F(DrnuCalibrationTest, DriftRestartsTheMeasurement) {
  Calls calls;
  calls.raise_at_pass = 0;
  calibrationSetDRNUProgress(&DrnuCalibrationTest::on_step, &calls);
  ASSERT_EQ(calibrationDRNU(), 0);
  EXPECT_EQ(calls.last_pass, 1);
  EXPECT_EQ(calls.count, 5 + 30);  // the drift shows at step 4
  EXPECT_NE(log().find("measuring again"), std::string::npos);
}

TEST_F(DrnuCalibrationTest, EndlessDriftGivesUpAndPutsEverythingBack) {
  calibrationSetOffsetPhase(-123);
  pruSetMinAmplitude(40);
  const int mode_before = calculationGetEnableDRNU();
  const uint16_t image_before = calibrateGetDistImagePixel(5);
  const int offset_before = calibrationGetOffsetDRNU();
  Calls calls;
  calls.raise_at_pass = 1000;
  calibrationSetDRNUProgress(&DrnuCalibrationTest::on_step, &calls);
  EXPECT_EQ(calibrationDRNU(), -1);
  EXPECT_EQ(calls.last_pass, VX_DRNU_MAX_RESTARTS);
  EXPECT_NE(log().find("calibration abandoned"), std::string::npos);
  EXPECT_EQ(calibrationGetOffsetPhase(), -123);
  EXPECT_EQ(pruGetMinAmplitude(), 40);
  EXPECT_EQ(calculationGetEnableDRNU(), mode_before);
  EXPECT_EQ(calibrateGetDistImagePixel(5), image_before);
  EXPECT_EQ(calibrationGetOffsetDRNU(), offset_before);
  EXPECT_EQ(reg(115), 0);
  EXPECT_EQ(reg(174), mode_before != 0 ? 4 : 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "calib_and_param_298.bin"));
}

// The camera's own drift (a degree a second) never holds still for a
// measurement that allows no change at all.
TEST_F(ChipTest, DriftingCameraNeverHoldsStill) {
  vexil_dev_t &d = bound(std::string(kBoxCamera) + ",drift=60");
  ASSERT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT), 1);
  calibrateSetDRNUCalibrateDelay(5000);
  calibrateSetDRNUAverage(1);
  calibrateSetDRNUDiffTemp(0);
  EXPECT_EQ(calibrationDRNU(), -1);
  EXPECT_NE(read_file(dir_.path() / "chip.log").find("calibration abandoned"), std::string::npos);
}

TEST_F(DrnuCalibrationTest, RefusesWhatCannotBeMeasured) {
  EXPECT_EQ(calibrationCreateDRNU_LUT(0, 0), -1);
  EXPECT_EQ(calibrationCreateDRNU_LUT(30, 1), -1);
  EXPECT_EQ(calibrationDRNU_FromFile(0), -1);
  // A window that is not the calibration image gives no calibration pixels.
  readOutSetROI(4, 163, 6, 65, 0x20);
  pruSetSize(160, 60);
  EXPECT_EQ(calibrationCreateDRNU_LUT(0, 1), -1);
  EXPECT_NE(log().find("is not the calibration image"), std::string::npos);
  // No stored images to renew from.
  std::filesystem::remove(dir_.path() / "rvk_ex_images_drnu_W200_C298_10.bin");
  EXPECT_EQ(calibrateRenewDRNU(0), nullptr);
  calibrateSetNumDistances(1);
  EXPECT_EQ(calibrationDRNU(), -1);
  double m = 0;
  EXPECT_EQ(calibrationLinearRegresion(&m, nullptr), -1);
}

class BadPixelSearchTest : public ChipTest {
 protected:
  struct Snapshot {
    std::vector<uint8_t> registers;
    int mode, freq_mode, pi_delay, dual_mgx, columns, rows, dcs, col_reduction;
    bool operator==(const Snapshot &) const = default;
  };
  static Snapshot snapshot() {
    std::vector<uint8_t> r = regs(0x96, 6);
    for (unsigned a : {0x22u, 0x24u, 0x25u, 0x85u, 0x92u, 0x94u, 0xA0u, 0xA1u, 0xA2u, 0xA3u}) r.push_back(reg(a));
    return {r, configGetCurrentMode(), configGetModFreqMode(), calculationIsPiDelay(), calculationIsDualMGX(),
            pruGetNCols(), pruGetNRowsPerHalf(), pruGetNDCS(), pruGetColReduction()};
  }
};

TEST_F(BadPixelSearchTest, FindsTheModelsBadPixelsAndPutsTheChipBack) {
  vexil_dev_t &d = bound("chip=E1,fast,bad=stuck:1500@10:20,bad=hot@300:200,bad=stuck:2200@0:0,bad=dead@50:50");
  ASSERT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT), 1);
  // Settings the search has to change for its frame.
  readOutEnableHorizontalBinning(1, 0x20);
  pruSetColReduction(1);
  configSetModulationFrequency(3, 0x20);
  configEnableABS(0, 0x20);
  calculationEnablePiDelay(0);
  const Snapshot before = snapshot();
  EXPECT_EQ(calibrationSearchBadPixelsWithMin(), -1);  // no folder for the file
  EXPECT_EQ(snapshot().registers, before.registers);
  EXPECT_EQ(snapshot(), before);
  std::filesystem::create_directory(dir_.path() / "calibration");
  EXPECT_EQ(calibrationSearchBadPixelsWithMin(), 3);
  EXPECT_EQ(snapshot(), before);
  std::ifstream in(dir_.path() / "calibration" / "PT02_W200_C298_bad_pixels.txt");
  std::vector<std::pair<int, int>> found;
  for (int c, r; in >> c >> r;) found.emplace_back(c, r);
  std::sort(found.begin(), found.end());
  // A dead pixel reads the dark level, as a good one does without light.
  EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{4, 6}, {14, 26}, {304, 206}}));
  int16_t pixels[8] = {};
  EXPECT_EQ(calibrationGetBadPixels(pixels, 8), 6);
}

}  // namespace
}  // namespace vx::test
