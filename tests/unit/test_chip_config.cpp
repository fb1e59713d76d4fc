// Chip layer against a virtual camera: the start-up register image,
// modulation, integration and readout settings, temperatures, DLL and FLIM.
#include <cmath>

#include "chip_test_support.h"
#include "vcam_sensor_support.h"

namespace {

using vx::test::ChipTest;
using Bytes = std::vector<uint8_t>;
using Table = std::vector<uint16_t>;

// Copying the seven entries into a vector lets a test compare the whole table at once and print it
// on failure.
Table mod_table() {
  const uint16_t *t = configGetModulationFrequencies();
  return Table(t, t + 7);
}

// Only the register is masked before the comparison, so the expected value must have no bits
// outside the mask.
struct Expect {
  unsigned reg;
  uint8_t value, mask;
};

void expect_image(std::initializer_list<Expect> image) {
  for (const Expect &e : image)
    EXPECT_EQ(ChipTest::reg(e.reg) & e.mask, e.value) << "register 0x" << std::hex << e.reg;
}

// Every pass opens a camera of its own, so nothing programmed for one combination can satisfy the
// checks of the next. That is also why the pass closes the device and detaches the virtual cameras
// itself instead of leaving it to the end of the test.
TEST_F(ChipTest, StartUpLeavesRegistersAndMirrorAgreeingOnEveryChipAndPartType) {
  for (const char *chip : {"E1", "E2", "E3"}) {
    for (int part : {2, 3, 4, 5}) {
      SCOPED_TRACE(std::string(chip) + " part type " + std::to_string(part));
      // No calibration package: the open fetches none and the start-up finds no correction data.
      vexil_dev_t &d = bound(std::string("chip=") + chip + ",parttype=" + std::to_string(part) + ",calib=none");
      // Part types 4 and 5 differ from 2 and 3 in two of the results checked here: register 0xCB,
      // and a single temperature sensor instead of four.
      const bool small = part >= 4;
      expect_image({
          {0x8B, 0x02, 0xFF},                      // demodulation delay
          {0xAE, 0x01, 0x01},                      // DLL bypassed
          {0x85, 0x01, 0xFF}, {0x80, 0x3F, 0xFF},  // modulation index 2
          {0x22, 0x30, 0x30}, {0x25, 0x30, 0x30}, {0x28, 0x30, 0x30}, {0x2B, 0x30, 0x30},  // ABS on
          {0x96, 0x00, 0xFF}, {0x97, 0x04, 0xFF}, {0x98, 0x01, 0xFF}, {0x99, 0x43, 0xFF},
          {0x9A, 0x06, 0xFF}, {0x9B, 0x7D, 0xFF},  // window 4..323 x 6..125
          {0xCB, static_cast<uint8_t>(small ? 0x63 : 0x00), 0xFF},
      });
      EXPECT_EQ(configGetPartType(), part);  // as the chip's EEPROM says
      // The chip type is the part type followed by a 7, so part type 2 reports 27.
      EXPECT_EQ(configGetChipType(), part * 10 + 7);
      EXPECT_EQ(mod_table(), (Table{36000, 24000, 12000, 6000, 3000, 1500, 750}));
      EXPECT_EQ(configGetModulationFrequency(), 12000);
      EXPECT_EQ(configGetModFreqMode(), 2);
      EXPECT_EQ(configIsABS(0x20), 1);
      EXPECT_EQ(configGetSysClk(), 96000);
      EXPECT_EQ(configGetGX(), 0x10);
      EXPECT_EQ(configGetGY(), 0x39);
      EXPECT_EQ(configGetGZ(), -268);
      EXPECT_EQ(configIsFLIM(), 0);
      EXPECT_EQ(readOutGetTopLeftX(), 4);
      EXPECT_EQ(readOutGetBottomRightX(), 323);
      EXPECT_EQ(readOutGetTopLeftY(), 6);
      EXPECT_EQ(readOutGetBottomRightY(), 125);
      EXPECT_EQ(configIsEnabledDRNUCorrection(), 0);  // no correction data loaded
      SensorTemperatures t{};
      EXPECT_EQ(temperatureGetTemperatureRegister(0x20, &t), small ? 1 : 4);
      vexil_dev_close(&d);
      vexil_vcam_detach_all();
    }
  }
}

// A re-run start-up must program the frequency the mirror reports, for the
// external-modulation variant and for an 80 MHz system clock alike.
TEST_F(ChipTest, RerunStartUpKeepsTheCamerasModulation) {
  struct Case {
    bool ext_mod;
    uint8_t pll;
    int frequency;
    uint8_t divider, clock_control;
  };
  // The first row selects the external modulation at 36 MHz with divider 0. In the second the
  // system clock is 80 MHz instead of 96, which turns the 12 MHz of index 2 into 10 MHz while the
  // divider stays the same.
  const Case cases[] = {{true, 0x17, 36000, 0x00, 0x7F}, {false, 0x13, 10000, 0x01, 0x3F}};
  for (const Case &c : cases) {
    vexil_dev_t &d = open();
    // The clock register has to be changed before the adapter starts, because the start-up derives
    // the frequencies from it. This is why the test opens the camera without the start-up and runs
    // that step itself.
    poke(0x82, c.pll);
    epcSetExtModEnable(c.ext_mod ? 1 : 0);
    ASSERT_NE(epc_adapter_init(&d), 0);
    // The first pass checks the adapter's own start-up. It then spoils the divider and calls
    // configInit, and the second pass checks what that re-run programmed.
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(configGetModulationFrequency(), c.frequency) << run;
      EXPECT_EQ(reg(0x85), c.divider);
      EXPECT_EQ(reg(0x80), c.clock_control);
      poke(0x85, 0x1F);  // anything else: the re-run must program it again
      configInit(0x20);
    }
    // The switch takes no device, so closing the camera is not relied on to reset it. It is
    // cleared here to keep it out of the next case and of later tests.
    epcSetExtModEnable(0);
    vexil_dev_close(&d);
    vexil_vcam_detach_all();
  }
}

