// The fast depth paths against the scalar code, byte for byte: two states
// configured alike, one held to the scalar code, decode the same random and
// model frames; results and the state each leaves behind must agree.
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "depth/fast.h"
#include "depth_test_support.h"
#include "test_support.h"
#include "vexil.h"

namespace vx::test {
namespace {

using depth::DepthState;
using depth::Kind;

// One configuration of the calculator, its checkers and the calibration.
struct Config {
  int part = 2;
  bool saturation = false;
  bool adc = false;
  int hysteresis_upper = 0;
  int hysteresis_width = 0;
  int drnu = 0;             // 0, 1 or 2
  bool calibrated = true;   // a calibration of this camera is loaded
  uint32_t cal_khz = 12000; // the calibration's frequency (the chip runs 12000)
  bool temperature = false;
  int steps = 30;           // distance images loaded
  bool second_set = false;  // modulation-frequency mode 2
  bool default_offset = true;
  int offset_phase = 0;
  int roi_x = 4, roi_y = 6;
  int cal_width = 0, cal_height = 0;  // 0: the sensor's
  bool resized = false;     // the sensor's size set after the images load
  uint16_t mask = 0;        // the calculator's pixel mask; 0: the part's
  int pi_delay = 1, dual_mgx = 0, pn = 0;
  bool add_arg = false;
  bool ambient = false;
  int dcs = 4;
  bool smooth = false;      // curves and frames that change slowly along a row
};

class DepthFastTest : public DepthTest {
 protected:
  void configure(DepthState &s, const Config &c, uint32_t seed) {
    s.chip = &chip;
    chip.cs.part_type = c.part;
    chip.cs.mod_freq_mode = c.second_set ? 2 : 0;
    chip.cs.roi_top_left_x = c.roi_x;
    chip.cs.roi_top_left_y = c.roi_y;
    chip.cs.add_arg_enabled = c.add_arg;
    chip.cs.add_arg_threshold = 900;
    chip.frame_temps = {317, 262};
    depth::pru_init(s);
    if (c.dcs != 4) depth::pru_set_dcs(s, c.dcs);
    const bool upper = depth::upper_aligned_part(c.part);
    if (upper) {
      s.calc.pixel_mask = 0xFFFF;
      s.check.adc_min = 16;
      s.check.adc_max = 65503;
    }
    if (c.mask != 0) s.calc.pixel_mask = c.mask;
    s.check.saturation_enabled = c.saturation;
    s.check.adc_enabled = c.adc;
    depth::hysteresis_set_thresholds(s, c.hysteresis_upper, c.hysteresis_width);
    s.switches.pi_delay = c.pi_delay;
    s.switches.dual_mgx = c.dual_mgx;
    s.switches.pn = c.pn;
    s.switches.ambient_light = c.ambient;
    const int w = upper ? 160 : 320, h = upper ? 60 : 240;
    s.cal.width = c.cal_width > 0 ? c.cal_width : w;
    s.cal.height = c.cal_height > 0 ? c.cal_height : h;
    if (c.calibrated) {
      ASSERT_TRUE(depth::set_calibration(s, {c.cal_khz, 2900, 300, 298.2, 280}, true));
    }
    std::mt19937 rng(seed);
    const size_t plane = static_cast<size_t>(s.cal.width) * s.cal.height;
    if (c.drnu == 2 && c.calibrated) {
      // Rising curves with per-pixel offsets; some pixels flat or out of order.
      const double lsb = 298.2 * 30000.0 / 12491.0;
      std::vector<uint16_t> images(plane * std::max(c.steps, 1));
      for (size_t j = 0; j < plane; ++j) {
        const int base = c.smooth ? 300 + static_cast<int>(j % s.cal.width) : static_cast<int>(rng() % 4000);
        const unsigned kind = rng() % (c.smooth ? 64 : 16);
        for (int l = 0; l < c.steps; ++l) {
          int v = base + static_cast<int>(l * lsb) + static_cast<int>(rng() % 40);
          if (kind == 0) v = base;
          if (kind == 1 && l == c.steps / 2) v = base + 9000;
          if (kind == 2) v = static_cast<int>(rng() % 24000);  // no order at all
          images[l * plane + j] = static_cast<uint16_t>(v);
        }
      }
      ASSERT_TRUE(depth::set_distance_images(s, c.second_set ? 1 : 0, images, c.steps));
    }
    if (c.resized) {
      s.cal.width = w;
      s.cal.height = h;
    }
    if (c.drnu == 1) {
      std::vector<int32_t> lut(depth::kArrayPixels);
      for (int step = 0; step < 20; ++step) {
        for (int32_t &e : lut) e = static_cast<int32_t>(rng() % 600) - 300;
        ASSERT_TRUE(depth::set_lut_plane(s, step, lut));
      }
    }
    depth::set_drnu_mode(s, c.drnu, false);
    depth::set_temperature_enabled(s, c.temperature ? 1 : 0, false);
    s.cal.default_offset_enabled = c.default_offset ? 1 : 0;
    if (c.offset_phase != 0) s.cal.offset_phase = c.offset_phase;
  }

