// Grayscale and FLIM flat-field correction: the arithmetic, the table and
// temporary image files, the calibrations' chip I/O, and a calibration on
// the sensor model's non-uniform gray frames.
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "chip/calculation.h"
#include "chip/pru.h"
#include "depth_model_support.h"
#include "depth_test_support.h"

namespace vx::test {
namespace {

class GrayTest : public DepthTest {
 protected:
  void SetUp() override {
    DepthTest::SetUp();
    use_part(2);
    chip.cs.wafer_id = 200;
    chip.cs.chip_id = 298;
  }
  // Sets the means of a calibration by hand and computes the tables.
  void tables(int bright, int dark) {
    state->gray.bright.assign(320 * 240, bright);
    state->gray.dark.assign(320 * 240, dark);
    ASSERT_EQ(calculationGrayscaleGainOffset(), 0);
  }
  static std::string table_text(double gain, double offset, int rows = 240, int columns = 320) {
    std::ostringstream o;
    for (int r = 0; r < 2 * rows; ++r) {
      for (int x = 0; x < columns; ++x) o << ' ' << (r < rows ? gain : offset);
      o << '\n';
    }
    return o.str();
  }
  static void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
  static constexpr const char *kTable = "./grayscale660_gain_offset_W200_C298.txt";
  ScratchDir dir_;
};

TEST_F(GrayTest, CorrectionArithmetic) {
  tables(3048, 2048);  // offsets 0, gains 1
  EXPECT_EQ(state->gray.offset[0], 0.0);
  EXPECT_EQ(state->gray.gain[12345], 1.0);
  state->gray.gain.assign(depth::kArrayPixels, 2.0);
  setCorrectGrayscaleGain(1);
  std::vector<uint16_t> img(320 * 240, 2100);
  img[5] = 65300;
  img[6] = 4000;  // (4000 - 2048) x 2 + 2048 is past the 12-bit range
  ASSERT_EQ(calculateGrayscaleCorrection(img.data()), 0);
  EXPECT_EQ(img[0], 2152);
  EXPECT_EQ(img[5], 65300);
  EXPECT_EQ(img[6], 4095);
  // Offset first, then gain; an offset past the value saturates at 0.
  state->gray.offset.assign(depth::kArrayPixels, 100.0);
  setCorrectGrayscaleOffset(1);
  setCorrectGrayscaleGain(0);
  img.assign(img.size(), 50);
  calculateGrayscaleCorrection(img.data());
  EXPECT_EQ(img[0], 0);
  // FLIM: offset 10 turns -5 into -15 and 7 into -3, per gate.
  calculationCorrectFlimOffset(1);
  state->gray.flim_offset[0].assign(depth::kArrayPixels, 10.0);
  state->gray.flim_offset[1].assign(depth::kArrayPixels, 10.0);
  state->gray.flim_gain[0].assign(depth::kArrayPixels, 1.0);
  state->gray.flim_gain[1].assign(depth::kArrayPixels, 1.0);
  std::vector<uint16_t> flim(2 * 320 * 240);
  flim[0] = static_cast<uint16_t>(-5);
  flim[320 * 240] = 7;
  uint16_t *p = flim.data();
  ASSERT_EQ(calculationFlimCorrection(&p, static_cast<int>(flim.size())), 0);
  EXPECT_EQ(static_cast<int16_t>(flim[0]), -15);
  EXPECT_EQ(static_cast<int16_t>(flim[320 * 240]), -3);
}

TEST_F(GrayTest, TableFileRoundTripsAndBadFilesAreRefusedKeepingTheTable) {
  tables(3048, 2048);
  state->gray.gain[321] = 1.23456e-3;
  state->gray.offset[7] = -12.5;
  ASSERT_EQ(calculateSaveGrayscaleGainOffset(), 0);
  std::ifstream in(kTable);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.substr(0, 22), " 1.0000e+00 1.0000e+00");
  state->gray.gain.assign(depth::kArrayPixels, 5.0);
  ASSERT_EQ(calculateLoadGrayscaleGainOffset(), 0);
  EXPECT_EQ(state->gray.gain[0], 1.0);
  EXPECT_DOUBLE_EQ(state->gray.gain[321], 1.2346e-3);
  EXPECT_EQ(state->gray.offset[7], -12.5);

