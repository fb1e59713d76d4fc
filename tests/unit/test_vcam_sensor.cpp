// The virtual camera's sensor on its registers: identity and EEPROM, boot
// status, clocks and integration against parameter 13, the frame shape the
// registers select, temperatures through every path, the DLL lock.
#include <gtest/gtest.h>

#include <cmath>

#include "vcam/camera_model.h"
#include "vcam_sensor_support.h"

namespace {

using namespace vcam_test;
using vexil::vcam::CameraModel;
using vexil::vcam::CameraOptions;

uint8_t reg(Host& h, uint8_t r) { return static_cast<uint8_t>(h.reg_read(r, 1).value().at(0)); }

TEST(VcamSensor, IdentityAgreesWithChipInformationForEveryPartType) {
  for (uint8_t part : {2, 3, 4, 5}) {
    SCOPED_TRACE(static_cast<int>(part));
    CameraOptions o = sensor_options(part);
    o.wafer_id = 0x1234;
    o.chip_id = 0x0567;
    o.part_version = 6;
    Camera cam(o);
    Host h(cam);
    const auto chip = h.params_get({7}).value();
    EXPECT_EQ(le16(&chip[0][2]), 6);       // part version
    EXPECT_EQ(le16(&chip[0][4]), 0x0567);  // chip id
    EXPECT_EQ(le16(&chip[0][6]), 0x1234);  // wafer id
    EXPECT_EQ(reg(h, 0x01), 6);            // IC version
    // Cells 0xF5..0xFB, one read of 0x12 each, the address advancing.
    ASSERT_TRUE(h.reg_write(0x11, {0xF5}));
    std::vector<uint8_t> cells;
    for (int i = 0; i < 7; ++i) cells.push_back(reg(h, 0x12));
    EXPECT_EQ(cells, (std::vector<uint8_t>{0x01, 0x12, 0x34, 0x05, 0x67, part, 6}));
  }
}

TEST(VcamSensor, TwoByteWriteFromTheAddressRegisterStoresAnEepromCell) {
  Camera cam(sensor_options());
  Host h(cam);
  ASSERT_TRUE(h.reg_write(0x11, {0xFA, 0x03}));
  EXPECT_EQ(cam.eeprom(0xFA), 3);
  ASSERT_TRUE(h.reg_write(0x11, {0xFA}));
  EXPECT_EQ(reg(h, 0x12), 3);
  EXPECT_EQ(reg(h, 0x11), 0xFB);
}

TEST(VcamSensor, StatusShowsBootModeUntilTheNormalModeSequenceRan) {
  Camera cam(sensor_options());
  Host h(cam);
  EXPECT_EQ(reg(h, 0x7E) & 0x80, 0x80);
  ASSERT_TRUE(h.reg_write(0x7E, {0x00}));  // a status register keeps what it reports
  EXPECT_EQ(reg(h, 0x7E) & 0x80, 0x80);
  ASSERT_TRUE(h.reg_write(0x7D, {0x04}));  // normal mode without the PLL first: no change
  EXPECT_EQ(reg(h, 0x7E) & 0x80, 0x80);
  for (auto [r, v] : {std::pair{0x7D, 0x9F}, {0x80, 0x00}, {0x7D, 0x94}, {0x7D, 0x84}, {0x7D, 0x04}, {0x80, 0x3F}})
    ASSERT_TRUE(h.reg_write(static_cast<uint32_t>(r), {static_cast<uint32_t>(v)}));
  EXPECT_EQ(reg(h, 0x7E) & 0x80, 0);
  ASSERT_TRUE(h.reset(1));
  EXPECT_EQ(reg(h, 0x7E) & 0x80, 0x80);
}

TEST(VcamSensor, IntegrationRegistersAndParameterThirteenAgree) {
  Camera cam(sensor_options());
  Host h(cam);
  // 96 MHz system clock, divider code 3: 1000 µs is multiplier 1, count 23999.
  ASSERT_TRUE(h.reg_write(0x85, {0x03}));
  ASSERT_TRUE(h.param_set(13, {0xE8, 0x03}, 2));
  EXPECT_EQ(h.reg_read(0xA0, 4).value(), (std::vector<uint32_t>{0x00, 0x01, 0x5D, 0xBF}));
  // Long times take a larger multiplier; the parameter reads what the chip applies.
  ASSERT_TRUE(h.param_set(13, {0x88, 0x13}, 2));  // 5000 µs
  EXPECT_EQ(reg(h, 0xA1), 2);
  EXPECT_EQ(le16(&h.params_get({13}).value()[0][2]), 5000);
  // Registers written by the host: multiplier 2, count 11999 at 41.67 ns is 1000 µs.
  ASSERT_TRUE(h.reg_write(0xA0, {0x00, 0x02, 0x2E, 0xDF}));
  EXPECT_EQ(le16(&h.params_get({13}).value()[0][2]), 1000);
  // A faster modulation clock shortens what the same registers give.
  ASSERT_TRUE(h.reg_write(0x85, {0x01}));
  EXPECT_EQ(le16(&h.params_get({13}).value()[0][2]), 500);
}

TEST(VcamSensor, ModulationFrequencyFollowsTheClockRegisters) {
  struct Case {
    uint8_t shift, pll, divider, control;
    double khz;
  };
  const Case cases[] = {
      {0x00, 0x17, 0x01, 0x3F, 12000}, {0x00, 0x17, 0x00, 0x3F, 24000}, {0x00, 0x17, 0x1F, 0x3F, 750},
      {0x00, 0x13, 0x01, 0x3F, 10000}, {0x10, 0x17, 0x01, 0x3F, 6000},  {0x00, 0x17, 0x00, 0x7F, 36000},
  };
  for (const Case& c : cases) {
    Camera cam(sensor_options());
    Host h(cam);
    ASSERT_TRUE(h.reg_write(0x80, {c.control, c.shift, c.pll}));
    ASSERT_TRUE(h.reg_write(0x85, {c.divider}));
    EXPECT_DOUBLE_EQ(cam.frame_conditions().readout.modulation_khz, c.khz) << int(c.pll) << " " << int(c.divider);
  }
}

TEST(VcamSensor, FramesTakeTheShapeTheRegistersAndTheModeSelect) {
  struct Case {
    uint8_t part;
    std::vector<uint32_t> roi;  // 0x96..0x9B
    uint8_t readout;            // 0x94
    uint8_t sequencer;          // 0x92
    uint8_t mode;               // parameter 10
    uint16_t format, width, height;
    uint32_t bytes;
  };
  const Case cases[] = {
      {2, {0, 4, 1, 0x43, 6, 125}, 0x00, 0x31, 1, 2, 320, 240, 320 * 240 * 8},
      {2, {0, 4, 1, 0x43, 6, 125}, 0x00, 0x11, 1, 2, 320, 240, 320 * 240 * 4},  // two DCS
      {2, {0, 4, 1, 0x43, 6, 125}, 0x00, 0x31, 0, 0, 320, 240, 320 * 240 * 2},  // grayscale
      {2, {0, 4, 1, 0x43, 6, 125}, 0x11, 0x31, 1, 2, 160, 240, 160 * 240 * 8},  // horizontal binning
      {2, {0, 4, 1, 0x43, 6, 125}, 0x24, 0x31, 1, 2, 320, 120, 320 * 120 * 8},  // vertical binning
      {2, {0, 4, 1, 0x43, 6, 125}, 0x0C, 0x31, 1, 2, 320, 30, 320 * 30 * 8},   // row reduction 3
      {2, {0, 0, 1, 0x47, 124, 125}, 0x00, 0x01, 0, 0, 328, 4, 328 * 4 * 2},   // temperature rows
      {2, {0, 4, 1, 0x60, 6, 200}, 0x00, 0x31, 1, 2, 324, 240, 324 * 240 * 8}, // clipped to the array
      {4, {0, 4, 0, 163, 6, 65}, 0x00, 0x31, 1, 2, 160, 60, 160 * 60 * 8},
      {4, {0, 4, 0, 163, 6, 65}, 0x00, 0x01, 0, 0, 160, 60, 160 * 60 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.part) + " " + std::to_string(c.readout) + " " + std::to_string(c.mode));
    Camera cam(sensor_options(c.part));
    Host h(cam);
    ASSERT_TRUE(h.reg_write(0x96, c.roi));
    ASSERT_TRUE(h.reg_write(0x94, {c.readout}));
    ASSERT_TRUE(h.reg_write(0x92, {c.sequencer}));
    ASSERT_TRUE(h.param_set(10, {c.mode}, 1));
    const auto f = grab(cam, h);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.frfmt, c.format);
    EXPECT_EQ(f->header.width, c.width);
    EXPECT_EQ(f->header.height, c.height);
    EXPECT_EQ(f->data.size(), c.bytes);
  }
}