  // Random raw samples: sine phasors of every strength (clipping at both
  // ends), the edges of the ADC window and of saturation, and noise in the
  // bits the pixel mask removes.
  static std::vector<uint16_t> random_frame(const DepthState &s, std::mt19937 &rng) {
    const bool upper = s.calc.upper_aligned;
    const int pixels = s.geometry.pixels();
    const int dcs = s.geometry.dcs;
    std::vector<uint16_t> f(static_cast<size_t>(pixels) * dcs);
    static constexpr std::array<uint16_t, 10> edges12 = {0, 1, 2, 2047, 2048, 4093, 4094, 4095, 0x1FFF, 0xFFFF};
    static constexpr std::array<uint16_t, 11> edges16 = {0,      15,     16,     17,     0x7FF0, 0x8000,
                                                         65503,  65504,  65519,  65520,  65535};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < pixels; ++i) {
      const unsigned pick = rng() % 8;
      const double a = 2200.0 * unit(rng) * unit(rng);
      const double phi = 2.0 * M_PI * unit(rng);
      for (int k = 0; k < dcs; ++k) {
        uint16_t v;
        if (pick == 0) {
          v = upper ? edges16[rng() % edges16.size()] : edges12[rng() % edges12.size()];
        } else if (pick == 1) {
          v = static_cast<uint16_t>(rng() & (upper ? 0xFFFF : 0x0FFF));
        } else {
          const long q = std::lround(std::clamp(2048.0 + a * std::cos(phi - k * M_PI / 2.0), 0.0, 4095.0));
          v = static_cast<uint16_t>(upper ? (q << 4) | (rng() & 15) : q);
          if (!upper && pick == 2) v = static_cast<uint16_t>(v | (rng() & 0xF000));
        }
        f[static_cast<size_t>(k) * pixels + i] = v;
      }
    }
    return f;
  }

  // A scene whose distance changes slowly along each raw line, at a slope
  // of its own per line, so that neighbouring pixels mostly fall on one
  // calibration step or the next and every step is met; a few pixels random.
  static std::vector<uint16_t> smooth_frame(const DepthState &s, std::mt19937 &rng) {
    std::vector<uint16_t> f = random_frame(s, rng);
    const int pixels = s.geometry.pixels();
    const int columns = s.geometry.columns;
    for (int i = 0; i < pixels; ++i) {
      if (rng() % 32 == 0) continue;
      const int line = i / columns, x = i % columns;
      const double phase = std::fmod(997.0 * line + (line % 7 * 9 + 1) * x, 30000.0);
      for (int k = 0; k < 4; ++k) {
        const double v = 2048.0 + 1500.0 * std::cos(2.0 * M_PI * phase / 30000.0 - k * M_PI / 2.0);
        const long q = std::lround(v) + static_cast<long>(rng() % 5) - 2;
        f[static_cast<size_t>(k) * pixels + i] = static_cast<uint16_t>(s.calc.upper_aligned ? q << 4 : q);
      }
    }
    return f;
  }