TEST_F(ChipTest, EightyMegahertzClockHalvesTheTable) {
  vexil_dev_t &d = open();
  poke(0x82, 0x13);
  ASSERT_NE(epc_adapter_init(&d), 0);
  // The entry of 36000 does not follow the system clock. The others start at a quarter of it,
  // 80000 / 4 = 20000, and halve from one to the next.
  EXPECT_EQ(mod_table(), (Table{36000, 20000, 10000, 5000, 2500, 1250, 625}));
  poke(0x81, 0x10);  // shift 1: 40 MHz
  EXPECT_EQ(configGetSysClk(), 40000);
}

TEST_F(ChipTest, ModulationIndexProgramsDividerAndClockControl) {
  bound();
  struct Case {
    int index;
    uint8_t divider, control;
    int frequency;
  };
  // From index 1 on the divider is 2^(index - 1) - 1 and the frequency 24000 / (divider + 1):
  // index 3 has divider 3 and gives 6000. Index 0 is the exception, with a clock control of its
  // own. Indexes outside the table, here 9 and -1, program the same values as index 2.
  const Case cases[] = {{0, 0x00, 0x7F, 36000}, {1, 0x00, 0x3F, 24000}, {2, 0x01, 0x3F, 12000},
                        {3, 0x03, 0x3F, 6000},  {4, 0x07, 0x3F, 3000},  {5, 0x0F, 0x3F, 1500},
                        {6, 0x1F, 0x3F, 750},   {9, 0x01, 0x3F, 12000}, {-1, 0x01, 0x3F, 12000}};
  for (const Case &c : cases) {
    EXPECT_EQ(configSetModulationFrequency(c.index, 0x20), 0);
    EXPECT_EQ(reg(0x85), c.divider) << c.index;
    EXPECT_EQ(reg(0x80), c.control) << c.index;
    EXPECT_EQ(configGetModulationFrequency(), c.frequency) << c.index;
    // The mode getter returns the index as it was passed, also for 9 and -1. Code that uses it to
    // look up a table entry has to check the range first.
    EXPECT_EQ(configGetModFreqMode(), c.index);
  }
}

