// The chip layer's flat control interface on a virtual camera: range checks
// and what each call leaves in the sensor and the depth pipeline, per group,
// then a few paths end to end through the camera's model.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "chip/api.h"
#include "chip/calculation.h"
#include "chip/calculator.h"
#include "chip/calibration.h"
#include "chip/image.h"
#include "chip/pru.h"
#include "chip_test_support.h"
#include "depth_test_support.h"

namespace vx::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The image buffer's size and the sensor's window registers are held in one value, so a single
// comparison shows whether a refused call changed either side.
struct Geometry {
  int columns, rows;
  Bytes window;  // registers 0x96-0x9B
  bool operator==(const Geometry &) const = default;
};

// Two sources are read here: the column and row counts come from the image buffer's own getters,
// the six window bytes from the sensor. The two agree only when a call has updated both.
Geometry geometry() { return {pruGetNCols(), pruGetNRowsPerHalf(), ChipTest::regs(0x96, 6)}; }

// Each pass compares against a snapshot taken just before its call, not against the start-up
// window, because the accepted rows really move the window. The first refusal must therefore leave
// 2..327 x 0..125, set by the row above it, in place.
TEST_F(ChipTest, ApiWindowIsCheckedThenProgrammedIntoSensorAndImageBuffer) {
  bound();
  struct Case {
    int x0, x1, y0, y1;
    const char *refusal;  // nullptr: accepted
  };
  // Accepted windows start on an even coordinate and end on an odd one. Most refused rows break
  // one rule and keep the rest: 3 and 324 have the wrong parity, -2 and 329 leave the range, 10..9
  // is reversed, and 0..3 has good parity but is narrower than the accepted 0..5. The y rows do
  // the same with 126, 7, -2, 127 and 8..5.
  const Case cases[] = {
      {4, 323, 6, 125, nullptr},    {0, 5, 0, 1, nullptr},         {2, 327, 0, 125, nullptr},
      {3, 323, 6, 125, "bad x coordinates"}, {4, 324, 6, 125, "bad x coordinates"},
      {-2, 323, 6, 125, "bad x coordinates"}, {10, 9, 6, 125, "bad x coordinates"},
      {0, 3, 6, 125, "bad x coordinates"},    {4, 329, 6, 125, "bad x coordinates"},
      {4, 323, 6, 126, "bad y coordinates"},  {4, 323, 7, 125, "bad y coordinates"},
      {4, 323, -2, 125, "bad y coordinates"}, {4, 323, 6, 127, "bad y coordinates"},
      {4, 323, 8, 5, "bad y coordinates"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.x0) + ".." + std::to_string(c.x1) + " x " + std::to_string(c.y0) + ".." +
                 std::to_string(c.y1));
    const Geometry before = geometry();
    // The refusal text is compared for equality, so output of earlier calls has to be dropped
    // first.
    out_.clear();
    const int r = apiSetROI(c.x0, c.x1, c.y0, c.y1, 0x20);
    if (c.refusal != nullptr) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(out_, std::string(c.refusal) + "\n");
      EXPECT_EQ(geometry(), before);
      continue;
    }
    EXPECT_EQ(r, 0);
    // The x coordinates take two registers each, high byte first, and the y coordinates one each.
    // 4..323 x 6..125 becomes 00 04 01 43 06 7D, and both ends count as inside, which gives 320
    // columns and 120 rows.
    const Bytes window = {static_cast<uint8_t>(c.x0 >> 8), static_cast<uint8_t>(c.x0),
                          static_cast<uint8_t>(c.x1 >> 8), static_cast<uint8_t>(c.x1),
                          static_cast<uint8_t>(c.y0),      static_cast<uint8_t>(c.y1)};
    EXPECT_EQ(geometry(), (Geometry{c.x1 - c.x0 + 1, c.y1 - c.y0 + 1, window}));
  }
  // The minimum size grows with the reductions.
  ASSERT_EQ(apiEnableHorizontalBinning(1, 0x20), 1);
  out_.clear();
  const Geometry before = geometry();
  // Ten columns were enough before, when six passed. Horizontal binning doubles the minimum width
  // to 12, so 0..9 is refused for its size although its range and parity are good.
  EXPECT_EQ(apiSetROI(0, 9, 0, 1, 0x20), -1);
  EXPECT_EQ(out_, "size too small: min size = 12 x 2\n");
  EXPECT_EQ(geometry(), before);
  EXPECT_EQ(apiSetROI(0, 11, 0, 1, 0x20), 0);
  // The buffer counts columns after binning: 12 sensor columns by a factor of 2 leave 6.
  EXPECT_EQ(pruGetNCols(), 6);
}