  // Runs `decode` on both states and compares what they hand back and keep.
  template <class Decode>
  void expect_same(DepthState &fast, DepthState &ref, std::vector<uint16_t> frame, Decode decode,
                   const std::string &what) {
    std::vector<uint16_t> copy = frame;
    Pending pf(std::move(frame)), pr(std::move(copy));
    ASSERT_NE(depth::pru_set_image(fast, &pf.record), nullptr) << what;
    ASSERT_NE(depth::pru_set_image(ref, &pr.record), nullptr) << what;
    uint16_t *out_fast = nullptr, *out_ref = nullptr;
    const int n_fast = decode(fast, &out_fast);
    const int n_ref = decode(ref, &out_ref);
    ASSERT_EQ(n_fast, n_ref) << what;
    for (int i = 0; i < n_ref; ++i) ASSERT_EQ(out_fast[i], out_ref[i]) << what << " value " << i;
    ASSERT_EQ(fast.check.hysteresis_state, ref.check.hysteresis_state) << what;
    ASSERT_EQ(0, std::memcmp(fast.calc.pixel_dcs, ref.calc.pixel_dcs, sizeof ref.calc.pixel_dcs)) << what;
    ASSERT_EQ(fast.calc.arg1, ref.calc.arg1) << what;
    ASSERT_EQ(fast.calc.arg2, ref.calc.arg2) << what;
    ASSERT_EQ(fast.calc.index_memory, ref.calc.index_memory) << what;
    ASSERT_EQ(fast.check.saturated, ref.check.saturated) << what;
    ASSERT_EQ(fast.cal.frequency_warned, ref.cal.frequency_warned) << what;
  }