// The register readout: the 14-bit reading over 4, less 2048, with offset
// and slope trims adding up from sensor to sensor, at 27 degrees.
std::vector<double> register_temperatures(Host& h, bool small) {
  const auto t = h.reg_read(0x60, 8).value();
  const auto trims = h.reg_read(0xE8, 8).value();
  double offset = small ? 1397.46 : 1082, slope = small ? 4.678 : 3.7424012151;
  std::vector<double> out;
  for (int k = 0; k < (small ? 1 : 4); ++k) {
    const int raw = static_cast<int>(((((t[2 * k] * 256) & 0x3FFF) | t[2 * k + 1]) * 0.25 + 0.5 - 2048));
    if (trims[2 * k] != 0xFF) offset -= (trims[2 * k] - 127.0) / (small ? 1.0859 : 1);
    if (trims[2 * k + 1] != 0xFF) slope -= (trims[2 * k + 1] - 127.0) / (small ? 79.375 : 127);
    out.push_back((raw - offset) / slope + 27);
  }
  return out;
}

TEST(VcamSensor, TemperaturesFollowTheModelThroughEveryPath) {
  for (uint8_t part : {2, 4}) {
    SCOPED_TRACE(static_cast<int>(part));
    const bool small = part == 4;
    Camera cam(sensor_options(part));
    Host h(cam);
    for (double t : {25.0, 41.2, 63.7}) {
      SCOPED_TRACE(t);
      cam.set_temperature(t);
      // Parameter 15: four sensors near the model temperature, then the illumination.
      const auto p = h.params_get({15}).value()[0];
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(static_cast<int16_t>(le16(&p[2 + 2 * k])) / 10.0, t, 0.35);
      EXPECT_NEAR(static_cast<int16_t>(le16(&p[10])) / 10.0, t - 2.7, 0.05);
      // The frame header.
      const auto f = grab(cam, h);
      ASSERT_TRUE(f);
      EXPECT_NEAR(f->header.temp_sensor / 10.0, t, 0.15);
      EXPECT_NEAR(f->header.temp_ib / 10.0, t - 2.7, 0.05);
      // The register readout, and the measurement readout (0xD3 bits 5 and 6).
      for (double r : register_temperatures(h, small)) EXPECT_NEAR(r, t, 0.5);
      const uint8_t d3 = reg(h, 0xD3);
      ASSERT_TRUE(h.reg_write(0xD3, {d3 | 0x60u}));
      const auto v = h.reg_read(0x60, 8).value();
      for (int k = 0; k < (small ? 1 : 4); ++k) {
        const double offset = small ? -268 : static_cast<int>(reg(h, static_cast<uint8_t>(0xE8 + 2 * k)) / 4.7 - 299);
        EXPECT_NEAR((v[2 * k] * 256 + v[2 * k + 1] - 8192) * 0.134 + offset, t, 0.35);
      }
      ASSERT_TRUE(h.reg_write(0xD3, {d3}));
    }
  }
}