TEST_F(ChipTest, SettingsRoundTripThroughTheRegisters) {
  bound();
  struct Case {
    int index;
    unsigned t3d;
    unsigned x0, x1, y0, y1;
  };
  // The rows pair different dividers with short and long times and with different windows, so a
  // setting that disturbs another one shows up.
  const Case cases[] = {{3, 1000, 4, 323, 6, 125}, {5, 50, 0, 327, 0, 251}, {1, 4000, 100, 199, 20, 59}};
  configLoad(1, 0x20);  // TOF: the 3D time goes to the camera as parameter 13
  for (const Case &c : cases) {
    configSetModulationFrequency(c.index, 0x20);
    ASSERT_EQ(configSetIntegrationTime3D(c.t3d), 0);
    readOutSetROI(c.x0, c.x1, c.y0, c.y1, 0x20);
    // The window is read from the sensor and again through the getters below, so the registers and
    // the values kept on the host are both held to the request.
    const Bytes window = regs(0x96, 6);
    EXPECT_EQ((window[0] << 8) | window[1], static_cast<int>(c.x0));
    EXPECT_EQ((window[2] << 8) | window[3], static_cast<int>(c.x1));
    EXPECT_EQ(window[4], c.y0);
    EXPECT_EQ(window[5], c.y1);
    EXPECT_EQ(readOutGetTopLeftX(), c.x0);
    EXPECT_EQ(readOutGetBottomRightY(), c.y1);
    // The modulation clock the registers now hold runs at four times the
    // mirror's frequency.
    EXPECT_NEAR(1e6 / configGetTModClk() / 4, configGetModulationFrequency(), 1.0);
    EXPECT_EQ(configGetIntegrationTime3D(), static_cast<int>(c.t3d));
    // The camera programs the sensor's integration from parameter 13:
    // (count + 1) x multiplier x Tmod is the time asked for.
    const Bytes r = regs(0xA0, 4);
    // Both numbers are stored high byte first. Tmod is in nanoseconds, so the division by 1000
    // gives microseconds. The sensor can only integrate in steps of m * Tmod, and one such step is
    // the tolerance.
    const double m = r[0] * 256 + r[1], count = r[2] * 256 + r[3], tmod = configGetTModClk();
    EXPECT_NEAR((count + 1) * m * tmod / 1000, c.t3d, m * tmod / 1000) << c.index;
  }
}

TEST_F(ChipTest, IntegrationTimesAreLimitedAndReachTheCameraInTheirMode) {
  bound();
  EXPECT_EQ(configSetIntegrationTime3D(4000), 0);
  EXPECT_EQ(configSetIntegrationTime3D(4001), -1);
  // As an unsigned number -1 becomes the largest value there is, so the upper limit catches it
  // without a separate check for negative times.
  EXPECT_EQ(configSetIntegrationTime3D(static_cast<unsigned>(-1)), -1);
  EXPECT_EQ(configGetIntegrationTime3D(), 4000);
  EXPECT_EQ(configSetIntegrationTime3DHDR(4001), -1);
  EXPECT_EQ(configSetIntegrationTime2D(65536), -1);  // parameter 13 is 16 bits
  ASSERT_EQ(configSetIntegrationTime2D(1234), 0);     // grayscale mode: sent
  // The parameter is sent low byte first: 1234 is 0x04D2.
  EXPECT_EQ(param(PARAM_INTG_TIME), (Bytes{0xD2, 0x04}));
  // Two DCS are stored as 1 in bits 4 and 5, and loading the time-of-flight mode afterwards must
  // not overwrite that field.
  configSetDCS(2, 0x20);
  configLoad(1, 0x20);
  EXPECT_EQ(reg(0x92) & 0x30, 0x10);
  EXPECT_EQ(param(PARAM_CHIP_MODE), (Bytes{1}));
  EXPECT_EQ(param(PARAM_INTG_TIME), (Bytes{0xA0, 0x0F}));  // the 3D time, 4000
  configSetIntegrationTime2D(100);                          // TOF mode: stored only
  EXPECT_EQ(param(PARAM_INTG_TIME), (Bytes{0xA0, 0x0F}));
  EXPECT_EQ(configGetIntegrationTime2D(), 100);
}

TEST_F(ChipTest, HdrProgramsMultiplierAndBothCounts) {
  bound();
  configSetModulationFrequency(3, 0x20);  // divider 3: Tmod 41.667 ns
  configSetIntegrationTime3D(1000);
  configSetIntegrationTime3DHDR(100);
  EXPECT_EQ(configEnableHDR(5, 0x20), 1);
  // The first pair is the HDR count, the second the multiplier, the third the normal count, and
  // both counts are stored minus one. With Tmod at 41.667 ns, 100 us are 2400 periods, stored as
  // 0x095F, and 1000 us are 24000, stored as 0x5DBF. The multiplier stays at 1.
  EXPECT_EQ(regs(0x9E, 6), (Bytes{0x09, 0x5F, 0x00, 0x01, 0x5D, 0xBF}));
  EXPECT_EQ(reg(0x94) & 0x80, 0x80);
  EXPECT_EQ(reg(0x92) & 0x08, 0x08);
  expect_image({{0x22, 0x0, 0x0F}, {0x25, 0x5, 0x0F}, {0x28, 0xA, 0x0F}, {0x2B, 0xF, 0x0F}});
  // Switching HDR off has to bring back the ordinary values in the low half of the four registers
  // and to clear bit 7 of 0x94, which HDR had set.
  configEnableHDR(0, 0x20);
  expect_image({{0x22, 0x4, 0x0F}, {0x25, 0x1, 0x0F}, {0x28, 0xE, 0x0F}, {0x2B, 0xB, 0x0F}, {0x94, 0, 0x80}});
}

