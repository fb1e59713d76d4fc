// The per-frame pipelines: the eight calculation variants (four or two DCS,
// default or dual-MGX readout, sine or pseudo-noise modulation), the
// distance pipeline with its corrections, and the grayscale sortings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <chip/calculation.h>
#include "core/guard.h"
#include "depth/depth.h"
#include "depth/fast.h"

namespace vx::depth {
namespace {

// Relies on the enum order: the pseudo-noise variants come after all sine ones.
bool is_pn(Variant v) { return v >= kPnDefNoPiDelay; }
bool is_mgx(Variant v) { return v == kMgxNoPiDelay || v == kMgxPiDelay || v == kPnMgxNoPiDelay || v == kPnMgxPiDelay; }
// The lowest bit of the variant number is the pi delay bit that selected_variant sets.
bool is_pi(Variant v) { return (v & 1) != 0; }

// DCS0 + DCS2 and DCS1 + DCS3 of a pixel lie near 4096 for a plausible
// sample set; a pixel outside the threshold loses all four samples.
void add_arg_filter(DepthState &s, const ChipSettings &cs, std::span<uint16_t> work, int pixels) {
  const float threshold = static_cast<float>(cs.add_arg_threshold);
  const bool upper = upper_aligned_part(cs.part_type);
  for (int i = 0; i < pixels; ++i) {
    // The four DCS images lie one after another, so the samples of a pixel are one image length
    // apart.
    uint16_t *d[4] = {&work[i], &work[pixels + i], &work[2 * pixels + i], &work[3 * pixels + i]};
    int s02 = *d[0] + *d[2];
    int s13 = *d[1] + *d[3];
    // Upper-aligned samples carry their value four bits higher. 33600 + 32000 = 65600 becomes
    // 4100, a deviation of 4 from 4096.
    if (upper) {
      s02 >>= 4;
      s13 >>= 4;
    }
    const float dev02 = static_cast<float>(std::abs(s02 - 4096));
    const float dev13 = static_cast<float>(std::abs(s13 - 4096));
    if (i == 4500 && cs.print_level > 1)
      console_printf(s, "print 4500 dcs0+2: %2.4f dcs0+2: %2.4f threshold %d \n", static_cast<double>(dev02),
                     static_cast<double>(dev13), cs.add_arg_threshold);
    // The comparison is strict, so a deviation equal to the threshold already drops the pixel, and
    // a threshold of 0 drops all of them.
    if (!(threshold > dev02 && threshold > dev13))
      for (uint16_t *p : d) *p = 0;
  }
}

// The pixel's samples must have been handed over with calculator_set_args_* before, as the
// calculator reads them from the state.
void store(DepthState &s, Variant v, Kind kind, std::span<uint16_t> result, int sorted, int amp_offset) {
  if (kind == Kind::amplitude) {
    result[sorted] = is_pn(v) ? calculator_amp_pn(s) : calculator_amp_sine(s);
    return;
  }
  // Both results come packed in one word, distance in the low half and amplitude in the high half:
  // 0x01F403E8 is distance 1000 and amplitude 500.
  const uint32_t da = is_pn(v) ? calculator_dist_amp_pn(s) : calculator_dist_amp_sine(s);
  result[sorted] = static_cast<uint16_t>(da & 0xFFFF);
  if (kind == Kind::both) result[amp_offset + sorted] = static_cast<uint16_t>(da >> 16);
}

}  // namespace

// Builds the enum value from three bits: pseudo-noise 4, dual MGX 2, pi delay 1. Pseudo-noise with
// pi delay is 5. The enum order must match, and the result buffers are indexed by the same number.
Variant selected_variant(const DepthState &s) {
  const Switches &w = s.switches;
  return static_cast<Variant>((w.pn != 0 ? 4 : 0) + (w.dual_mgx != 0 ? 2 : 0) + (w.pi_delay != 0 ? 1 : 0));
}

// In dual MGX readout two raw rows make one output row.
int output_rows(const DepthState &s) {
  const int rows = s.geometry.rows * s.geometry.halves;
  return s.switches.dual_mgx != 0 ? rows / 2 : rows;
}

// Returns the number of values: one per pixel, or two for Kind::both, with all amplitudes after
// all distances. *out points into the state's buffer for this variant; the caller does not own it.
int run_variant(DepthState &s, Variant v, Kind kind, std::span<const uint16_t> samples, uint16_t **out) {
  const Geometry &g = s.geometry;
  const int n = static_cast<int>(samples.size());
  const int columns = g.columns;
  const int halves = g.halves;
  const int rows = g.rows * halves;
  const int line = columns * halves;
  // The fast path gets the first try. If it accepts the frame it has filled out and count, and
  // nothing below runs.
  if (int count = 0; fast_variant(s, v, kind, samples, out, count)) return count;
  const bool pi = is_pi(v);
  calculator_init(s, pi ? 2 : 1);

  if (!is_mgx(v)) {
    // With pi delay a frame holds four DCS images, without it two: 400 samples are 100 or 200
    // pixels.
    const int pixels = n / (pi ? 4 : 2);
    const int count = kind == Kind::both ? 2 * pixels : pixels;
    std::span<uint16_t> result = sized(s.buffers.results[v], static_cast<size_t>(count));
    std::span<const uint16_t> src = samples;
    if (!is_pn(v)) {
      // The sine variants work on a copy: the AddArg filter changes samples.
      std::span<uint16_t> work = sized(s.buffers.work, samples.size());
      std::copy(samples.begin(), samples.end(), work.begin());
      const ChipSettings cs = link(s).settings();
      // The filter needs DCS2 and DCS3, which exist only with pi delay.
      if (pi && cs.add_arg_enabled) add_arg_filter(s, cs, work, pixels);
      src = work;
    }
    // A DCS count that does not match the variant: the frame is read only as
    // far as both it and the window reach, the rest of the image is invalid.
    const int total = std::min(pixels, g.pixels());
    if (pixels != g.pixels()) std::fill(result.begin(), result.end(), kLowAmplitude);
    const bool ambient = !is_pn(v) && s.switches.ambient_light;
    // Must run before the ambient image and its factor are read below.
    if (ambient) ambient_prepare(s, true);
    const std::span<const uint16_t> gray = ambient ? sized(s.ambient.gray, kArrayPixels) : std::span<uint16_t>();
    const double factor = s.ambient.factor;
    const bool upper = ambient && upper_aligned_part(link(s).settings().part_type);
    ReadoutIterator it;
    it.init(static_cast<uint32_t>(total), columns, rows, halves);
    Position p;
    while (it.has_next()) {
      next_default(it, p);
      const int r = p.raw_index;
      uint16_t d0 = src[r];
      uint16_t d1 = src[pixels + r];
      if (ambient) {
        d0 = ambient_pixel(d0, gray[r], factor, upper);
        d1 = ambient_pixel(d1, gray[r], factor, upper);
      }
      if (pi)
        calculator_set_args_4dcs(s, d0, d1, src[2 * pixels + r], src[3 * pixels + r], r, r);
      else
        calculator_set_args_2dcs(s, d0, d1, r, r);
      // The sorted position comes from the window and may lie past a shorter frame's image. For
      // Kind::both such a write would land among the amplitudes.
      if (p.sorted_index < pixels) store(s, v, kind, result, p.sorted_index, pixels);
    }
    *out = result.data();
    return count;
  }

  // Dual MGX: the second sample of a pixel sits one raw line after the first.
  const int total = pi ? n / 2 : n;
  // total is the length of one block of raw line pairs, and a pixel takes two samples of it. 800
  // samples with pi delay give two blocks of 400 and 200 pixels.
  const int pixels = total / 2;
  const int count = kind == Kind::both ? 2 * pixels : pixels;
  std::span<uint16_t> result = sized(s.buffers.results[v], static_cast<size_t>(count));
  // Only whole pairs of raw lines, and only as many as the window has rows.
  const int max_pairs = halves == 2 ? rows / 4 : rows / 2;
  // A pair is two raw lines: 100 columns and two halves make a line of 200 and a pair of 400
  // samples, so a block of 4000 holds 10 pairs. With two halves a raw line already covers two
  // window rows, hence a quarter of the rows.
  const int pairs = line > 0 ? std::min(total / (2 * line), max_pairs) : 0;
  const int covered = pairs * 2 * line;
  // Pixels the loop will not reach are marked invalid beforehand.
  if (covered != total || pairs != max_pairs) std::fill(result.begin(), result.end(), kLowAmplitude);
  ReadoutIterator it;
  it.init(static_cast<uint32_t>(covered), columns, rows, halves);
  Position p;
  while (it.has_next()) {
    next_mgx(it, p);
    const int r = p.raw_index;
    // The first two samples come from the first block, one raw line apart. The other two sit at
    // the same places in the second block, which starts at total.
    if (pi)
      calculator_set_args_4dcs(s, samples[r], samples[r + line], samples[total + r], samples[total + r + line], r,
                               p.output_index);
    else
      calculator_set_args_2dcs(s, samples[r], samples[r + line], r, p.output_index);
    if (p.sorted_index < pixels) store(s, v, kind, result, p.sorted_index, pixels);
  }
  *out = result.data();
  return count;
}

// Filters come before the corrections and the offset is added last. Only the distances pass
// through these steps; with Kind::both the amplitudes in the second half stay as calculated.
int distance_sorted(DepthState &s, Kind kind, uint16_t **out) {
  const Variant v = selected_variant(s);
  const int count = run_variant(s, v, kind, pru_get_image(s), out);
  const int pixels = kind == Kind::both ? count / 2 : count;
  std::span<uint16_t> image(*out, static_cast<size_t>(pixels));
  const uint32_t khz = link(s).settings().modulation_khz;
  const int columns = s.geometry.columns;
  // Limited to the rows the image really holds, so that the span for the filters stays inside it.
  const int rows = columns > 0 ? std::min(output_rows(s), pixels / columns) : 0;
  std::span<uint16_t> filtered = image.first(static_cast<size_t>(rows) * static_cast<size_t>(columns));
  image_filters(s, filtered);
  kalman_filtering(s, filtered);
  // A true result replaces all the steps below, including the offset.
  if (fast_corrections(s, image, rows, columns, khz)) return count;
  // Temperature compensation runs here only if neither DRNU mode applies.
  switch (effective_drnu_mode(s, khz)) {
    case 1:
      correct_drnu_lut(s, image, rows, columns);
      break;
    case 2:
      correct_drnu_images(s, image, image, rows, columns);
      break;
    default:
      if (s.cal.temperature_enabled != 0) temperature_compensation(s, image);
      break;
  }
  add_offset(s, image);
  return count;
}

// Amplitudes get no filter, DRNU, temperature or offset step here.
int amplitude_sorted(DepthState &s, uint16_t **out) {
  return run_variant(s, selected_variant(s), Kind::amplitude, pru_get_image(s), out);
}

// Turns the raw frame into images with rows in display order and samples on one scale, marking
// saturated and out-of-range ones with codes. It works from a copy and leaves the raw frame
// unchanged.
int bw_sorted(DepthState &s, uint16_t **out) {
  std::span<uint16_t> frame = pru_get_image(s);
  const int n = static_cast<int>(frame.size());
  std::span<uint16_t> work = sized(s.buffers.bw_work, frame.size());
  std::copy(frame.begin(), frame.end(), work.begin());
  std::span<uint16_t> result = sized(s.buffers.bw_result, frame.size());
  const Geometry &g = s.geometry;
  const ChipSettings cs = link(s).settings();
  s.calc.upper_aligned = upper_aligned_part(cs.part_type);
  const bool upper = s.calc.upper_aligned;
  const bool flim = cs.current_mode == 2;
  const int dcs = std::max(g.dcs, 1);
  const int per_dcs = n / dcs;
  const int columns = g.columns;
  const int rows = g.rows;
  const int line = columns * g.halves;
  const uint16_t mask = s.calc.pixel_mask;
  const Checkers &k = s.check;
  // Samples left over when the frame does not divide evenly by the DCS count are not visited, so
  // the result is marked invalid first.
  if (per_dcs * dcs < n || line == 0) std::fill(result.begin(), result.end(), kLowAmplitude);
  for (int i = 0; i < dcs && line > 0; ++i) {
    for (int j = 0; j < per_dcs; ++j) {
      const int c = j % line;
      const int r = j / line;
      // Two halves: the raw line holds a top-half line, then a bottom-half one.
      const int x = c < columns ? c : c - columns;
      const int y = g.halves == 2 && c >= columns ? rows + r : rows - 1 - r;
      const int at = i * per_dcs + x + columns * y;
      // Skips raw lines beyond the window, which would write outside the result.
      if (y < 0 || at >= n) continue;
      const int k_frame = i * per_dcs + j;
      const uint16_t v = work[k_frame];
      const uint16_t one[1] = {v};
      // Saturation is tested on the raw sample, before shifting or masking removes bits.
      saturation_set(s, one);
      uint16_t value;
      if (saturation_check(s)) {
        value = kSaturated;
      } else if (upper && !flim) {
        // The ADC limits are compared with the unshifted sample, so for these parts they are on
        // the 16-bit scale.
        value = k.adc_enabled && (v < k.adc_min || v > k.adc_max) ? kAdcOverflow : static_cast<uint16_t>(v >> 4);
      } else if (upper) {
        // The difference is signed and stored in 16 bits: 2000 gives -48, kept as 65488. Readers
        // have to cast it back to int16_t.
        value = static_cast<uint16_t>((v >> 4) - 2048);
      } else if (!flim) {
        const uint16_t m = v & mask;
        value = k.adc_enabled && (m < k.adc_min || m > k.adc_max) ? kAdcOverflow : m;
      } else {
        const int m = v & mask;
        // The first half of the frame keeps what lies above 2048, the second what lies below, and
        // the rest becomes 0. A sample of 2100 gives 52 in the first half and 0 in the second.
        value = static_cast<uint16_t>(k_frame < n / 2 ? std::max(0, m - 2048) : std::max(0, 2048 - m));
      }
      result[at] = value;
    }
  }
  *out = result.data();
  return n;
}

// Converts the current frame where it lies, without sorting or codes. In mode 2 a second call on
// the same frame changes it again: 2100 becomes 52, then 0.
int bw_in_place(DepthState &s, uint16_t **out) {
  std::span<uint16_t> frame = pru_get_image(s);
  const size_t n = frame.size();
  if (link(s).settings().current_mode == 2) {
    for (size_t k = 0; k < n / 2; ++k) {
      const uint16_t v = frame[k];
      // Bit 0x800 is set exactly when the 12-bit value is at least 2048, so the difference cannot
      // be negative.
      frame[k] = (v & 0x800) != 0 ? static_cast<uint16_t>((v & 0x0FFF) - 2048) : 0;
    }
    for (size_t k = n / 2; k < n; ++k) {
      const int w = frame[k] & 0x0FFF;
      frame[k] = w > 2048 ? 0 : static_cast<uint16_t>(2048 - w);
    }
  } else {
    for (uint16_t &v : frame) v &= 0x0FFF;
  }
  *out = frame.data();
  return static_cast<int>(n);
}

// Needs a non-null out, since the corrections run on the image it returns; the exported functions
// pass a dummy for null.
int gray_pipeline(DepthState &s, uint16_t **out) {
  const int n = bw_sorted(s, out);
  gray_corrections(s, std::span<uint16_t>(*out, static_cast<size_t>(n)));
  return n;
}

int dcs_sorted(DepthState &s, uint16_t **out) {
  const ChipSettings cs = link(s).settings();
  // FLIM images get no ambient light step.
  if (cs.flim) return gray_pipeline(s, out);
  const bool ambient = s.switches.ambient_light;
  if (ambient) ambient_prepare(s, true);
  const int n = gray_pipeline(s, out);
  const int dcs = std::max(s.geometry.dcs, 1);
  // The ambient step needs at least two DCS images and is told the length of one of them.
  if (ambient && dcs >= 2) ambient_dcs_images(s, std::span<uint16_t>(*out, static_cast<size_t>(n)), n / dcs);
  return n;
}

// Keeps a running sum and sum of squares per pixel. Call it with n = 0 to reset the pixel, x being
// ignored then, and afterwards with n counting the values including this one. For 2, 4 and 6 the
// sums are 12 and 56, so the variance is (56 - 48) / 2 = 4.
double variance(DepthState &s, double x, int n, int index) {
  if (index < 0 || index >= kArrayPixels) return 0.0;
  std::span<double> sum = sized(s.buffers.variance_sum, kArrayPixels);
  std::span<double> squares = sized(s.buffers.variance_squares, kArrayPixels);
  if (n == 0) {
    sum[index] = 0.0;
    squares[index] = 0.0;
    return 0.0;
  }
  sum[index] += x;
  squares[index] += x * x;
  if (n <= 1) return 0.0;
  return (squares[index] - sum[index] * sum[index] / n) / (n - 1);
}

}  // namespace vx::depth