TEST(VcamSensor, TemperaturePixelsOfAGrayFrameGiveTheDieTemperature) {
  CameraOptions o = sensor_options();
  o.sensor.noise = 1;  // the four samples of each sensor average the noise down
  Camera cam(o);
  Host h(cam);
  cam.set_temperature(33.3);
  ASSERT_TRUE(h.reg_write(0x94, {0}));
  ASSERT_TRUE(h.reg_write(0x96, {0x00, 0x00, 0x01, 0x47, 0x7C, 0x7D}));
  ASSERT_TRUE(h.param_set(10, {0}, 1));
  const auto f = grab(cam, h);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->data.size(), 4u * 328 * 2);
  const auto trims = h.reg_read(0xE8, 8).value();
  const int samples[4][4] = {{0, 1, 656, 657}, {326, 327, 982, 983}, {328, 329, 984, 985}, {654, 655, 1310, 1311}};
  for (int k = 0; k < 4; ++k) {
    int sum = 0;
    for (int i : samples[k]) sum += f->sample(static_cast<std::size_t>(i)) & 0x0FFF;
    const double raw = std::floor((sum - 8192) / 4.0);
    const double offset = 1082 - (trims[2 * k] - 127.0);
    const double slope = 3.7424012151 - (trims[2 * k + 1] - 127.0) / 127;
    EXPECT_NEAR((raw - offset) / slope + 25, cam.parameter(15).u16_at(2 * k) / 10.0, 1.0) << k;
  }
}

