// The pixel-based temperature readouts on virtual cameras: each follows the
// model temperature and leaves the sensor's configuration as it found it.
#include <algorithm>
#include <cmath>

#include "chip/pru.h"
#include "chip_test_support.h"

namespace vx::test {
namespace {

// Samples are whole counts (1 / 3.74 degree) and the raw value and the
// result are truncated: a pixel reading is within 0.4 degree.
void expect_pixel_reading(double tenths, double truth) { EXPECT_NEAR(tenths, truth, 4.0); }

// Sensor k of the model reads T + kSensorOffset[k] degrees
// (docs/virtual-camera.md, The sensor).
constexpr double kSensorOffset[4] = {0, 0.3, -0.3, -0.1};

struct Snapshot {
  std::vector<uint8_t> registers;  // 0x92, 0x94, window, measurement registers
  int columns, rows, dcs, col_reduction, row_reduction, mode, integration2d;
  bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot() {
  std::vector<uint8_t> r = ChipTest::regs(0x96, 6);
  for (unsigned a : {0x92u, 0x94u, 0xD3u, 0xD5u, 0xDAu, 0xDCu}) r.push_back(ChipTest::reg(a));
  return {r, pruGetNCols(), pruGetNRowsPerHalf(), pruGetNDCS(), pruGetColReduction(), pruGetRowReduction(),
          configGetCurrentMode(), configGetIntegrationTime2D()};
}

class ChipPixelTest : public ChipTest {
 protected:
  vexil_dev_t &camera_with_frames(const std::string &setting = "1") {
    vexil_dev_t &d = bound(setting);
    EXPECT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT), 1);
    return d;
  }
};

// Without noise the pixels read exactly what the die makes them read.
TEST_F(ChipPixelTest, FourSensorReadoutsFollowTheModelTemperature) {
  vexil_dev_t &d = camera_with_frames("noise=0");
  for (const auto &[t, mode] : {std::pair{41.2, 1}, {25.0, 0}, {-10.0, 1}, {80.5, 0}}) {
    SCOPED_TRACE(testing::Message() << t << " degrees, mode " << mode);
    configLoad(mode, 0x20);
    pruSetDCS(mode == 1 ? 4 : 1);
    camera().set_temperature(t);
    SensorTemperatures roi{}, chip7{};
    ASSERT_EQ(temperatureGetTemperatureROI(0x20, &roi), 4);
    ASSERT_EQ(temperatureGetTemperatureROI_EPC660_CHIP7(0x20, &chip7), 4);
    int sum = 0;
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      expect_pixel_reading(roi.sensor[k], (t + kSensorOffset[k]) * 10);
      EXPECT_NEAR(chip7.sensor[k], (t + kSensorOffset[k]) * 10, 2.0);
      sum += roi.sensor[k];
    }
    EXPECT_EQ(static_cast<int16_t>(temperatureGetLastTempChip()), sum / 4);
    expect_pixel_reading(temperatureGetAveragedChipTemperature(0x20) * 10, (t - 0.025) * 10);
    EXPECT_NE(temperatureGetGrayscalePixel(0), 0);  // the last readout's image
  }
  EXPECT_EQ(vexil_cap_is_ongoing(&d), 0);
  EXPECT_EQ(out_.find("wrong frame size"), std::string::npos) << out_;
}

// Mode, window, binning, reductions, geometry and the measurement registers
// are what they were, whatever reductions the application had set.
TEST_F(ChipPixelTest, ReadoutsPutTheConfigurationBack) {
  struct Case {
    int mode, col_code, row_code;
    int col_after, row_after;  // reduction divisors after the readout
    bool warning;
  };
  const Case cases[] = {
      {1, 0, 0, 1, 1, false}, {0, 0, 0, 1, 1, false}, {1, 1, 1, 2, 2, false},
      {1, 0, 2, 1, 4, false}, {1, 0, 3, 1, 8, false}, {1, 0, 4, 1, 1, true},  // 16: not restorable
  };
  camera_with_frames();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " codes " << c.col_code << "," << c.row_code);
    configLoad(c.mode, 0x20);
    pruSetDCS(c.mode == 1 ? 4 : 1);
    pruSetColReduction(c.col_code);
    pruSetRowReduction(c.row_code);
    const Snapshot before = snapshot();
    out_.clear();
    SensorTemperatures s{};
    ASSERT_EQ(temperatureGetTemperatureROI(0x20, &s), 4);
    Snapshot after = snapshot();
    EXPECT_EQ(after.col_reduction, c.col_after);
    EXPECT_EQ(after.row_reduction, c.row_after);
    EXPECT_EQ(out_.find("WARNING: Invalid reduction.\n") != std::string::npos, c.warning) << out_;
    if (!c.warning) {
      EXPECT_EQ(after, before);
    }
    pruSetRowReduction(0);
    pruSetColReduction(0);
    Snapshot plain = snapshot();
    ASSERT_EQ(temperatureGetTemperatureROI_EPC660_CHIP7(0x20, &s), 4);
    after = snapshot();
    // The measurement registers end with their measurement bits cleared.
    const std::vector<uint8_t> r = plain.registers;
    EXPECT_EQ(after.registers[8], r[8] & 0x1F);
    EXPECT_EQ(after.registers[9], r[9] | 0x30);
    EXPECT_EQ(after.registers[10], r[10] & 0x1F);
    EXPECT_EQ(after.registers[11], r[11] | 0x30);
    after.registers.resize(8);
    plain.registers.resize(8);
    EXPECT_EQ(after, plain);
  }
}