  // Three frames in a row (the hysteresis carries over), distance with
  // amplitude, distance alone and amplitude alone, with the fast paths held
  // to the build `isa` (where the processor has it).
  void check_config(const Config &c, uint32_t seed, const std::string &what, int isa) {
    auto fast = std::make_unique<DepthState>();
    auto ref = std::make_unique<DepthState>();
    configure(*fast, c, seed);
    configure(*ref, c, seed);
    fast->fast_isa = isa;
    ref->reference = true;
    std::mt19937 rng(seed ^ 0x9e3779b9u);
    for (int frame = 0; frame < 3; ++frame) {
      const std::string at = what + " frame " + std::to_string(frame);
      chip.frame_temps = {static_cast<int>(rng() % 300) - 50, static_cast<int>(rng() % 300) - 50};
      const auto f = c.smooth ? smooth_frame(*ref, rng) : random_frame(*ref, rng);
      expect_same(*fast, *ref, f, [](DepthState &s, uint16_t **o) { return depth::distance_sorted(s, Kind::both, o); },
                  at + " both");
      expect_same(*fast, *ref, f,
                  [](DepthState &s, uint16_t **o) { return depth::distance_sorted(s, Kind::distance, o); },
                  at + " distance");
      expect_same(*fast, *ref, f, [](DepthState &s, uint16_t **o) { return depth::amplitude_sorted(s, o); },
                  at + " amplitude");
    }
  }
};

// One test per build level (baseline, AVX2, AVX-512), so each stays short
// under the sanitizers.
class DepthFastBuildTest : public DepthFastTest, public ::testing::WithParamInterface<int> {};

TEST_P(DepthFastBuildTest, RandomFramesMatchTheReferenceForEveryConfiguration) {
  const int isa = GetParam();
  struct Case {
    const char *name;
    Config c;
  };
  std::vector<Case> cases = {
      {"plain", {}},
      {"driver default", {.drnu = 2, .temperature = true}},
      {"driver default, checks", {.saturation = true, .adc = true, .drnu = 2, .temperature = true}},
      {"hysteresis", {.saturation = true, .adc = true, .hysteresis_upper = 300, .hysteresis_width = 100, .drnu = 2}},
      {"hysteresis without width", {.hysteresis_upper = 40, .drnu = 2, .temperature = true}},
      {"mode 2, set 1", {.adc = true, .drnu = 2, .temperature = true, .second_set = true}},
      {"mode 2, own offset", {.drnu = 2, .temperature = true, .default_offset = false, .offset_phase = -7321}},
      {"mode 2, few steps", {.drnu = 2, .temperature = true, .steps = 2}},
      {"mode 2, five steps", {.adc = true, .drnu = 2, .temperature = true, .steps = 5}},
      {"mode 2, resized after loading",
       {.drnu = 2, .temperature = true, .cal_width = 200, .cal_height = 100, .resized = true}},
      {"mode 2, one step", {.drnu = 2, .steps = 1}},
      {"mode 2, no steps", {.drnu = 2, .steps = 0}},
      {"mode 2, window moved", {.drnu = 2, .temperature = true, .roi_x = 10, .roi_y = 9}},
      {"mode 2, window before the area", {.drnu = 2, .roi_x = 0, .roi_y = 2}},
      {"mode 2, small calibration", {.drnu = 2, .temperature = true, .cal_width = 200, .cal_height = 100}},
      // The window reaches the last pixel of a calibration of the whole array.
      {"mode 2, whole array",
       {.drnu = 2, .temperature = true, .roi_x = 12, .roi_y = 18, .cal_width = 328, .cal_height = 252}},
      {"mode 2, smooth scene", {.drnu = 2, .temperature = true, .smooth = true}},
      {"mode 2, smooth scene, five steps", {.adc = true, .drnu = 2, .steps = 5, .smooth = true}},
      {"mode 2, smooth scene, whole array",
       {.drnu = 2, .roi_x = 12, .roi_y = 18, .cal_width = 328, .cal_height = 252, .smooth = true}},
      {"mode 2, other frequency", {.adc = true, .drnu = 2, .cal_khz = 20000, .temperature = true}},
      {"mode 2, frequency not recorded", {.drnu = 2, .cal_khz = 0, .temperature = true}},
      {"mode 2, not calibrated", {.drnu = 2, .calibrated = false, .temperature = true}},
      {"mode 1", {.adc = true, .drnu = 1, .temperature = true}},
      {"mode 1, other frequency", {.drnu = 1, .cal_khz = 15000}},
      {"temperature alone", {.saturation = true, .temperature = true}},
      {"offset alone", {.adc = true, .offset_phase = 29999}},
      // Differences past the single-precision range of the calculation.
      {"mask of 16 bits", {.drnu = 2, .temperature = true, .mask = 0xFFFF}},
      {"mask at the single-precision limit", {.saturation = true, .mask = 0x3FFE}},
      {"negative offset", {.offset_phase = -61234}},
      {"two DCS", {.drnu = 2, .pi_delay = 0}},
      {"dual MGX", {.drnu = 2, .dual_mgx = 1}},
      {"pseudo-noise", {.drnu = 2, .temperature = true, .pn = 1}},
      {"AddArg filter", {.drnu = 2, .add_arg = true}},
      {"ambient light", {.drnu = 2, .temperature = true, .ambient = true}},
      {"DCS count 2", {.drnu = 2, .dcs = 2}},
  };
  // Every part type, with and without the checks.
  for (int part : {0, 1, 3, 4, 5, 6, 7}) {
    cases.push_back({"part", {.part = part, .saturation = true, .adc = true, .drnu = 2, .temperature = true}});
    cases.push_back({"part, no checks", {.part = part, .hysteresis_upper = 100, .hysteresis_width = 50}});
  }
  uint32_t seed = 1;
  for (const Case &k : cases) {
    const std::string what = std::string(k.name) + " (part " + std::to_string(k.c.part) + ", seed " +
                             std::to_string(seed) + ", build " + std::to_string(isa) + ")";
    check_config(k.c, seed, what, isa);
    if (HasFatalFailure()) return;
    ++seed;
  }
}

std::string build_name(const ::testing::TestParamInfo<int> &info) {
  static const char *const names[] = {"Baseline", "Avx2", "Avx512"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Builds, DepthFastBuildTest, ::testing::Values(0, 1, 2), build_name);

// The single-precision root and table index of the calculation against the
// double arithmetic they replace: the root over its whole range, the
// quotient over every denominator.
TEST(DepthFastArithmetic, SinglePrecisionRootAndQuotientMatchDouble) {
  const int32_t top = depth::kNarrowLimit - 1;
  for (int32_t sq = 0; sq <= 2 * top * top; ++sq)
    ASSERT_EQ(depth::half_root(sq), static_cast<int32_t>(std::sqrt(static_cast<double>(sq)) / 2.0)) << sq;
  for (int32_t fd = 1; fd <= 2 * top; ++fd)
    for (int32_t fn = 0; fn < fd; fn += fd > 4096 ? 7 : 1)
      ASSERT_EQ(depth::table_quotient(fn, fd), static_cast<int32_t>(static_cast<double>(fn * 4096) / fd))
          << fn << " / " << fd;
}

// The property above holds only if the fast paths really run: the driver's
// default configuration must take them, anything they do not cover must not.
TEST_F(DepthFastTest, FastPathsTakeExactlyTheCasesTheyCover) {
  struct Case {
    const char *name;
    Config c;
    bool variant, corrections;
  } cases[] = {
      {"driver default", {.drnu = 2, .temperature = true}, true, true},
      {"plain", {}, true, true},
      {"one-half part", {.part = 4, .drnu = 2, .temperature = true}, true, true},
      {"mode 1", {.drnu = 1}, true, false},
      {"temperature alone", {.temperature = true}, true, false},
      {"other frequency", {.drnu = 2, .cal_khz = 20000}, true, true},
      {"two DCS", {.drnu = 2, .pi_delay = 0}, false, true},
      {"pseudo-noise", {.pn = 1}, false, true},
      {"AddArg filter", {.add_arg = true}, false, true},
      {"ambient light", {.ambient = true}, false, true},
  };
  for (const auto &k : cases) {
    for (bool reference : {false, true}) {
      DepthState s;
      configure(s, k.c, 5);
      s.reference = reference;
      std::vector<uint16_t> f(static_cast<size_t>(s.geometry.samples()), 2048);
      uint16_t *out = nullptr;
      int count = 0;
      const auto v = depth::selected_variant(s);
      EXPECT_EQ(depth::fast_variant(s, v, Kind::distance, f, &out, count), k.variant && !reference) << k.name;
      std::vector<uint16_t> image(static_cast<size_t>(s.geometry.pixels()), 1000);
      EXPECT_EQ(depth::fast_corrections(s, image, depth::output_rows(s), s.geometry.columns, 12000),
                k.corrections && !reference)
          << k.name;
    }
  }
}

// Frames of the virtual camera's time-of-flight model, decoded as the driver
// does by default, with and without the corrections.
TEST_F(DepthFastTest, ModelFramesMatchTheReference) {
  vexil_init("depth-fast.log");
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  ScratchDir dir;
  struct Case {
    const char *setting;
    int part;
  } cases[] = {{"scene=wall:1.8", 2},
               {"scene=sphere:1:0.25:2", 2},
               {"noise=1,scene=box:2:0.5", 2},
               {"parttype=4,scene=plane:1.2:20", 4}};
  for (const Case &c : cases) {
    const std::string setting = std::string("chip=E1,") + c.setting;
    ASSERT_EQ(vexil_vcam_attach(setting.c_str()), 1) << c.setting;
    vexil_dev_t dev{};
    ASSERT_EQ(vexil_dev_open(&dev), &dev) << c.setting;
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT));
    const int pixels = c.part == 4 ? 160 * 60 : 320 * 240;
    std::vector<uint16_t> raw(4 * static_cast<size_t>(pixels));
    vexil_frame_info_t info{};
    ASSERT_TRUE(vexil_cap_snapshot(&dev, raw.data(), static_cast<int>(raw.size() * 2), &info)) << c.setting;
    vexil_dev_close(&dev);
    vexil_vcam_detach_all();
    for (const Config &k : {Config{.part = c.part}, Config{.part = c.part, .adc = true, .drnu = 2, .temperature = true}}) {
      auto fast = std::make_unique<DepthState>();
      auto ref = std::make_unique<DepthState>();
      configure(*fast, k, 11);
      configure(*ref, k, 11);
      ref->reference = true;
      expect_same(*fast, *ref, raw, [](DepthState &s, uint16_t **o) { return depth::distance_sorted(s, Kind::both, o); },
                  std::string(c.setting) + " drnu " + std::to_string(k.drnu));
      expect_same(*fast, *ref, raw, [](DepthState &s, uint16_t **o) { return depth::amplitude_sorted(s, o); },
                  std::string(c.setting) + " amplitude");
    }
  }
  vexil_uninit();
}

}  // namespace
}  // namespace vx::test
