/*
 * Does the per-frame arithmetic around the depth pipeline, as free functions that keep no state of
 * their own. A frame's size goes through frame_geometry into set_frame, which configures the
 * caller's depth state and lends it the samples. auto_integration_step and dcs_consistent judge
 * raw samples, and a step down is applied with lowered_integration. On the result side
 * merge_hdr_rows compares integer codes, so it has to run before convert turns them into floats.
 */
#include "driver/epc_frame.h"

#include <algorithm>

#include "depth/depth.h"

namespace vx::driver {

namespace {

using vx::depth::kFirstCode;
using vx::depth::kLowAmplitude;

// 12-bit sample classes of the automatic integration time.
bool saturated(uint16_t v) { return v == 0 || v >= 4095; }
// Low and high samples both lie far from mid-scale, so a frame with few of either has a weak
// signal.
bool low(uint16_t v) { return v >= 2 && v <= 511; }
bool high(uint16_t v) { return v >= 3585 && v <= 4094; }

// These limits are sample counts, not shares, so their effect depends on the frame size.
constexpr int kHighLimit = 512;
constexpr int kWeakHighLimit = 10;
constexpr int kWeakLowLimit = 512;

// The step down for `s` saturated samples per thousand: the tens below it.
int lower_step(float s) {
  // The comparison is strict: 95 gives 90, exactly 90 gives 80, and 20 or less gives 10.
  for (int d = 90; d > 10; d -= 10)
    if (s > static_cast<float>(d)) return d;
  return 10;
}

// DCS0 + DCS2 (and DCS1 + DCS3) of a plausible pixel, in 12-bit steps.
constexpr unsigned kDcsSumLow = 4017;
constexpr unsigned kDcsSumSpan = 159;

}  // namespace

FrameGeometry frame_geometry(const vexil_frame_info_t &info) {
  FrameGeometry g;
  // Checked before the casts to int; the empty geometry returned here is refused by set_frame.
  if (info.width > vx::depth::kMaxColumns || info.height > vx::depth::kMaxRows) return g;  // no frame of this sensor
  g.width = static_cast<int>(info.width);
  g.height = static_cast<int>(info.height);
  g.pixels = static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height);
  return g;
}

bool set_frame(vx::depth::DepthState &s, const FrameGeometry &g, int dcs, std::span<const uint16_t> samples,
               pruImage_t &slot) {
  // At least 1, so the remainder and the division below never divide by zero.
  const int halves = std::max(s.geometry.halves, 1);
  if (g.pixels == 0 || g.width > vx::depth::kMaxColumns || g.height % halves != 0) return false;
  if (vx::depth::pru_set_size(s, static_cast<uint32_t>(g.width), static_cast<uint32_t>(g.height / halves)) < 0)
    return false;
  if (vx::depth::pru_set_dcs(s, dcs) < 0) return false;
  // Read only after size and image count are set, since both determine it: 320 x 240 with 4 images
  // needs 307200 samples.
  const auto expected = static_cast<std::size_t>(s.geometry.samples());
  if (static_cast<std::size_t>(s.geometry.pixels()) != g.pixels || expected != samples.size()) return false;
  // The slot keeps a pointer to the samples, so their buffer must outlive the pipeline run too.
  slot = pruImage_t{};
  slot.info.frame_size = static_cast<uint32_t>(expected * 2);
  slot.info.width = static_cast<uint32_t>(g.width);
  slot.info.height = static_cast<uint32_t>(g.height);
  // The sorted pipelines read the samples and never write them.
  slot.data = const_cast<uint16_t *>(samples.data());
  return vx::depth::pru_set_image(s, &slot) != nullptr;
}

AutoIntegration auto_integration_step(std::span<const uint16_t> samples, uint16_t threshold_per_mille) {
  std::size_t sat = 0, lows = 0, highs = 0;
  for (const uint16_t v : samples) {
    sat += saturated(v);
    lows += low(v);
    highs += high(v);
  }
  const std::size_t n = samples.size();
  // Saturated samples per thousand: 2688 of 76800 give 35, which above a threshold of 10 lowers
  // the time by 30.
  const float s = n != 0 ? static_cast<float>(sat) / static_cast<float>(n) * 1000.0f : 0.0f;
  const auto t = static_cast<float>(threshold_per_mille);
  AutoIntegration a;
  if (s > t)
    a.lower = lower_step(s);
  else if (s == t || (s > 0.0f && highs > kHighLimit))
    a.lower = 10;
  else if (highs <= kWeakHighLimit && lows <= kWeakLowLimit)
    a.raise = true;
  return a;
}