// The steps share one camera and run in table order, so each one starts from the register and the
// reductions left by the step before. Moving a row changes what the later ones should give.
TEST_F(ChipTest, ApiBinningAndRowReductionReachSensorAndImageBuffer) {
  bound();
  struct Step {
    const char *call;
    // Lambdas without captures convert to plain function pointers, so a row can hold a call with
    // its arguments already bound.
    int (*run)();
    int result;
    uint8_t readout;  // register 0x94
    // These are factors, not register codes: code 3 in the register stands for a reduction by 8.
    int column_reduction, row_reduction;
  };
  // The reduction code sits in bits 2 and 3 of 0x94, and the factor is 2 to that code. An argument
  // of 9 is limited to 3, giving 0x0C and factor 8, and -1 is limited to 0. Vertical binning adds
  // 0x20, so 0x24 is binning with code 1 and 0x28 is binning with code 2. Switching it off also
  // clears the code, which is why the last row is back at factor 1.
  const Step steps[] = {
      {"row reduction 9", [] { return apiSetRowReduction(9, 0x20); }, 3, 0x0C, 1, 8},
      {"row reduction -1", [] { return apiSetRowReduction(-1, 0x20); }, 0, 0x00, 1, 1},
      {"horizontal 5", [] { return apiEnableHorizontalBinning(5, 0x20); }, 1, 0x11, 2, 1},
      {"horizontal 0", [] { return apiEnableHorizontalBinning(0, 0x20); }, 0, 0x00, 1, 1},
      // From reduction 1 vertical binning first sets code 1 ...
      {"vertical on", [] { return apiEnableVerticalBinning(1, 0x20); }, 1, 0x24, 1, 2},
      {"vertical off", [] { return apiEnableVerticalBinning(0, 0x20); }, 0, 0x00, 1, 1},
      // ... from reduction 4 it keeps the reduction.
      {"row reduction 2", [] { return apiSetRowReduction(2, 0x20); }, 2, 0x08, 1, 4},
      {"vertical on", [] { return apiEnableVerticalBinning(7, 0x20); }, 1, 0x28, 1, 4},
      {"vertical off", [] { return apiEnableVerticalBinning(0, 0x20); }, 0, 0x00, 1, 1},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.call);
    EXPECT_EQ(s.run(), s.result);
    EXPECT_EQ(reg(0x94), s.readout);
    EXPECT_EQ(pruGetColReduction(), s.column_reduction);
    EXPECT_EQ(pruGetRowReduction(), s.row_reduction);
    // 320 and 120 are the sizes of the start-up window, which no step changes. Reduction by 8, for
    // example, leaves 15 rows per half.
    EXPECT_EQ(pruGetNCols(), 320 / s.column_reduction);
    EXPECT_EQ(pruGetNRowsPerHalf(), 120 / s.row_reduction);
  }
  // A flag other than 0 counts as on and is reported as 1. The setting has to reach both the
  // calculation and bit 3 of sensor register 0x92.
  EXPECT_EQ(apiEnableHDR(3, 0x20), 1);
  EXPECT_EQ(calculationIsHDR(), 1);
  EXPECT_EQ(reg(0x92) & 0x08, 0x08);
}