// The threshold depends on the 3D integration time, so it is read again after each change of that
// time, without a call that sets it directly.
TEST_F(ChipTest, AddArgThresholdFollowsTheLineAndStaysFiniteAtEqualTimes) {
  bound();
  configSetIntegrationTime3D(1000);
  EXPECT_EQ(configGetDcsAdd_threshold(), 171);
  configSetIntegrationTime3D(100);
  EXPECT_EQ(configGetDcsAdd_threshold(), 80);
  configSetIntegrationTime3D(2000);
  // The setter takes only a threshold and pairs it with the integration time in force. Setting
  // both ends at 2000 us leaves a time difference of zero, by which a slope cannot be computed.
  configSetAddArgMin(80);  // both end points now at 2000 us
  configSetAddArgMax(280);
  configSetIntegrationTime3D(3000);
  // With equal end times a fixed slope is used from the lower end point: 1000 us beyond it add
  // 108.11, truncated to 108, which makes 188.
  EXPECT_EQ(configGetDcsAdd_threshold(), 80 + static_cast<int>(1000 * 0.10811));
  configSetIntegrationTime3D(0);  // no division anywhere
  EXPECT_EQ(configGetDcsAdd_threshold(), 80);
}

TEST_F(ChipTest, SequencerAndReadoutFieldsTakeOnlyTheirBits) {
  bound();
  // Both registers start from zero so that the checks below can compare whole bytes and notice a
  // bit set outside its field.
  poke(0x92, 0x00);
  poke(0x94, 0x00);
  configSetDCS(0, 0x20);  // 0 - 1 masked to the two-bit field
  EXPECT_EQ(reg(0x92), 0x30);
  // 9 - 1 is 8, whose two low bits are 0, so the field ends up empty and the bits above it stay
  // untouched.
  configSetDCS(9, 0x20);
  EXPECT_EQ(reg(0x92), 0x00);
  configSetMode(1, 0x20);
  EXPECT_EQ(reg(0x92), 0x40);
  readOutSetRowReduction(7, 0x20);
  EXPECT_EQ(reg(0x94), 0x0C);
  readOutEnableHorizontalBinning(1, 0x20);
  readOutEnableVerticalBinning(1, 0x20);
  // The three settings share the register without disturbing each other: 0x0C for the row
  // reduction, 0x11 for horizontal and 0x20 for vertical binning.
  EXPECT_EQ(reg(0x94), 0x3D);
  EXPECT_EQ(readOutIsHorizontalBinning(0x20), 1);
  EXPECT_EQ(readOutIsVerticalBinning(0x20), 1);
  readOutSetRowReduction(0, 0x20);
  readOutEnableHorizontalBinning(0, 0x20);
  // Clearing the row reduction and horizontal binning must leave the vertical binning bit set.
  EXPECT_EQ(reg(0x94), 0x20);
  readOutEnableDualMGX(1, 0x20);
  EXPECT_EQ(reg(0x22) & 0x0F, 0x4);
  EXPECT_EQ(reg(0x25) & 0x0F, 0xE);
  configEnableABS(0, 0x20);
  EXPECT_EQ(configIsABS(0x20), 0);
  EXPECT_EQ(reg(0x2B) & 0x30, 0);

  // The polynomial goes to the registers high byte first. The arguments 9, 12 and -3 are out of
  // the ordinary, yet each call still returns a polynomial and does not fail.
  EXPECT_EQ(pnSelectPolynomial(0, 9, 0x20), 0x7FE7);
  EXPECT_EQ(regs(0x8C, 2), (Bytes{0x7F, 0xE7}));
  EXPECT_EQ(reg(0x92) & 0x07, 1);
  EXPECT_NE(out_.find("i2cData[0] = 7F\ni2cData[1] = E7\n"), std::string::npos);
  EXPECT_EQ(pnSelectPolynomial(12, -3, 0x20), 0x011D);
}