  std::string good = table_text(2.0, 1.0);
  ASSERT_EQ((write(kTable, good), calculateLoadGrayscaleGainOffset()), 0);
  const std::vector<double> kept = state->gray.gain;
  auto with = [&](size_t at, const std::string &token) {
    std::string t = good;
    return t.replace(at, 4, token);
  };
  const size_t second_row = good.find('\n') + 1;
  const std::string bad[] = {
      with(1, "nan "),                                 // not finite
      with(second_row + 1, "inf "),                    // not finite
      with(1, "2.0x"),                                 // not a number
      good.substr(0, good.size() - 5),                 // last row short
      good.substr(0, second_row) + good.substr(second_row + 5),  // second row short: later rows not shifted in
      good.substr(0, good.size() / 2),                 // offsets missing
  };
  for (const std::string &t : bad) {
    write(kTable, t);
    EXPECT_EQ(calculateLoadGrayscaleGainOffset(), -1);
    EXPECT_EQ(state->gray.gain, kept);
  }
  std::remove(kTable);
  EXPECT_EQ(calculateLoadGrayscaleGainOffset(), -1);
  EXPECT_EQ(state->gray.gain, kept);
}

TEST_F(GrayTest, MeanLeavesSaturatedSamplesOutAndRestoresTheMode) {
  ASSERT_EQ(pruSetDCS(1), 1);
  state->check.adc_enabled = true;  // 4095 reads as a clipped sample
  chip.cs.current_mode = 1;
  for (int f = 0; f < 4; ++f) {
    std::vector<uint16_t> frame(320 * 240, static_cast<uint16_t>(1000 + f));
    frame[0] = f == 1 ? 4095 : 2000;
    frame[1] = 4095;
    chip.frames.push_back(frame);
  }
  std::vector<int32_t> mean(320 * 240);
  ASSERT_EQ(calculationGrayscaleMean(4, mean.data()), 0);
  EXPECT_EQ(mean[5], 1001);        // (1000 + 1001 + 1002 + 1003) / 4
  EXPECT_EQ(mean[0 + 320 * 119], 2000) << "raw sample 0 is sorted pixel (0, 119)";
  EXPECT_EQ(mean[1 + 320 * 119], depth::kSaturated);
  EXPECT_EQ(chip.modes, (std::vector<int>{0, 1}));
  // A frame that does not come: failure, and the mode still restored.
  chip.modes.clear();
  chip.frames.push_back(std::vector<uint16_t>(320 * 240, 1000));
  EXPECT_EQ(calculationGrayscaleMean(3, mean.data()), -1);
  EXPECT_EQ(chip.modes, (std::vector<int>{0, 1}));
}

TEST_F(GrayTest, FlimCalibrationRestoresFlashSettingsOnEveryPath) {
  chip.cs.flim = true;
  chip.cs.current_mode = 2;
  ASSERT_EQ(pruSetDCS(2), 2);
  const size_t samples = 2 * 320 * 240;
  for (int f = 0; f < 150; ++f) chip.frames.push_back(std::vector<uint16_t>(samples, 2048 + 600));
  EXPECT_EQ(calculationFlimCalibration("mgb"), -1) << "100 bright, then the dark frames run out";
  EXPECT_EQ(chip.repetitions, 5);
  EXPECT_EQ(chip.flash_width, 3);
  chip.frames.clear();
  for (int f = 0; f < 200; ++f) chip.frames.push_back(std::vector<uint16_t>(samples, f < 100 ? 2048 + 600 : 2048 + 100));
  ASSERT_EQ(calculationFlimCalibration("mgb"), 0);
  EXPECT_EQ(chip.repetitions, 5);
  EXPECT_EQ(calculateIsFlimCorrectionAvailable(), 1);
  EXPECT_TRUE(std::ifstream("./epc502_mgb_gain_offset_W200_C298.txt").good());
  EXPECT_FALSE(std::ifstream("./epc502_mga_gain_offset_W200_C298.txt").good());
}

// A chip link on an in-process model camera: frames through the wire, the
// chip mode through its parameter.
class ModelLink final : public depth::ChipLink {
 public:
  vexil_dev_t *dev = nullptr;
  int mode = 1;
  depth::ChipSettings settings() const override {
    depth::ChipSettings s;
    s.current_mode = mode;
    return s;
  }
  int chip_temperature() override { return 0; }
  depth::FrameTemperatures frame_temperatures() const override { return {}; }
  void write_register(uint8_t, uint8_t) override {}
  bool capture_frame(std::span<uint16_t> samples, vexil_frame_info_t &info) override {
    if (!vexil_cap_snapshot(dev, samples.data(), static_cast<int>(samples.size() * 2), &info)) return false;
    // The frame's size as the EPC driver's description gives it: one gray
    // image of 320 x 240 in grayscale mode, four DCS images otherwise.
    info.frame_size = (mode == 0 ? 1 : 4) * 320 * 240 * 2;
    return true;
  }
  void console(std::string_view) override {}
  bool load_mode(int m) override {
    vexil_param_t p{};
    p.param_id = 10;
    p.param_val_len = 1;
    p.param_val[0] = static_cast<uint8_t>(m);
    if (!vexil_param_batch_set(dev, &p, 1)) return false;
    mode = m;
    return true;
  }
};

// The model's gray value is 2048 + o_p + g_p (A + B). A black scene under
// ambient light (A = 0) lights every pixel alike, so the bright step sees
// the pixels' gains and offsets, the dark step (no light) their offsets.
TEST_F(GrayTest, CalibrationOnTheModelRemovesItsGrayNonUniformity) {
  const int n = 320 * 240;
  ASSERT_EQ(pruSetDCS(1), 1);
  ModelLink model;
  depth::bind(state.get(), &model);
  auto with_camera = [&](const std::string &setting, auto &&body) {
    vexil_init("gray-model.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    vexil_dev_t dev{};
    ASSERT_EQ(vexil_vcam_attach(setting.c_str()), 1);
    ASSERT_EQ(vexil_dev_open(&dev), &dev);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT));
    model.dev = &dev;
    model.mode = 1;
    body();
    vexil_dev_close(&dev);
    vexil_vcam_detach_all();
    vexil_uninit();
  };
  const std::string base = "chip=E1,wafer=200,chipid=298,noise=0.1,refl=0,scene=wall:1,";
  std::vector<uint16_t> lit;
  with_camera(base + "ambient=1500", [&] {
    ASSERT_EQ(calculationCalibrateGrayscale(1), 0);
    EXPECT_EQ(model.mode, 1) << "mode restored";
    model.load_mode(0);
    uint16_t *out = nullptr;
    ASSERT_EQ(calculationBWSorted(&out), n);
    lit.assign(out, out + n);
  });
  with_camera(base + "ambient=0", [&] { ASSERT_EQ(calculationCalibrateGrayscale(0), 0); });
  ASSERT_EQ(calculateLoadGrayscaleGainOffset(), 0);