// Both switches feed one DCS count, so the steps alternate between them to reach each of the four
// combinations. Pi delay alone needs 4, pi delay with dual MGX 2, neither of them 2, and dual MGX
// alone 1.
TEST_F(ChipTest, ApiPiDelayAndDualMgxChooseTheDcsCount) {
  bound();
  EXPECT_EQ(apiGetDcsCount(), 4);
  struct Step {
    bool pi_switch;  // which switch the step turns
    int flag;
    int dcs, pi, mgx;
  };
  // Each row states the full result of both switches, not only of the one it turns. The third row
  // turns pi delay off while dual MGX is still on from the second, so the count falls from 2 to 1.
  const Step steps[] = {{true, 1, 4, 1, 0},  {false, 1, 2, 1, 1}, {true, 0, 1, 0, 1},
                        {false, 0, 2, 0, 0}, {true, 5, 4, 1, 0},  {false, -1, 2, 1, 1}};
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(s.pi_switch ? "pi delay " : "dual MGX ") + std::to_string(s.flag));
    const int r = s.pi_switch ? apiEnablePiDelay(s.flag, 0x20) : apiEnableDualMGX(s.flag, 0x20);
    EXPECT_EQ(r, s.flag != 0 ? 1 : 0);
    EXPECT_EQ(apiGetDcsCount(), s.dcs);
    EXPECT_EQ(pruGetNDCS(), s.dcs);
    // The register field holds the count minus one in bits 4 and 5: 4 is stored as 0x30, 2 as 0x10
    // and 1 as 0x00.
    EXPECT_EQ(reg(0x92) & 0x30, (s.dcs - 1) << 4);
    EXPECT_EQ(calculationIsPiDelay(), s.pi);
    EXPECT_EQ(calculationIsDualMGX(), s.mgx);
    EXPECT_EQ(reg(0x94) & 0x80, s.mgx != 0 ? 0x80 : 0);
  }
}