TEST_F(ChipTest, DumpReadsTheWholeRegisterImage) {
  bound();
  uint16_t dump[256] = {};
  ASSERT_EQ(dumpAllRegisters(0x20, dump), 0);
  for (unsigned r = 0; r < 256; ++r)
    if (r != 0x11 && r != 0x12) {
      EXPECT_EQ(dump[r], reg(r)) << r;  // reading 0x12 reads the EEPROM and advances 0x11
    }
}

TEST(ChipTemperature, ParameterMeanTakesOnlyTheSensorValuesSent) {
  // Builds the parameter as the camera sends it, low byte first. The value is made unsigned before
  // the shift so that negative temperatures split into their 16-bit pattern: -2 becomes FE FF.
  const auto le = [](std::initializer_list<int16_t> v) {
    Bytes b;
    for (int16_t x : v) {
      b.push_back(static_cast<uint8_t>(x));
      b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8));
    }
    return b;
  };
  struct Case {
    Bytes value;
    int part_type;
    int result;
  };
  // Part type 2 averages at most the first four values, so the fifth, 280, has no effect: 1207 / 4
  // is 301. Part type 4 takes the first value alone. Fewer values are averaged over the number
  // sent, as in 610 / 2 = 305. Division truncates toward zero, so -5 / 4 gives -1. A lone byte or
  // an empty value holds no temperature and yields 0.
  const Case cases[] = {{le({300, 301, 302, 304, 280}), 2, 301}, {le({300, 301, 302, 304}), 4, 300},
                        {le({-1, -2, -1, -1}), 2, -1},          {le({300, 310}), 2, 305},
                        {le({300, 310, 7}), 3, 205},             {Bytes{0x2C}, 2, 0},
                        {Bytes{}, 4, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(vx::chip::mean_temperature(c.value, c.part_type), c.result) << c.value.size() << " " << c.part_type;
}

// Sensor k of the model reads T + (0, +0.3, -0.3, -0.1)[k] degrees, the
// illumination board T - 2.7 (docs/virtual-camera.md, The sensor).
TEST_F(ChipTest, TemperaturesFollowTheModelThroughAllThreePaths) {
  bound();
  const double offsets[4] = {0, 0.3, -0.3, -0.1};
  for (double t : {41.2, 25.0, -10.0, 80.5}) {
    SCOPED_TRACE(t);
    camera().set_temperature(t);
    double mean = 0;
    // The result is in tenths of a degree. The four offsets add up to -0.1 degrees, so the mean at
    // 41.2 is 411.75.
    for (double o : offsets) mean += (t + o) * 10 / 4;
    EXPECT_NEAR(static_cast<int16_t>(temperatureGetTemperature()), mean, 1.0);

    uint8_t bytes[18] = {};
    ASSERT_EQ(temperatureGetTemperatures(0x20, bytes, sizeof bytes), 5);
    // The illumination board's value is the fifth and last, behind the four sensors, at bytes 8
    // and 9.
    EXPECT_NEAR(static_cast<int16_t>(bytes[8] | (bytes[9] << 8)), (t - 2.7) * 10, 1.0);
    uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Three bytes hold only one complete 16-bit value, so one is returned and the fourth byte
    // keeps its guard pattern.
    EXPECT_EQ(temperatureGetTemperatures(0x20, small, 3), 1);  // clamped to the capacity
    EXPECT_EQ(small[3], 0xEE);

    SensorTemperatures s{};
    ASSERT_EQ(temperatureGetTemperatureRegister(0x20, &s), 4);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.sensor[k], (t + offsets[k]) * 10, 2.0) << k;

    // The frame header of a frame the sensor makes at that temperature.
    vexil::vcam::CameraOptions o = vcam_test::sensor_options();
    // This is a second camera model, separate from the one the fixture opened. It supplies a real
    // frame header made at the same temperature.
    vexil::vcam::Camera cam(o);
    cam.set_temperature(t);
    vcam_test::Host host(cam);
    const auto frame = vcam_test::grab(cam, host);
    ASSERT_TRUE(frame);
    const int16_t header[2] = {frame->header.temp_sensor, frame->header.temp_ib};
    temperatureSetTemperatureByFrameHeader(header);
    EXPECT_NEAR(static_cast<int16_t>(temperatureGetTemperatureByFrameHeader()), mean, 1.0);
    EXPECT_NEAR(static_cast<int16_t>(temperatureGetIbTemperatureByFrameHeader()), (t - 2.7) * 10, 1.0);
  }
  const int16_t v[2] = {-35, 412};
  temperatureSetTemperatureByFrameHeader(v);
  EXPECT_EQ(temperatureGetTemperatureByFrameHeader(), 65501);  // the 16 bits, zero-extended
  EXPECT_EQ(temperatureGetIbTemperatureByFrameHeader(), 412);
}

