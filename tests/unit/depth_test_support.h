// Depth tests: a chip link that answers from fields, a fixture that binds a
// fresh depth state to it, and raw frames synthesised from the physics of
// the phase measurement in the sensor's readout order.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "depth/depth.h"

namespace vx::test {

class FakeLink final : public depth::ChipLink {
 public:
  depth::ChipSettings cs;
  int chip_temp = 0;
  depth::FrameTemperatures frame_temps;
  std::vector<std::pair<int, int>> writes;
  std::deque<std::vector<uint16_t>> frames;  // what the camera would deliver
  int captures = 0;
  std::string console_text;

  depth::ChipSettings settings() const override { return cs; }
  int chip_temperature() override { return chip_temp; }
  depth::FrameTemperatures frame_temperatures() const override { return frame_temps; }
  void write_register(uint8_t address, uint8_t value) override { writes.emplace_back(address, value); }
  bool capture_frame(std::span<uint16_t> samples, vexil_frame_info_t &info) override {
    ++captures;
    if (frames.empty()) return false;
    std::vector<uint16_t> f = std::move(frames.front());
    frames.pop_front();
    std::copy(f.begin(), f.begin() + std::min(f.size(), samples.size()), samples.begin());
    info.frame_size = static_cast<uint32_t>(f.size() * 2);
    info.frame_idx = 7;
    info.width = 320;
    info.height = 240;
    return true;
  }
  void console(std::string_view text) override { console_text.append(text); }

  std::vector<uint16_t> gray;  // the gray image of the last pixel-based readout
  std::vector<int> modes;      // modes loaded, in order
  int repetitions = 5, flash_width = 3;
  std::span<const uint16_t> grayscale_image() override { return gray; }
  bool load_mode(int mode) override {
    modes.push_back(mode);
    cs.current_mode = mode;
    return true;
  }
  int flim_repetitions() override { return repetitions; }
  int flim_flash_width() override { return flash_width; }
  bool set_flim_flash(int r, int w) override {
    repetitions = r;
    flash_width = w;
    return true;
  }
};

class DepthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<depth::DepthState>();
    depth::bind(state.get(), &chip);
  }
  void TearDown() override { depth::bind(nullptr, nullptr); }
  // What the chip configuration does for a part type.
  void use_part(int part_type) {
    chip.cs.part_type = part_type;
    depth::pru_init(*state);
    if (depth::upper_aligned_part(part_type)) {
      state->calc.pixel_mask = 0xFFFF;
      state->check.adc_min = 16;
      state->check.adc_max = 65503;
    }
  }

  FakeLink chip;
  std::unique_ptr<depth::DepthState> state;
};

// One pixel's light: the phase code it should decode to and its amplitude.
struct Light {
  double code = 0.0;  // 0 .. 30000
  double amplitude = 0.0;
};

// The readout layout of a frame.
struct Layout {
  int columns = 320;
  int rows_per_half = 120;
  int halves = 2;
  int dcs = 4;       // DCS samples per pixel: 4 or 2
  bool mgx = false;  // dual MGX: a pixel's DCS pairs lie in consecutive raw lines
  bool upper_aligned = false;

  int out_rows() const { return mgx ? rows_per_half * halves / 2 : rows_per_half * halves; }
  int out_pixels() const { return columns * out_rows(); }
  int raw_line() const { return columns * halves; }
  int frame_samples() const { return columns * rows_per_half * halves * (mgx ? dcs / 2 : dcs); }

  // Where DCS sample k of output pixel (x, y) lies in the raw frame. Two
  // halves: the readout starts at the middle, each raw line holding a line of
  // the top half (walking up) and then one of the bottom half (walking down);
  // one half: bottom line first.
  int index(int k, int x, int y) const {
    const int lines = mgx ? rows_per_half / 2 : rows_per_half;  // raw lines (or pairs) per image
    int line = 0;
    int column = x;
    if (halves == 2 && y < lines) {
      line = lines - 1 - y;
    } else if (halves == 2) {
      line = y - lines;
      column = columns + x;
    } else {
      line = lines - 1 - y;
    }
    if (!mgx) return k * columns * rows_per_half * halves + line * raw_line() + column;
    const int first = 2 * line * raw_line() + column;
    const int image = columns * rows_per_half * halves;
    return (k / 2) * image + first + (k % 2) * raw_line();
  }
};

inline uint16_t to_sample(double v, bool upper) {
  const long q = std::lround(std::clamp(v, 0.0, 4095.0));
  return static_cast<uint16_t>(upper ? q << 4 : q);
}

// Sine modulation: sample k is taken at a phase shift of k quarter periods,
// around the mid-scale 2048: D_k = 2048 + A cos(phi - k pi / 2). Two DCS per
// pixel are the first two of these.
inline std::vector<uint16_t> sine_frame(const Layout &l, const std::function<Light(int, int)> &light) {
  std::vector<uint16_t> f(static_cast<size_t>(l.frame_samples()), 2048);
  for (int y = 0; y < l.out_rows(); ++y)
    for (int x = 0; x < l.columns; ++x) {
      const Light p = light(x, y);
      const double phi = 2.0 * M_PI * p.code / 30000.0;
      for (int k = 0; k < l.dcs; ++k)
        f[l.index(k, x, y)] = to_sample(2048.0 + p.amplitude * std::cos(phi - k * M_PI / 2.0), l.upper_aligned);
    }
  return f;
}

// Pseudo-noise modulation: a triangular correlation; the delay moves the
// correlation weight from the second pair of samples to the first,
// |D3 - D1| : |D2 - D0| = r : (1 - r) for the delay fraction r.
inline std::vector<uint16_t> pn_frame(const Layout &l, const std::function<Light(int, int)> &light) {
  std::vector<uint16_t> f(static_cast<size_t>(l.frame_samples()), 2048);
  for (int y = 0; y < l.out_rows(); ++y)
    for (int x = 0; x < l.columns; ++x) {
      const Light p = light(x, y);
      const double r = p.code / 30000.0;
      const double a = p.amplitude;
      double d[4];
      if (l.dcs == 4) {
        d[0] = 2048.0 + a * (1.0 - r);
        d[1] = 2048.0 - a * r;
        d[2] = 2048.0 - a * (1.0 - r);
        d[3] = 2048.0 + a * r;
      } else {
        d[0] = 2048.0 - a * (1.0 - r);
        d[1] = 2048.0 - a * r;
      }
      for (int k = 0; k < l.dcs; ++k) f[l.index(k, x, y)] = to_sample(d[k], l.upper_aligned);
    }
  return f;
}

// Distance between two phase codes on the circle of 30000.
inline int phase_error(int got, double want) {
  double e = std::fmod(std::fabs(got - want), 30000.0);
  return static_cast<int>(std::ceil(std::min(e, 30000.0 - e)));
}

// Sample rounding moves each argument by up to one count: an angle error of
// at most sqrt(2) / (2 A) rad with four DCS, 1 / (sqrt(2) A) with two, both
// 3376 / A codes; the table adds up to 3 codes.
inline int phase_tolerance(double amplitude) { return static_cast<int>(3376.0 / amplitude) + 3; }

// Hands `frame` to the image buffer as the caller's pending image.
struct Pending {
  pruImage_t record{};
  std::vector<uint16_t> samples;
  explicit Pending(std::vector<uint16_t> f) : samples(std::move(f)) {
    record.info.frame_size = static_cast<uint32_t>(samples.size() * 2);
    record.data = samples.data();
  }
};

}  // namespace vx::test