// A refused call is checked through the value that stays behind, an accepted one through the value
// it sets. Rows depend on those above them: the 3D time still reads 700 after -1 and 4001, and
// becomes 500 only with the accepted row.
TEST_F(ChipTest, ApiConfigurationChecksItsArgumentsAndPassesResultsOn) {
  bound();
  struct Case {
    const char *call;
    int (*run)();
    int result;
    int (*state)();  // what the call leaves, read back
    int expected;
  };
  // Some rows read back a neighbour's setting on purpose: the hysteresis row expects the minimum
  // amplitude of 40 from the row before it, so the two must not overwrite each other. The version
  // packs its parts as major * 10000 + minor * 100 + patch, giving 20800 for 2.8.0. The imaging
  // row passes 0x12345 and gets back the low 16 bits, 0x2345.
  const Case cases[] = {
      {"frequency 7", [] { return apiSetModulationFrequency(7, 0x20); }, -1, configGetModulationFrequency, 12000},
      {"frequency -1", [] { return apiSetModulationFrequency(-1, 0x20); }, -1, configGetModFreqMode, 2},
      {"frequency 6", [] { return apiSetModulationFrequency(6, 0x20); }, 0, configGetModulationFrequency, 750},
      {"divider", [] { return apiSetModulationFrequency(3, 0x20); }, 0, [] { return int{reg(0x85)}; }, 0x03},
      {"mode -4", [] { return apiSelectMode(-4, 0x20); }, 0, calculationIsPN, 0},
      {"mode 3", [] { return apiSelectMode(3, 0x20); }, 1, [] { return reg(0x92) & 0x40; }, 0x40},
      {"mode 0", [] { return apiSelectMode(0, 0x20); }, 0, calculationIsPN, 0},
      {"3D -1", [] { return apiSetIntegrationTime3D(-1, 0x20); }, -1, configGetIntegrationTime3D, 700},
      {"3D 4001", [] { return apiSetIntegrationTime3D(4001, 0x20); }, -1, configGetIntegrationTime3D, 700},
      {"3D 500", [] { return apiSetIntegrationTime3D(500, 0x20); }, 0, configGetIntegrationTime3D, 500},
      {"2D -5", [] { return apiSetIntegrationTime2D(-5, 0x20); }, -1, configGetIntegrationTime2D, 700},
      {"HDR 300", [] { return apiSetIntegrationTime3DHDR(300, 0x20); }, 0, configGetIntegrationTime3DHDR, 300},
      {"ABS off", [] { return apiEnableABS(0, 0x20); }, 0, [] { return reg(0x2B) & 0x30; }, 0},
      {"ABS 2", [] { return apiEnableABS(2, 0x20); }, 2, [] { return configIsABS(0x20); }, 1},
      {"min amplitude", [] { return apiSetMinAmplitude(40); }, 40, apiGetMinAmplitude, 40},
      {"hysteresis", [] { return apiSetHysteresis(10); }, 10, pruGetMinAmplitude, 40},
      {"add arg", [] { return apiEnableAddArgThreshold(1); }, 1, configStatusEnableAddArg, 1},
      {"add arg threshold", [] { return apiSetAddArgThreshold(90); }, 90, configGetDcsAdd_threshold, 90},
      {"saturation", [] { return apiEnableSaturation(1); }, 1,
       [] { return int{saturationSet1DCS(4095)} + int{saturationCheck()}; }, 2},
      {"ADC window", [] { return apiEnableAdcOverflow(1); }, 1, adcOverflowIsEnabled, 1},
      {"imaging time", apiGetImagingTime, 15000, apiIsFLIM, 0},
      {"version", apiGetVersion, 20800, apiGetMajor, 2},
      {"minor", apiGetMinor, 8, apiGetPatch, 0},
      {"imaging", [] { return int{apiSetEnableImaging(0x12345)}; }, 0x2345, apiIsFLIM, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(c.state(), c.expected);
  }
  const uint16_t *table = apiGetModulationFrequencies();
  ASSERT_NE(table, nullptr);
  // Index 6 is the last valid index, since 7 was refused above, and its entry matches the 750 that
  // setting this index reported.
  EXPECT_EQ(table[6], 750);
  out_.clear();
  // Only the low 16 bits come back: 0x10007 loses its bit 16 and returns 7.
  EXPECT_EQ(apiTest(0x10007), 7);
  EXPECT_EQ(out_, "test... \n");
}

// A register write the camera refuses is a failure, not the count.
TEST_F(ChipTest, ApiRegisterAccessReportsRefusalsAndCameraFailures) {
  bound();
  uint8_t buf[2] = {0x5A, 0xA5};
  // On success both calls return the number of registers. The write is checked through the
  // fixture's own register view before the API reads back, so a write and a read that are wrong in
  // the same way cannot hide each other.
  EXPECT_EQ(apiWriteRegister(0xB4, 2, buf, 0x20), 2);
  EXPECT_EQ(regs(0xB4, 2), (Bytes{0x5A, 0xA5}));
  uint8_t back[2] = {};
  EXPECT_EQ(apiReadRegister(0xB4, 2, back, 0x20), 2);
  EXPECT_EQ(Bytes(back, back + 2), (Bytes{0x5A, 0xA5}));

  const uint8_t other[2] = {1, 2};
  // The failure is injected anew before the write and before the read. The data differ from what
  // the registers hold, so a write that reported -1 but still went through would show in the
  // comparison that follows.
  camera().inject("fail@next");
  EXPECT_EQ(apiWriteRegister(0xB4, 2, other, 0x20), -1);
  EXPECT_EQ(regs(0xB4, 2), (Bytes{0x5A, 0xA5}));
  camera().inject("fail@next");
  EXPECT_EQ(apiReadRegister(0xB4, 2, back, 0x20), -1);

  struct Refused {
    int first, count, address;
    bool null;
  };
  // Each row breaks one precondition: no registers at all, more than the 256 there are, a range
  // running past register 255, a negative start, a negative count, a device address beyond 7 bits,
  // and a missing buffer.
  for (const Refused &r : {Refused{0xB4, 0, 0x20, false}, Refused{0, 257, 0x20, false},
                           Refused{255, 2, 0x20, false}, Refused{-1, 1, 0x20, false},
                           Refused{0xB4, -1, 0x20, false}, Refused{0xB4, 2, 200, false},
                           Refused{0xB4, 2, 0x20, true}}) {
    SCOPED_TRACE(std::to_string(r.first) + " count " + std::to_string(r.count));
    // An unchanged command count proves that the arguments are checked on the host, before
    // anything goes to the camera.
    const std::size_t sent = commands();
    // The buffer is larger than the largest count tried, 257, so a call wrongly let through fails
    // the expectations instead of overrunning memory.
    std::vector<uint8_t> data(300, 0);
    EXPECT_EQ(apiReadRegister(r.first, r.count, r.null ? nullptr : data.data(), r.address), -1);
    EXPECT_EQ(apiWriteRegister(r.first, r.count, r.null ? nullptr : data.data(), r.address), -1);
    EXPECT_EQ(commands(), sent);
  }
  EXPECT_EQ(apiGetChipInfo(0x20, nullptr), -1);
  ChipInfo info{};
  EXPECT_EQ(apiGetChipInfo(0x20, &info), 8);
  EXPECT_EQ(info.partVersion, apiGetPartVersion());
}

TEST_F(ChipTest, ApiTemperaturesStayInTheirBuffers) {
  vexil_dev_t &d = bound();
  ASSERT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT), 1);
  uint8_t out[VX_CHIP_API_TEMPERATURE_BYTES + 2];
  // The two bytes behind the documented size are guards. With the array filled with 0xEE, a write
  // past the end changes the first guard and is noticed.
  std::fill(std::begin(out), std::end(out), 0xEE);
  EXPECT_EQ(apiGetTemperature(0x20, out), 5);
  EXPECT_EQ(Bytes(out, out + VX_CHIP_API_TEMPERATURE_BYTES), param(PARAM_TEMPERATURE));
  EXPECT_EQ(out[VX_CHIP_API_TEMPERATURE_BYTES], 0xEE);
  EXPECT_EQ(apiGetTemperature(0x20, nullptr), 0);
  const double t = temperatureGetAveragedChipTemperature(0x20);
  // The average is in tenths of a degree and is read as a signed 16-bit value, so that
  // temperatures below zero compare correctly. The two readings are separate measurements, hence
  // the tolerance of 0.3 degrees.
  EXPECT_NEAR(static_cast<int16_t>(apiGetAveragedTemperature(0x20)), t * 10.0, 3.0);
}