// The conversion written out from the chip's documented formula, with the
// trims the model drew and readings it holds.
TEST_F(ChipTest, RegisterTemperaturesUseReadingAndCarriedTrims) {
  bound();
  // Offset and slope are passed by reference because the trims add up from one sensor to the next.
  // The function must therefore run once for each sensor, in order from 0, starting from the
  // default values.
  const auto expected = [](int k, double &offset, double &slope) {
    // The reading is a 14-bit code, so the two top bits of the high byte are masked away.
    const int code = ((reg(0x60 + 2 * k) * 256) & 0x3FFF) | reg(0x61 + 2 * k);
    // The code counts in quarters around 2048, and the result is truncated toward zero. A code of
    // 12520 gives 1082.5 and so 1082, which equals the untrimmed offset and converts to 27
    // degrees, or 270.
    const double raw = std::trunc(code * 0.25 + 0.5 - 2048);
    // 0xFF means that no trim is stored, and 127 is a trim of zero. The same holds for the slope
    // in the next register.
    if (reg(0xE8 + 2 * k) != 0xFF) offset -= reg(0xE8 + 2 * k) - 127;
    if (reg(0xE9 + 2 * k) != 0xFF) slope -= (reg(0xE9 + 2 * k) - 127) / 127.0;
    // The replacement serves only this sensor's division. The carried slope itself stays at zero
    // or below, and the test checks that at the end.
    const double s = slope > 0 ? slope : 3.7424012151;
    return static_cast<int16_t>(std::trunc(((raw - offset) / s + 27) * 10));
  };
  SensorTemperatures t{};
  ASSERT_EQ(temperatureGetTemperatureRegister(0x20, &t), 4);
  double offset = 1082, slope = 3.7424012151;
  int sum = 0;
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(t.sensor[k], expected(k, offset, slope)) << k;
    sum += t.sensor[k];
  }
  EXPECT_EQ(temperatureGetLastTempChip(), sum / 4);

  // Slope trims that add up to zero or below (sensor 3 here) must not
  // divide by it.
  for (int k = 0; k < 4; ++k) poke(0xE9 + 2 * k, 0xFE);
  ASSERT_EQ(temperatureGetTemperatureRegister(0x20, &t), 4);
  // The layer starts from the defaults again on every measurement, so the expectation must as
  // well. Each trim of 0xFE lowers the slope by (254 - 127) / 127 = 1: it runs 2.74, 1.74, 0.74
  // and then -0.26 at sensor 3, which has to use the default slope.
  offset = 1082, slope = 3.7424012151;
  for (int k = 0; k < 4; ++k) EXPECT_EQ(t.sensor[k], expected(k, offset, slope)) << k;
  EXPECT_LE(slope, 0.0);

  configSetPartType(4);
  EXPECT_EQ(temperatureGetTemperatureRegister(0x20, &t), 1);
}

TEST_F(ChipTest, IlluminationKalmanAndGrayscaleAccessors) {
  bound();
  int16_t ill[2] = {};
  EXPECT_EQ(temperatureGetTemperatureIllumination(ill), 2);
  EXPECT_EQ(ill[0], 1220);
  EXPECT_EQ(ill[1], 1220);
  EXPECT_EQ(temperatureGetLastTempIllumination(), 1220);

  int16_t v[2] = {100, 200};
  // The filter works in place and keeps a state for each position, starting at 0. Each result is
  // the mean of state and input, so 100 gives 50 here, and the same input gives (50 + 100) / 2 =
  // 75 on the next call.
  EXPECT_EQ(temperatureKalmanFilter(v, 2), 2);
  EXPECT_EQ(v[0], 50);
  EXPECT_EQ(v[1], 100);
  int16_t w[2] = {100, 200};
  temperatureKalmanFilter(w, 2);
  EXPECT_EQ(w[0], 75);
  EXPECT_EQ(w[1], 150);
  std::vector<int16_t> many(20, 10);
  // The return value is the number of values passed in, not the number smoothed.
  EXPECT_EQ(temperatureKalmanFilter(many.data(), 20), 20);
  EXPECT_EQ(many[8], 10);  // beyond the eight smoothed values: untouched
  EXPECT_EQ(many[0], 42);  // state 75 with 10

  EXPECT_EQ(temperatureGetGrayscalePixel(0), 0);
  // An index below zero or at the end of the array reads as 0 instead of reaching outside it.
  EXPECT_EQ(temperatureGetGrayscalePixel(-1), 0);
  EXPECT_EQ(temperatureGetGrayscalePixel(VX_CHIP_GRAYSCALE_PIXELS), 0);
}

