// The chip layer as the depth stages see it, on a bound virtual E1 camera:
// what the start-up prepares for them (Kalman state, gray table, ambient
// factor, bad-pixel map) and the link's settings, mode switch and FLIM flash.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "chip/calculation.h"
#include "chip/image.h"
#include "chip_test_support.h"
#include "depth/depth.h"

namespace {

using vx::test::ChipTest;
using Bytes = std::vector<uint8_t>;

// Tests bind a camera with bound() and then hold a reference to its chip, so c.depth shows the
// live state after each C call, while settings() has to be fetched again.
class ChipLinkTest : public ChipTest {
 protected:
  vx::chip::Chip &chip(vexil_dev_t &d) {
    vx::chip::Chip *c = vx::chip::find(&d);
    EXPECT_NE(c, nullptr);
    return *c;
  }
  // The first rows lines hold the gain and the next rows lines the offset. Each number follows a
  // space, so (1.5, -3.0, 2, 1) gives " 1.5 1.5" and then " -3 -3".
  static std::string table_text(double gain, double offset, int columns, int rows) {
    std::ostringstream o;
    for (int r = 0; r < 2 * rows; ++r) {
      for (int x = 0; x < columns; ++x) o << ' ' << (r < rows ? gain : offset);
      o << '\n';
    }
    return o.str();
  }
  static void write(const std::string &path, const std::string &text) {
    // The temporary stream closes at the end of this statement, so the text is complete on disk
    // before a later configInit reads it. An existing file is replaced, not appended to.
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(ChipLinkTest, SettingsCarryWindowAndIdentity) {
  vexil_dev_t &d = bound("chip=E1,wafer=12,chipid=345");
  vx::chip::Chip &c = chip(d);
  vx::depth::ChipSettings s = c.settings();
  EXPECT_EQ(s.wafer_id, 12);
  EXPECT_EQ(s.chip_id, 345);
  // The start-up window spans 323 - 4 + 1 = 320 columns and 125 - 6 + 1 = 120 rows.
  EXPECT_EQ(s.roi_top_left_x, 4);
  EXPECT_EQ(s.roi_bottom_right_x, 323);
  EXPECT_EQ(s.roi_top_left_y, 6);
  EXPECT_EQ(s.roi_bottom_right_y, 125);
  readOutSetROI(10, 201, 8, 99, 0x20);
  // s is a copy taken before the window changed, so it must be fetched again.
  s = c.settings();
  EXPECT_EQ(s.roi_top_left_x, 10);
  EXPECT_EQ(s.roi_bottom_right_x, 201);
  EXPECT_EQ(s.roi_top_left_y, 8);
  EXPECT_EQ(s.roi_bottom_right_y, 99);
}

TEST_F(ChipLinkTest, StartUpInitialisesKalmanAndBadPixelMap) {
  vexil_dev_t &d = bound();
  vx::chip::Chip &c = chip(d);
  // Every byte of P set to 1: a tiny positive value, not the zero of a
  // merely sized array.
  ASSERT_EQ(c.depth.kalman.p.size(), static_cast<size_t>(vx::depth::kArrayPixels));
  EXPECT_GT(c.depth.kalman.p[0], 0.0);
  // Eight bytes of 1 read as a double give about 7.7e-304, which is above zero and below this
  // bound.
  EXPECT_LT(c.depth.kalman.p[0], 1e-300);

  // A re-run start-up re-applies the window, so the bad pixel is mapped
  // onto it and the difference reference is dropped.
  vx::depth::load_corrections(c.depth, "100 050 S\n");
  // The list, the flag and P are spoilt by hand first, so the checks below pass only if the
  // start-up really renews them.
  c.depth.filters.transformed.clear();
  c.depth.filters.reference_taken = true;
  c.depth.kalman.p.assign(c.depth.kalman.p.size(), 0.5);
  ASSERT_EQ(configInit(0x20), 0);
  EXPECT_GT(c.depth.kalman.p[0], 0.0);
  EXPECT_LT(c.depth.kalman.p[0], 1e-300);
  ASSERT_EQ(c.depth.filters.transformed.size(), 1u);
  // Sensor position (100, 50) less the window origin (4, 6) is column 96, row 44, so the index is
  // 320 * 44 + 96 = 14176.
  EXPECT_EQ(c.depth.filters.transformed[0].result_index, 320 * (50 - 6) + (100 - 4));
  EXPECT_FALSE(c.depth.filters.reference_taken);

  // HDR changes the readout: same refresh.
  c.depth.filters.transformed.clear();
  c.depth.filters.reference_taken = true;
  configEnableHDR(1, 0x20);
  EXPECT_EQ(c.depth.filters.transformed.size(), 1u);
  EXPECT_FALSE(c.depth.filters.reference_taken);
}

TEST_F(ChipLinkTest, StartUpLoadsTheGrayTableAndRefusesAMalformedOne) {
  vexil_dev_t &d = bound("chip=E1,wafer=7,chipid=21");
  vx::chip::Chip &c = chip(d);
  EXPECT_EQ(configIsEnabledGrayscaleCorrection(), 0);  // no table file yet
  // The name carries the wafer and chip number given to bound(), each padded to three digits.
  const std::string path = "./grayscale660_gain_offset_W007_C021.txt";
  const int w = c.depth.cal.width, h = c.depth.cal.height;
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 240);
  std::string good = table_text(1.5, -3.0, w, h);
  write(path, good);
  ASSERT_EQ(configInit(0x20), 0);
  EXPECT_EQ(configIsEnabledGrayscaleCorrection(), 1);
  EXPECT_EQ(c.depth.gray.gain[0], 1.5);
  // The last offset is the last number in the file, so this also shows that the second half was
  // read to its end.
  EXPECT_EQ(c.depth.gray.offset[static_cast<size_t>(w) * h - 1], -3.0);

  std::string not_finite = good;
  not_finite.replace(1, 3, "nan");
  // Gain lines are longer than offset lines (1281 against 961 characters), so half the text ends
  // inside the gain rows and holds no offset at all. The other text has the full count of numbers,
  // but its first gain, at characters 1 to 3, is nan.
  const std::string bad[] = {good.substr(0, good.size() / 2), not_finite};
  for (const std::string &t : bad) {
    write(path, t);
    ASSERT_EQ(configInit(0x20), 0);
    EXPECT_EQ(configIsEnabledGrayscaleCorrection(), 0);
    EXPECT_EQ(c.depth.gray.gain[0], 1.5);  // the previous table is kept
    EXPECT_EQ(c.depth.gray.offset[5], -3.0);
  }
}

TEST_F(ChipLinkTest, AmbientFactorFollowsTheIntegrationTime) {
  vexil_dev_t &d = bound();
  vx::chip::Chip &c = chip(d);
  EXPECT_EQ(calculationGetAmbientLightFactorOrg(), 250.0);
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(), 250.0 / std::sqrt(configGetIntegrationTime3D()));
  ASSERT_EQ(calculationSetAmbientLightFactorOrg(100.0), 0);
  // 400 gives 100 / 20 = 5. The order matters: 4000 comes last because the check for time 0
  // expects its factor to be still in force.
  for (unsigned t : {400u, 1u, 2500u, 4000u}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(configSetIntegrationTime3D(t), 0);
    EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(), 100.0 / std::sqrt(t));
  }
  // A time of 0 has no root to divide by: the factor stays usable.
  ASSERT_EQ(configSetIntegrationTime3D(0), 0);
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(), 100.0 / std::sqrt(4000.0));
  // The modulation change re-applies the time, and HDR stores it alike.
  ASSERT_EQ(configSetIntegrationTime3D(900), 0);
  ASSERT_EQ(calculationSetAmbientLightFactorOrg(60.0), 0);
  configSetModulationFrequency(3, 0x20);
  // 60 / sqrt(900) = 2; with HDR on, 60 / sqrt(400) = 3 below.
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(), 2.0);
  configEnableHDR(1, 0x20);
  ASSERT_EQ(configSetIntegrationTime3D(400), 0);
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(), 3.0);
  // The start-up restores the base.
  ASSERT_EQ(configInit(0x20), 0);
  EXPECT_EQ(c.depth.ambient.factor_org, 250.0);
  EXPECT_DOUBLE_EQ(c.depth.ambient.factor, 250.0 / std::sqrt(configGetIntegrationTime3D()));
}