TEST_F(ChipTest, ApiCalculationSettingsRefuseValuesThatBreakTheArithmetic) {
  bound();
  struct Case {
    const char *call;
    int (*run)();
    int result;
    // Returning double lets integer and floating-point settings share one table and one
    // comparison.
    double (*state)();
    double expected;
  };
  // The limits follow from the scaling. The delay is stored times 1000, so 2147484 would exceed a
  // 32-bit int. The temperature difference is stored in tenths and truncated: 0.75 becomes 7 and
  // 1.5 becomes 15. The speed of light is stored halved. The ambient factor is divided by the root
  // of the 3D integration time, here 700. For the Kalman rows only the return value is tested, as
  // their state is a constant.
  const Case cases[] = {
      {"delay -1", [] { return apiSetDRNUDelay(-1); }, -1, [] { return double(calibrateGetDRNUCalibrateDelay()); }, 5000},
      {"delay huge", [] { return apiSetDRNUDelay(2147484); }, -1, [] { return double(calibrateGetDRNUCalibrateDelay()); }, 5000},
      {"delay 20", [] { return apiSetDRNUDelay(20); }, 0, [] { return double(calibrateGetDRNUCalibrateDelay()); }, 20000},
      {"diff NaN", [] { return apiSetDRNUDiffTemp(std::nan("")); }, -1, [] { return double(calibrateGetDRNUDiffTemp()); }, 7},
      {"diff huge", [] { return apiSetDRNUDiffTemp(1e12); }, -1, [] { return double(calibrateGetDRNUDiffTemp()); }, 7},
      {"diff 0.75", [] { return apiSetDRNUDiffTemp(0.75); }, 0, [] { return double(calibrateGetDRNUDiffTemp()); }, 7},
      {"diff 1.5", [] { return apiSetDRNUDiffTemp(1.5); }, 0, [] { return double(calibrateGetDRNUDiffTemp()); }, 15},
      {"average 0", [] { return apiSetDRNUAverage(0); }, -1, [] { return double(calibrateGetDRNUAverage()); }, 25},
      {"average 10", [] { return apiSetDRNUAverage(10); }, 10, [] { return double(calibrateGetDRNUAverage()); }, 10},
      {"coefficient inf", [] { return apiSetTempCoef(std::numeric_limits<double>::infinity()); }, -1,
       [] { return calibrateGetTempCoef(configGetPartType()); }, 2.2},
      {"coefficient 2.5", [] { return apiSetTempCoef(2.5); }, 0, [] { return calibrateGetTempCoef(configGetPartType()); }, 2.5},
      {"light 0", [] { return apiSetSpeedOfLight(0.0); }, -1, apiGetSpeedOfLightDev2, 149896229.0},
      {"light NaN", [] { return apiSetSpeedOfLight(std::nan("")); }, -1, apiGetSpeedOfLightDev2, 149896229.0},
      {"light", [] { return apiSetSpeedOfLight(3e8); }, 0, apiGetSpeedOfLightDev2, 1.5e8},
      {"ambient", [] { return apiSetAmbientLightFactor(500); }, 0, calculationGetAmbientLightFactor, 500 / std::sqrt(700.0)},
      {"ambient 0", [] { return apiSetAmbientLightFactor(0); }, -1, calculationGetAmbientLightFactor, 500 / std::sqrt(700.0)},
      {"Kalman Q 0", [] { return apiSetKalmanQ(0.0); }, -1, [] { return 0.0; }, 0},
      {"Kalman K NaN", [] { return apiSetKalmanK(std::nan("")); }, -1, [] { return 0.0; }, 0},
      {"Kalman Q 3", [] { return apiSetKalmanQ(3.0); }, 0, [] { return 0.0; }, 0},
      {"Kalman 2", [] { return apiEnableKalman(2); }, 0, [] { return 0.0; }, 0},
      {"offset", [] { return apiSetOffset(10, 0x20); }, 240, [] { return double(calibrationGetOffsetPhase()); }, 240},
      {"DRNU 0", [] { return apiCorrectDRNU(0); }, 0, [] { return double(apiIsEnabledDRNUCorrection()); }, 0},
      {"temperature", [] { return apiCorrectTemperature(1); }, 0,
       [] { return double(apiIsEnabledTemperatureCorrection()); }, 1},
      {"ambient on", [] { return apiCorrectAmbientLight(1); }, 0,
       [] { return double(apiIsEnabledAmbientLightCorrection() + calculationGetEnableAmbientLight()); }, 2},
      {"print", [] { return apiPrint(1); }, 1, [] { return double(configPrint()); }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.run(), c.result);
    EXPECT_DOUBLE_EQ(c.state(), c.expected);
  }
  EXPECT_NE(out_.find("apiSetSpeedOflight: 300000000.00\n"), std::string::npos) << out_;
  // No root of a 3D integration time of 0 to scale by: the factor in use stays.
  ASSERT_EQ(apiSetIntegrationTime3D(0, 0x20), 0);
  EXPECT_EQ(apiSetAmbientLightFactor(300), -1);
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(), 500 / std::sqrt(700.0));
  // The calibration's bad pixels, never more than the caller's buffer holds.
  char name[64];
  // The name has to match the one the layer builds from the chip's own identity, including the
  // zero padding, and it is relative to the working directory.
  std::snprintf(name, sizeof name, "calibration/PT%02d_W%03d_C%03d_bad_pixels.txt", configGetPartType(),
                configGetWaferID(), configGetChipID());
  std::filesystem::create_directories("calibration");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the list is read.
  std::ofstream(name) << "10 20\n30 40\n";
  // The fifth element is a guard: with a capacity of 4 it must keep its -1.
  int16_t pixels[5] = {0, 0, 0, 0, -1};
  EXPECT_EQ(apiGetBadPixels(pixels, 4), 4);
  EXPECT_EQ(std::vector<int16_t>(pixels, pixels + 5), (std::vector<int16_t>{10, 20, 30, 40, -1}));
  // Only whole coordinate pairs are delivered, so room for three values yields one pixel, which is
  // two values.
  EXPECT_EQ(apiGetBadPixels(pixels, 3), 2);
  EXPECT_EQ(apiGetBadPixels(nullptr, 4), -1);
  EXPECT_EQ(apiGetBadPixels(pixels, -1), -1);
  out_.clear();
  EXPECT_EQ(apiCorrectFlimOffset(1), 0);
  EXPECT_EQ(apiCorrectFlimGain(0), 0);
  EXPECT_EQ(out_, "correctFlimOffset 1\ncorrectFlimGain 0\n");
}