  auto spread = [&](const std::vector<uint16_t> &v) {
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / n;
    double var = 0.0;
    for (uint16_t x : v) var += (x - mean) * (x - mean);
    return std::sqrt(var / n);
  };
  const double light = std::accumulate(lit.begin(), lit.end(), 0.0) / n - 2048.0;
  ASSERT_GT(light, 500.0);
  ASSERT_LT(light, 1800.0) << "clipped";
  // Injected: gains within about 2 % of the light (about 1050 steps here),
  // offsets of about 3 steps: a spread of about 20 steps. Left after the
  // correction: about 1.
  const double injected = spread(lit);
  ASSERT_GT(injected, 15.0);
  std::vector<uint16_t> corrected = lit;
  setCorrectGrayscaleOffset(1);
  setCorrectGrayscaleGain(1);
  ASSERT_EQ(calculateGrayscaleCorrection(corrected.data()), 0);
  // Left: the frame's own noise (sigma 0.1 x sqrt(1 + 0.1 light)) and rounding.
  const double noise = 0.1 * std::sqrt(1.0 + 0.1 * light);
  EXPECT_LT(spread(corrected), noise + 1.0) << "injected " << injected;
  EXPECT_LT(spread(corrected), injected / 10.0);
}

}  // namespace
}  // namespace vx::test