TEST_F(ChipLinkTest, LoadModeSwitchesModeRegistersAndDcsCount) {
  vexil_dev_t &d = bound();
  vx::chip::Chip &c = chip(d);
  configSetDCS(2, 0x20);
  struct Case {
    int mode;
    int dcs;
  };
  // The list goes up and back down, so modes 0 and 1 are also entered from a higher one. It ends
  // in mode 0, which the refused modes must leave in place.
  for (const Case &k : {Case{0, 1}, Case{1, 2}, Case{2, 2}, Case{1, 2}, Case{0, 1}}) {
    SCOPED_TRACE(k.mode);
    // Both bits are set beforehand, so mode 1 reads back 0x10 only if bit 5 was cleared.
    poke(0x92, reg(0x92) | 0x30);  // the TOF count must be written afresh
    ASSERT_TRUE(c.load_mode(k.mode));
    EXPECT_EQ(c.settings().current_mode, k.mode);
    EXPECT_EQ(c.depth.geometry.dcs, k.dcs);
    EXPECT_EQ(param(PARAM_CHIP_MODE), Bytes{static_cast<uint8_t>(k.mode)});
    if (k.mode == 1) {
      EXPECT_EQ(reg(0x92) & 0x30, 0x10);
    }
  }
  for (int m : {-1, 3}) {
    EXPECT_FALSE(c.load_mode(m));
    EXPECT_EQ(c.settings().current_mode, 0);
    EXPECT_EQ(c.depth.geometry.dcs, 1);
  }
}