TEST_F(ChipTest, ApiFiltersPassTheirSettingsOn) {
  bound();
  // Values outside the range are limited, not refused: 9 becomes 3 here, and an averaging count of
  // 0 becomes 1 below.
  EXPECT_EQ(apiSetImageProcessing(9), 3);
  EXPECT_EQ(apiSetImageProcessing(1), 1);
  EXPECT_EQ(apiSetImageAveraging(0), 1);
  EXPECT_EQ(apiSetImageAveraging(4), 4);
  EXPECT_EQ(apiEnableImageCorrection(1), 1);
  EXPECT_EQ(apiSetImageDifferenceThreshold(50), 50);
}

// ---- end to end through the camera's model

class ApiModelTest : public ChipTest {
 protected:
  // Noise, systematic errors and delay are switched off so that measured values can be compared
  // with the scene itself. The check is an EXPECT because an ASSERT returns without a value and
  // cannot be used in a function that returns a reference.
  vexil_dev_t &camera_at(const char *scene) {
    vexil_dev_t &d = bound(std::string("chip=E1,noise=0,syserr=off,delay=0,scene=") + scene);
    EXPECT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT), 1);
    return d;
  }
  // The frame's index names its ground truth.
  static std::vector<uint16_t> snapshot(vexil_dev_t &d, vexil_frame_info_t &info, std::size_t samples) {
    std::vector<uint16_t> raw(samples);
    // The capacity is passed in bytes, two for each sample.
    EXPECT_EQ(vexil_cap_snapshot(&d, raw.data(), static_cast<int>(raw.size() * 2), &info), 1);
    return raw;
  }
};