TEST(ChipDll, FineValueBitLengths) {
  // The fine value joins a high byte with two bit lengths, one hex digit each. The highest bit of
  // 0x0300 is bit 9, so its length is 10, or A, and 0x0001 has length 1.
  EXPECT_EQ(0x02 * 256 + vx::chip::dll_bit_length(0x0300, 0) * 16 + vx::chip::dll_bit_length(0x0001, 0), 0x02A1);
  // An input of zero has length 0 and does not fall back to the second argument. That happens only
  // when bit 15 is set, as in the last line.
  EXPECT_EQ(vx::chip::dll_bit_length(0, 5), 0);
  EXPECT_EQ(vx::chip::dll_bit_length(0x7FFF, 0), 15);
  EXPECT_EQ(vx::chip::dll_bit_length(0x8000, 7), 7);  // the previous attempt's
}

// The model's first measurement after 0xAE is written does not lock, the
// later ones do, their fine value within one of the chip's own.
TEST_F(ChipTest, DllLocksOnTheSensorsMeasurementsAndRestoresTheSequencer) {
  bound();
  // Locking borrows the integration, sequencer and first-row registers for its measurements. They
  // are saved here to show afterwards that each one was put back.
  const Bytes integration = regs(0xA0, 4);
  const uint8_t sequencer = reg(0x92), first_row = reg(0x9A);
  EXPECT_EQ(dllBypassDLL(0, 0x20), 0);
  // The first measurement does not lock and the next ten match, which makes 11 attempts.
  EXPECT_NE(out_.find("INFO: DLL locked and matched 10 times after a total of 11 attempt(s).\n"), std::string::npos);
  const Bytes m = regs(0x74, 6);  // the last measurement
  const int last_fine = m[4] * 256 + vx::chip::dll_bit_length(static_cast<unsigned>(m[0] * 256 + m[1]), 0) * 16 +
                        vx::chip::dll_bit_length(static_cast<unsigned>(m[2] * 256 + m[3]), 0);
  const int fine = dllGetFineCtrlExt();
  // Each measurement may be off by one from the chip's own value, so two of them can differ by
  // two.
  EXPECT_LE(std::abs(fine - last_fine), 2);
  EXPECT_EQ(dllGetCoarseCtrlExt(), m[5]);
  // The result is written back as three registers: the top two bits of the fine value, its low
  // byte, and the coarse value.
  EXPECT_EQ(regs(0x71, 3), (Bytes{static_cast<uint8_t>((fine >> 8) & 3), static_cast<uint8_t>(fine), m[5]}));
  EXPECT_EQ(reg(0x84), 0x07);
  EXPECT_EQ(reg(0xAC), 0x77);
  EXPECT_EQ(reg(0xAE), 0x04);
  EXPECT_EQ(reg(0x85), 0x01);
  EXPECT_EQ(regs(0xA0, 4), integration);
  EXPECT_EQ(reg(0x92), sequencer);
  EXPECT_EQ(reg(0x9A), first_row);
  EXPECT_EQ(reg(0x8B) & 0x10, 0);
}

TEST_F(ChipTest, DllRefusesAnUnknownDividerBeforeChangingAnything) {
  bound();
  // A divider of 2 belongs to none of the modulation indexes, whose dividers are 0, 1, 3, 7, 15
  // and 31.
  poke(0x85, 0x02);
  // The snapshot covers 0x80 to 0xBF, so even a register changed before the divider was rejected
  // would be noticed.
  const Bytes before = regs(0x80, 0x40);
  EXPECT_EQ(dllInitialize(0x20), -1);
  EXPECT_EQ(dllLockAutomatically(0x20), -1);
  EXPECT_EQ(regs(0x80, 0x40), before);
  dllEnablePreheat(1, 0x20);
  EXPECT_EQ(reg(0x90) & 0x08, 0x08);
}