int lowered_integration(int current, int step) {
  // Clamping first keeps the difference from going negative: 30 lowered by 90 gives 0, then the
  // minimum of 50.
  const int next = std::max(current, step) - step;
  return next < kIntegrationMin + 1 ? kIntegrationMin : next;
}

bool dcs_consistent(std::span<const uint16_t> samples, int pixels) {
  if (pixels <= 0) return false;
  const auto n = static_cast<std::size_t>(pixels);
  const std::size_t checked = std::min(n, samples.size() / 4);
  long long even = 0, odd = 0;
  for (std::size_t i = 0; i < checked; ++i) {
    const unsigned s02 = (samples[i] & 0xFFFu) + (samples[2 * n + i] & 0xFFFu);
    const unsigned s13 = (samples[n + i] & 0xFFFu) + (samples[3 * n + i] & 0xFFFu);
    // The unsigned subtraction wraps for smaller sums, so one comparison accepts exactly 4017 to
    // 4175.
    even += s02 - kDcsSumLow < kDcsSumSpan;
    odd += s13 - kDcsSumLow < kDcsSumSpan;
  }
  // Integer division truncates: of 1000 pixels, 609 count as 60 and fail, while 610 pass.
  return even * 100 / pixels > 60 && odd * 100 / pixels > 60;
}

void merge_hdr_rows(std::span<uint16_t> image, int width, int height) {
  if (width <= 0) return;
  const auto w = static_cast<std::size_t>(width);
  const std::size_t rows = std::min(static_cast<std::size_t>(std::max(height, 0)), image.size() / w);
  // An odd last row has no partner and stays unchanged.
  for (std::size_t r = 0; r + 1 < rows; r += 2) {
    for (std::size_t c = 0; c < w; ++c) {
      uint16_t &a = image[r * w + c];
      uint16_t &b = image[(r + 1) * w + c];
      // Values from kFirstCode up are special codes, not phases, so a phase beats them even though
      // it is smaller.
      const bool va = a < kFirstCode, vb = b < kFirstCode;
      uint16_t v;
      if (va && vb)
        v = std::max(a, b);
      else if (va)
        v = a;
      else if (vb)
        v = b;
      else
        v = a == kLowAmplitude || b == kLowAmplitude ? kLowAmplitude : std::max(a, b);
      a = b = v;
    }
  }
}

float meters_per_code(uint32_t khz) {
  // Half the speed of light in meters per second, as a float.
  constexpr float kHalfLight = 149896224.0f;
  // This is the distance of a full phase turn, about 6.25 m at 24000 kHz; convert divides by the
  // 30000 steps.
  return khz != 0 ? kHalfLight / (static_cast<float>(khz) * 1000.0f) : 0.0f;
}

void convert(std::span<float> dst, std::span<const uint16_t> values, bool distance, float k) {
  const std::size_t n = std::min(dst.size(), values.size());
  // The restrict qualifiers require that the two buffers do not overlap.
  float *__restrict out = dst.data();
  const uint16_t *__restrict in = values.data();
  if (!distance) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
  } else {
    // One product and one quotient per pixel with chosen operands, so the
    // loop vectorises: a code's product by 1 is exact, which leaves it the
    // code's own quotient by 1000.
    for (std::size_t i = 0; i < n; ++i) {
      const bool phase = in[i] < kFirstCode;
      const float scale = phase ? k : 1.0f;
      const float divisor = phase ? 30000.0f : 1000.0f;
      out[i] = static_cast<float>(in[i]) * scale / divisor;
    }
  }
  // Scaled like a special code in the loop, so padding matches real low-amplitude pixels.
  const float invalid = distance ? static_cast<float>(kLowAmplitude) / 1000.0f : static_cast<float>(kLowAmplitude);
  std::fill(dst.begin() + static_cast<std::ptrdiff_t>(n), dst.end(), invalid);
}

}  // namespace vx::driver