TEST_F(ChipLinkTest, FlimFlashRoundTripsThroughTheRegisters) {
  vexil_dev_t &d = bound();
  vx::chip::Chip &c = chip(d);
  struct Case {
    int repetitions, width;
    Bytes rep_regs, width_regs;
    uint8_t skip;
  };
  poke(0x2F, 0x00);
  poke(0xBE, 0x00);
  poke(0xBF, 0x00);
  // The registers hold the value less one, high byte first: 1000 is stored as 999 = 0x03E7. Order
  // matters: width 0 keeps the 0x1233 of the case before it and sets only the skip bit, which the
  // last case must clear again.
  const Case cases[] = {
      {1000, 5, {0x03, 0xE7}, {0x00, 0x04}, 0x00},
      {1, 0x1234, {0x00, 0x00}, {0x12, 0x33}, 0x00},
      {1, 0, {0x00, 0x00}, {0x12, 0x33}, 0x02},  // width 0: flash skipped
      {65535, 1, {0xFF, 0xFE}, {0x00, 0x00}, 0x00},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.repetitions);
    ASSERT_TRUE(c.set_flim_flash(k.repetitions, k.width));
    EXPECT_EQ(regs(0xBA, 2), k.rep_regs);
    EXPECT_EQ(regs(0xBE, 2), k.width_regs);
    EXPECT_EQ(reg(0x2F) & 0x02, k.skip);
    EXPECT_EQ(c.flim_repetitions(), k.repetitions);
    // For width 0 this must give 0 although the width registers still hold 0x1233.
    EXPECT_EQ(c.flim_flash_width(), k.width);
  }
  // Each pair puts one value just outside the 16-bit range; the last accepted case, 65535 and 1,
  // must survive.
  for (auto [r, w] : {std::pair{-1, 1}, {65536, 1}, {1, -1}, {1, 65536}}) {
    EXPECT_FALSE(c.set_flim_flash(r, w));
    EXPECT_EQ(c.flim_repetitions(), 65535);
    EXPECT_EQ(c.flim_flash_width(), 1);
  }
  // A part that cannot skip refuses width 0 and changes nothing.
  configSetPartType(3);
  configSetIcVersion(2);
  // The 32 registers from 0xB0 to 0xCF include both the repetition and the width pair.
  const Bytes before = regs(0xB0, 0x20);
  EXPECT_FALSE(c.set_flim_flash(7, 0));
  EXPECT_EQ(regs(0xB0, 0x20), before);
  EXPECT_EQ(c.flim_repetitions(), 65535);
  EXPECT_EQ(c.flim_flash_width(), 1);
}

TEST_F(ChipLinkTest, AmbientCorrectionReadsTheChipsGrayReadout) {
  vexil_dev_t &d = bound();
  vx::chip::Chip &c = chip(d);
  c.temps.grayscale[17] = 1234;
  // The last pixel shows that the readout is taken over the full array, not just its start.
  c.temps.grayscale[vx::depth::kArrayPixels - 1] = 77;
  vx::depth::ambient_prepare(c.depth, true);
  EXPECT_EQ(c.depth.ambient.gray[17], 1234);
  EXPECT_EQ(c.depth.ambient.gray[vx::depth::kArrayPixels - 1], 77);
}

}  // namespace