TEST_F(ChipTest, FlimTimingWritesValueMinusOneAndSkipBits) {
  bound();
  poke(0x2F, 0x00);
  EXPECT_EQ(flimSetT1(2), 0);
  EXPECT_EQ(regs(0xB0, 2), (Bytes{0x00, 0x01}));
  // Zero cannot be stored as value minus one, so the phase is skipped through its bit in 0x2F
  // instead.
  EXPECT_EQ(flimSetT1(0), 0);
  EXPECT_EQ(reg(0x2F), 0x08);
  EXPECT_EQ(flimSetRepetitions(1000), 999u);
  EXPECT_EQ(regs(0xBA, 2), (Bytes{0x03, 0xE7}));
  // The count is limited at zero and does not wrap around to 65535.
  EXPECT_EQ(flimSetRepetitions(0), 0u);
  EXPECT_EQ(flimSetFlashWidth(5), 0);
  // The getter undoes the subtraction: it returns 5 while the registers hold 4.
  EXPECT_EQ(flimGetFlashWidth(), 5);
  EXPECT_EQ(regs(0xBE, 2), (Bytes{0x00, 0x04}));
  const uint8_t r0 = reg(0x00);
  // Indexes on both sides of the valid range are refused, and register 0x00 is compared to show
  // that neither call wrote there.
  EXPECT_EQ(flimSetDelay(0, 5), -1);
  EXPECT_EQ(flimSetDelay(8, 5), -1);
  EXPECT_EQ(reg(0x00), r0);

  configSetPartType(3);
  configSetIcVersion(2);
  poke(0x2F, 0x08);
  // This part has no skip bit to express zero with, so the value is refused.
  EXPECT_EQ(flimSetT1(0), -1);
  EXPECT_EQ(flimSetT1(2), 0);
  EXPECT_EQ(reg(0x2F), 0x08);  // no skip bit on this part

  // The argument is the bit number: skip 7 adds 0x80, and resetting it must leave bit 3 alone.
  flimSetSkip(7);
  EXPECT_EQ(reg(0x2F), 0x88);
  flimResetSkip(7);
  EXPECT_EQ(reg(0x2F), 0x08);
}

TEST_F(ChipTest, FlimStepCoversEverySupportedClock) {
  bound();
  configSetModulationFrequency(3, 0x20);
  // The step is the modulation clock period in picoseconds, truncated: 41.667 ns become 41666. At
  // index 6 the period is eight times as long, so a 16-bit type would cut off the result.
  EXPECT_EQ(flimGetStep(), 41666u);
  configSetModulationFrequency(6, 0x20);
  EXPECT_EQ(flimGetStep(), 333333u);  // beyond 16 bits
}

TEST_F(ChipTest, RestartsChangeThePartTypeStoredInTheChip) {
  bound();
  EXPECT_EQ(configRestartFLIM(), 0);
  // The restart is checked in the EEPROM as well as through the getter, because the part type has
  // to be stored in the chip itself: 3 for FLIM and 2 for time of flight.
  EXPECT_EQ(camera().eeprom(0xFA), 3);
  EXPECT_EQ(configGetPartType(), 3);
  EXPECT_EQ(isIlluminationEnabled(), 1);
  EXPECT_EQ(configGetModulationFrequency(), 12000);  // camera defaults again
  EXPECT_EQ(configRestartTOF(), 0);
  EXPECT_EQ(camera().eeprom(0xFA), 2);
  EXPECT_EQ(configGetPartType(), 2);
  EXPECT_EQ(configGetChipID(), 298);
}

// The sensor starts in boot mode (0x7E bit 7) until the host runs the
// normal-mode sequence.
TEST_F(ChipTest, NormalModeSequenceRunsOnlyWhenTheChipAsksForIt) {
  bound();
  // If the sensor were already in normal mode, the call below would do nothing and the rest would
  // prove little, so the test stops here in that case.
  ASSERT_EQ(reg(0x7E) & 0x80, 0x80);
  bootNormalMode(0x20);
  EXPECT_EQ(reg(0x7E) & 0x80, 0);
  EXPECT_EQ(reg(0x7D), 0x04);
  EXPECT_EQ(reg(0x80), 0x3F);
  EXPECT_NE(out_.find("Changing mode...\nEnabling PLL...\nDisabling PLL bypass...\nDisabling sys_clk bypass...\n"
                      "Switching to normal mode...\n"),
            std::string::npos);
  // The log is emptied so that the second call can be shown to print nothing: with bit 7 of 0x7E
  // clear, the sequence must not start again.
  out_.clear();
  bootNormalMode(0x20);  // already in normal mode
  EXPECT_EQ(out_, "");
}

}  // namespace