// The chip's own capture checks each frame against the image buffer: a
// frame of another DCS count would come out all zero.
TEST_F(ApiModelTest, LoadConfigSwitchesTheFramesTheCameraSends) {
  camera_at("wall:1.8");
  ASSERT_EQ(apiEnablePiDelay(0, 0x20), 0);  // two DCS per time-of-flight frame
  struct Case {
    int mode;
    uint8_t mode_param;
    int dcs;
  };
  // Mode 1 comes twice, once after mode 0 and once after mode 2, so the change from one DCS to two
  // is tested from both. Modes 0 and 2 send the camera the same parameter, 0.
  for (const Case &c : {Case{0, 0, 1}, Case{1, 1, 2}, Case{2, 0, 1}, Case{1, 1, 2}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(apiLoadConfig(c.mode, 0x20), c.mode);
    EXPECT_EQ(param(PARAM_CHIP_MODE), Bytes{c.mode_param});
    EXPECT_EQ(reg(0x92) & 0x30, 0x10);  // the time-of-flight count stays programmed
    out_.clear();
    uint16_t *samples = nullptr;
    // 240 rows are two halves of 120. This must be an ASSERT, since the scan below relies on the
    // pointer and on this many samples.
    ASSERT_EQ(pruGetImage(&samples), 320 * 240 * c.dcs);
    EXPECT_TRUE(std::any_of(samples, samples + 320 * 240 * c.dcs, [](uint16_t v) { return v != 0; }));
    EXPECT_EQ(out_.find("wrong frame size"), std::string::npos) << out_;
  }
}

TEST_F(ApiModelTest, DistancesFollowTheModulationFrequencySet) {
  vexil_dev_t &d = camera_at("wall:1.8");
  constexpr int n = 320 * 240;
  double mean_code[2] = {0, 0};
  // Index 2 is 12 MHz and index 1 is 24 MHz, the pair whose mean codes are compared at the end.
  const int indexes[2] = {2, 1};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(indexes[k]);
    ASSERT_EQ(apiSetModulationFrequency(indexes[k], 0x20), 0);
    // A new frequency takes its calibration set's offset; raw codes need none.
    ASSERT_EQ(apiSetOffset(0, 0x20), 0);
    vexil_frame_info_t info{};
    // Four samples per pixel, because pi delay without dual MGX gives four DCS.
    Pending p(snapshot(d, info, 4 * n));
    std::vector<float> distance(n), amplitude(n);
    ASSERT_EQ(vexil_vcam_frame_truth(&d, info.frame_idx, distance.data(), amplitude.data(), n), n);
    ASSERT_NE(pruSetImage(&p.record), nullptr);
    uint16_t *out = nullptr;
    ASSERT_EQ(apiGetDistanceSorted(&out), n);
    // The frequency is in kHz, so this is the unambiguous range in metres, which 30000 codes span.
    // At 12 MHz it is about 12.49 m, and a pixel at 1.8 m reads about 4323; at 24 MHz the range is
    // half as long and the code about 8646.
    const double range = apiGetSpeedOfLightDev2() / configGetModulationFrequency() / 1000.0;
    int seen = 0;
    for (int i = 0; i < n; ++i) {
      // Pixels whose true amplitude is below 20 are left out of both the tolerance check and the
      // mean.
      if (amplitude[i] < 20.0f) continue;
      ++seen;
      mean_code[k] += out[i];
      const double tol = phase_tolerance(amplitude[i]) * range / 30000.0;
      ASSERT_NEAR(out[i] * range / 30000.0, distance[i], tol) << "pixel " << i;
    }
    // Without this check a frame of dim pixels would pass with nothing compared, and the mean
    // below would divide by zero.
    ASSERT_GT(seen, n / 2);
    mean_code[k] /= seen;
  }
  // Twice the frequency, half the range: the same wall at twice the code.
  EXPECT_NEAR(mean_code[1] / mean_code[0], 2.0, 0.02);
}

}  // namespace
}  // namespace vx::test