using namespace vx::depth;

namespace {
// Runs the given variant whatever the switches say. Kind 1 is amplitude, 2 both, and any other
// value distance.
int variant(Variant v, int kind, uint16_t **out) {
  DepthState &s = current();
  uint16_t *dummy = nullptr;
  const Kind k = kind == 1 ? Kind::amplitude : kind == 2 ? Kind::both : Kind::distance;
  return run_variant(s, v, k, pru_get_image(s), out != nullptr ? out : &dummy);
}
// The pipelines write *out unconditionally. The dummy is passed by reference because it must
// outlive this call.
uint16_t **or_dummy(uint16_t **out, uint16_t *&dummy) { return out != nullptr ? out : &dummy; }
int gray_sorted(uint16_t **out) {
  uint16_t *dummy = nullptr;
  return bw_sorted(current(), or_dummy(out, dummy));
}
}  // namespace

extern "C" {

// Stores and returns the flag as given; selected_variant only tests it for non-zero. The change
// applies from the next frame calculation on.
int calculationEnablePiDelay(int flag) {
  return VX_GUARDED(-1, { return current().switches.pi_delay = flag; });
}
int calculationIsPiDelay(void) { return VX_GUARDED(0, { return current().switches.pi_delay; }); }
int calculationEnableDualMGX(int flag) {
  return VX_GUARDED(-1, { return current().switches.dual_mgx = flag; });
}
int calculationIsDualMGX(void) { return VX_GUARDED(0, { return current().switches.dual_mgx; }); }
int calculationEnablePN(int flag) {
  return VX_GUARDED(-1, { return current().switches.pn = flag; });
}
int calculationIsPN(void) { return VX_GUARDED(0, { return current().switches.pn; }); }
int calculationEnableHDR(int flag) {
  return VX_GUARDED(-1, { return current().switches.hdr = flag; });
}
int calculationIsHDR(void) { return VX_GUARDED(0, { return current().switches.hdr; }); }
// The flag is ignored and no state changes.
int calculationEnableLinear(int) { return VX_GUARDED(0, { return 0; }); }
// Changes no state and returns the low 16 bits: 0x12345 gives 0x2345.
uint16_t setEnableImaging(uint32_t value) {
  return VX_GUARDED(uint16_t{0}, { return static_cast<uint16_t>(value & 0xFFFF); });
}

int calculationDistanceSorted(uint16_t **out) {
  return VX_GUARDED(0, {
    uint16_t *dummy = nullptr;
    return distance_sorted(current(), Kind::distance, or_dummy(out, dummy));
  });
}
// Distances come first, then as many amplitudes, and the returned count covers both.
int calculationDistanceAndAmplitudeSorted(uint16_t **out) {
  return VX_GUARDED(0, {
    uint16_t *dummy = nullptr;
    return distance_sorted(current(), Kind::both, or_dummy(out, dummy));
  });
}
int calculationAmplitudeSorted(uint16_t **out) {
  return VX_GUARDED(0, {
    uint16_t *dummy = nullptr;
    return amplitude_sorted(current(), or_dummy(out, dummy));
  });
}
// Sorted values without any correction; calculationBWSorted adds the grayscale or FLIM correction.
int calcBWSorted(uint16_t **out) {
  return VX_GUARDED(0, { return gray_sorted(out); });
}
int calculationBWSorted(uint16_t **out) {
  return VX_GUARDED(0, {
    uint16_t *dummy = nullptr;
    return gray_pipeline(current(), or_dummy(out, dummy));
  });
}
int calculationDCSSorted(uint16_t **out) {
  return VX_GUARDED(0, {
    uint16_t *dummy = nullptr;
    return dcs_sorted(current(), or_dummy(out, dummy));
  });
}
// Overwrites the current frame, so call the sorting functions before this one if they need the raw
// samples.
int calculationBW(uint16_t **out) {
  return VX_GUARDED(0, {
    uint16_t *dummy = nullptr;
    return bw_in_place(current(), or_dummy(out, dummy));
  });
}

// This and the following variant calls return plain calculator results, without the filters,
// corrections and offset of calculationDistanceSorted.
int calcDefNoPiDelayGetDataSorted(int kind, uint16_t **out) {
  return VX_GUARDED(0, { return variant(kDefNoPiDelay, kind, out); });
}
int calcDefPiDelayGetDataSorted(int kind, uint16_t **out) {
  return VX_GUARDED(0, { return variant(kDefPiDelay, kind, out); });
}
int calcMGXNoPiDelayGetDataSorted(int kind, uint16_t **out) {
  return VX_GUARDED(0, { return variant(kMgxNoPiDelay, kind, out); });
}
int calcMGXPiDelayGetDataSorted(int kind, uint16_t **out) {
  return VX_GUARDED(0, { return variant(kMgxPiDelay, kind, out); });
}
int calcPNDefNoPiDelayGetDataSorted(int kind, uint16_t **out) {
  return VX_GUARDED(0, { return variant(kPnDefNoPiDelay, kind, out); });
}
int calcPNDefPiDelayGetDataSorted(int kind, uint16_t **out) {
  return VX_GUARDED(0, { return variant(kPnDefPiDelay, kind, out); });
}
int calcPNMGXNoPiDelayGetDataSorted(int kind, uint16_t **out) {
  return VX_GUARDED(0, { return variant(kPnMgxNoPiDelay, kind, out); });
}
int calcPNMGXPiDelayGetDataSorted(int kind, uint16_t **out) {
  return VX_GUARDED(0, { return variant(kPnMgxPiDelay, kind, out); });
}

// The sums live in the state between calls, so a new series for a pixel has to begin with n = 0.
// An index outside the array gives 0.
double calculationVariance(double value, int n, int index) {
  return VX_GUARDED(0.0, { return variance(current(), value, n, index); });
}

}  // extern "C"