TEST(VcamSensor, TemperatureDriftsAtTheSetRate) {
  CameraModel m(sensor_options());
  const auto t0 = vexil::vcam::Clock::now();
  m.set_temperature(t0, 30.0, 2.0);
  EXPECT_DOUBLE_EQ(m.temperature(t0), 30.0);
  EXPECT_NEAR(m.temperature(t0 + std::chrono::seconds(90)), 33.0, 1e-9);
  m.settle(t0 + std::chrono::seconds(90));
  EXPECT_EQ(m.parameters().get(15).u16_at(0), 330);
  m.set_temperature(t0, 30.0, 0);  // held
  EXPECT_DOUBLE_EQ(m.temperature(t0 + std::chrono::minutes(10)), 30.0);
}

// Bit length of a DLL measurement word.
int bl(uint32_t x) {
  int n = 0;
  for (; x != 0; x >>= 1) ++n;
  return n;
}

TEST(VcamSensor, DllLocksWhenTakenOutOfBypass) {
  Camera cam(sensor_options());
  Host h(cam);
  // Bypassed: a measurement reports no lock.
  ASSERT_TRUE(h.reg_write(0xA4, {1}));
  EXPECT_EQ(reg(h, 0x70) & 3, 0);

  ASSERT_TRUE(h.reg_write(0xA6, {0x18, 0xFF, 0x25, 0x7F, 0x00, 0x01}));
  ASSERT_TRUE(h.reg_write(0xAE, {0x00}));
  int locks = 0, attempts = 0;
  std::vector<int> fine, coarse;
  while (locks < 10 && attempts < 100) {
    ++attempts;
    ASSERT_TRUE(h.reg_write(0xA4, {1}));
    if ((reg(h, 0x70) & 3) != 3) continue;
    ++locks;
    const auto m = h.reg_read(0x74, 6).value();
    fine.push_back(static_cast<int>(m[4] * 256 + bl(m[0] * 256 + m[1]) * 16 + bl(m[2] * 256 + m[3])));
    coarse.push_back(static_cast<int>(m[5]));
  }
  EXPECT_EQ(locks, 10);
  EXPECT_LT(attempts, 15);
  for (std::size_t i = 1; i < fine.size(); ++i) {
    EXPECT_EQ(coarse[i], coarse[0]);
    EXPECT_LE(std::abs(fine[i] - fine[0]), 2);
  }
  EXPECT_GE(fine[0], 0x100);
}

TEST(VcamSensor, TimingRegistersKeepWhatWasWritten) {
  Camera cam(sensor_options());
  Host h(cam);
  // FLIM skip bits and T1..flash width, and a divider with bits beyond its field.
  std::vector<uint32_t> flim(16);
  for (uint32_t i = 0; i < 16; ++i) flim[i] = 0x10 + 7 * i;
  ASSERT_TRUE(h.reg_write(0xB0, flim));
  ASSERT_TRUE(h.reg_write(0x2F, {0x7E}));
  ASSERT_TRUE(h.reg_write(0x85, {0xE3}));
  EXPECT_EQ(h.reg_read(0xB0, 16).value(), flim);
  EXPECT_EQ(reg(h, 0x2F), 0x7E);
  EXPECT_EQ(reg(h, 0x85), 0xE3);
  EXPECT_DOUBLE_EQ(cam.frame_conditions().readout.modulation_khz, 6000);  // the field is 5 bits
}

TEST(VcamSensor, RecorderShowsEveryRegisterTransfer) {
  Camera cam(sensor_options());
  Host h(cam);
  cam.clear_requests();
  ASSERT_TRUE(h.reg_write(0x11, {0xF6}));
  ASSERT_TRUE(h.reg_read(0x12, 1));
  ASSERT_TRUE(h.reg_read(0x12, 1));
  int writes = 0, reads = 0;
  for (const auto& r : cam.requests()) {
    if (r.setup.request != 0xC2) continue;
    if (r.setup.value == 0) ++writes;
    if (r.setup.value == 1) ++reads;
  }
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(reads, 4);  // two requests and two read phases
}

}  // namespace