TEST_F(ChipPixelTest, Epc635MeasurementFollowsTheModelTemperature) {
  camera_with_frames("chip=E1,parttype=4");
  for (double t : {41.2, 0.0, 70.0}) {
    SCOPED_TRACE(t);
    camera().set_temperature(t);
    const Snapshot before = snapshot();
    int16_t v = 0;
    ASSERT_EQ(temperatureGetTemperature635(0x20, &v), 1);
    EXPECT_NEAR(v, t * 10, 2.0);
    // gX 0x10 and gY 0x39 of the start-up are written back.
    EXPECT_EQ(reg(0xD3), 0x10);
    EXPECT_EQ(reg(0xD5), 0x39);
    Snapshot after = snapshot();
    after.registers[8] = before.registers[8];
    after.registers[9] = before.registers[9];
    EXPECT_EQ(after, before);
  }
}

// The model has no temperature pixels on one-sensor parts: a synthetic
// window (12 x 2 samples) at a known temperature stands in for its frame.
TEST_F(ChipPixelTest, OneSensorReadoutTakesItsWindowsMean) {
  camera_with_frames("chip=E1,parttype=4");
  configLoad(0, 0x20);
  ASSERT_EQ(pruSetDCS(1), 1);
  ASSERT_GT(pruSetSize(12, 2), 0);
  const uint8_t ot = reg(0xE8), st = reg(0xE9);
  const double offset = ot != 0xFF ? 1082 - (ot - 127) : 1082;
  const double slope = st != 0xFF ? 3.7424012151 - (st - 127) / 127.0 : 3.7424012151;
  for (double t : {30.0, 55.5, -5.0}) {
    SCOPED_TRACE(t);
    std::vector<uint16_t> frame(24, static_cast<uint16_t>(std::lround(2048 + offset + slope * (t - 25))));
    pruImage_t image{};
    image.info.frame_size = 48;
    image.data = frame.data();
    ASSERT_NE(pruSetImage(&image), nullptr);
    SensorTemperatures s{};
    ASSERT_EQ(temperatureGetTemperatureROI(0x20, &s), 1);
    expect_pixel_reading(s.sensor[0], t * 10);
    EXPECT_EQ(static_cast<int16_t>(temperatureGetLastTempChip()), s.sensor[0]);
    image.data = frame.data();  // taken by the readout
    ASSERT_NE(pruSetImage(&image), nullptr);
    // One sensor measured: its value, not a quarter of it.
    EXPECT_DOUBLE_EQ(temperatureGetAveragedChipTemperature(0x20), s.sensor[0] / 10.0);
  }
}

// A frame that never came reads as zero samples: a finite, very low value,
// and nothing of an earlier readout's image is taken.
TEST_F(ChipPixelTest, ReadoutWithoutFrameGivesTheDarkValue) {
  vexil_dev_t &d = camera_with_frames();
  SensorTemperatures s{};
  ASSERT_EQ(temperatureGetTemperatureROI(0x20, &s), 4);
  ASSERT_EQ(vexil_cap_set_frame_buffer(&d, nullptr, 0), 1);
  out_.clear();
  ASSERT_EQ(temperatureGetTemperatureROI(0x20, &s), 4);
  EXPECT_NE(out_.find(" get frame failed"), std::string::npos) << out_;
  for (int k = 0; k < 4; ++k) EXPECT_LT(s.sensor[k], -2000) << k;
  EXPECT_EQ(temperatureGetGrayscalePixel(0), 0);
}

}  // namespace
}  // namespace vx::test
