// Phase and amplitude of one pixel from its DCS samples, with the
// saturation, ADC-window and minimum-amplitude checks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <chip/calculator.h>
#include "core/guard.h"
#include "depth/depth.h"

namespace vx::depth {
namespace {

// Results carry amplitude in the upper and distance in the lower 16 bits; an invalid pixel has the
// same code in both, so either half alone reveals it.
constexpr uint32_t both(uint16_t code) { return static_cast<uint32_t>(code) << 16 | code; }

// The 12-bit reading of a raw sample: part types 4 and 5 deliver it in the
// upper bits of the 16-bit word.
uint16_t aligned(const Calculator &c, uint16_t raw) {
  return c.upper_aligned ? static_cast<uint16_t>(raw >> 4) : raw;
}

}  // namespace

bool upper_aligned_part(int part_type) { return part_type == 4 || part_type == 5; }

// Entry i is the angle of i / 4095 in units of 15000 per half turn, so the last entry, 45 degrees,
// is 3750. The local static is built once, on first use, and concurrent first calls wait for it.
std::span<const uint16_t, 4096> atan2_table() {
  static const std::array<uint16_t, 4096> table = [] {
    std::array<uint16_t, 4096> t{};
    for (int i = 0; i < 4096; ++i)
      t[i] = static_cast<uint16_t>(std::lround(std::atan2(static_cast<double>(i), 4095.0) * 15000.0 / M_PI));
    return t;
  }();
  return table;
}

// Full-circle angle in units of 30000 per turn. The quadrant sets a base, and the remaining angle
// is reduced to at most 45 degrees for the table. The 64-bit copies keep negation and the
// multiplication by 4096 from overflowing.
int32_t atan2_lut(int32_t y32, int32_t x32) {
  long long y = y32;
  long long x = x32;
  // Also answers x = y = 0 with 0; past this point den is positive.
  if (y == 0) return x < 0 ? 15000 : 0;
  int32_t base;
  long long num;
  long long den;
  if (y < 0) {
    // Negating both turns the vector by half a turn, which the bases of 15000 and 22500 put back.
    y = -y;
    x = -x;
    if (x > 0) {
      base = 15000;
      num = y;
      den = x;
    } else {
      base = 22500;
      num = -x;
      den = y;
    }
  } else if (x > 0) {
    base = 0;
    num = y;
    den = x;
  } else {
    // From the second quadrant on, the angle is measured from the y axis: the roles of x and y
    // swap and 7500, a quarter turn, is added.
    base = 7500;
    num = -x;
    den = y;
  }
  // Above 45 degrees the tangent of the angle less 45 degrees is (num - den) / (num + den). For y
  // = 300, x = 100 this gives 200 / 400, index 2048, table value 2214 and a result of 5964.
  if (num >= den) {
    base += 3750;
    // The difference is taken before den is overwritten, since both new terms need the old pair.
    const long long n = num - den;
    den = num + den;
    num = n;
  }
  // The index scale is 4096 while the table spans 4095 steps; kept as the
  // table is defined (num < den, so the index stays below 4096).
  return base + atan2_table()[static_cast<size_t>(num * 4096 / den)];
}

// Takes copies of the minimum amplitude and the sample alignment, so it must run again after the
// geometry or part type changes. The clamp keeps the divider from being 0.
void calculator_init(DepthState &s, int divider) {
  s.calc.amplitude_divider = static_cast<int8_t>(std::clamp(divider, 1, 2));
  s.calc.min_amplitude = s.geometry.min_amplitude;
  s.calc.upper_aligned = upper_aligned_part(link(s).settings().part_type);
}

// Records whether a sample is at full scale, 4095 after alignment. The flag describes the latest
// samples passed in and is stored even while the check is disabled; no samples means not
// saturated.
bool saturation_set(DepthState &s, std::span<const uint16_t> raw) {
  bool sat = false;
  for (uint16_t v : raw) sat = sat || aligned(s.calc, v) == 4095;
  s.check.saturated = sat;
  return sat;
}

bool saturation_check(const DepthState &s) { return s.check.saturation_enabled && s.check.saturated; }

// Both window limits are themselves valid. Samples are compared unshifted, so the limits must use
// the same alignment as the samples.
bool adc_overflow_check(const DepthState &s, std::span<const uint16_t> samples) {
  if (!s.check.adc_enabled) return false;
  for (uint16_t v : samples)
    if (v < s.check.adc_min || v > s.check.adc_max) return true;
  return false;
}

// Loads one pixel; the amplitude and distance functions then work from this stored state. Each
// missing sample is replaced by the midpoint 2048, keeping the signs of the four-sample form: a
// 12-bit d0 of 1048 gives arg2 = 1000.
void calculator_set_args_2dcs(DepthState &s, uint16_t d0, uint16_t d1, int32_t memory_index,
                              int32_t cal_index) {
  Calculator &c = s.calc;
  c.pixel_dcs[0] = d0 & c.pixel_mask;
  c.pixel_dcs[1] = d1 & c.pixel_mask;
  // The absent samples always pass the ADC window.
  c.pixel_dcs[2] = s.check.adc_min;
  // The limit is copied now, so raising adc_min later makes these two fail until the arguments are
  // set again.
  c.pixel_dcs[3] = s.check.adc_min;
  c.index_memory = memory_index;
  c.index_cal = cal_index;
  // Saturation is judged on the raw words, because the pixel mask could clear bits that full scale
  // needs.
  const uint16_t raw[2] = {d0, d1};
  saturation_set(s, raw);
  if (c.upper_aligned) {
    c.arg2 = 2048 - (c.pixel_dcs[0] >> 4);
    c.arg1 = 2048 - (c.pixel_dcs[1] >> 4);
  } else {
    c.arg2 = 2048 - c.pixel_dcs[0];
    c.arg1 = 2048 - c.pixel_dcs[1];
  }
}

// Subtracting opposite samples cancels an offset common to both.
void calculator_set_args_4dcs(DepthState &s, uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3,
                              int32_t memory_index, int32_t cal_index) {
  Calculator &c = s.calc;
  c.pixel_dcs[0] = d0 & c.pixel_mask;
  c.pixel_dcs[1] = d1 & c.pixel_mask;
  c.pixel_dcs[2] = d2 & c.pixel_mask;
  c.pixel_dcs[3] = d3 & c.pixel_mask;
  const uint16_t raw[4] = {d0, d1, d2, d3};
  saturation_set(s, raw);
  c.index_memory = memory_index;
  c.index_cal = cal_index;
  c.arg1 = c.pixel_dcs[3] - c.pixel_dcs[1];
  c.arg2 = c.pixel_dcs[2] - c.pixel_dcs[0];
  // Shifting after the subtraction lets the low four bits take part in the difference. The shift
  // rounds down, so -15 becomes -1.
  if (c.upper_aligned) {
    c.arg1 >>= 4;
    c.arg2 >>= 4;
  }
}

// The magnitude of (arg1, arg2) over the divider, with the fraction dropped: 300 and 400 with
// divider 2 give 250. Saturation is tested first and so wins over an ADC window violation.
uint16_t calculator_amp_sine(DepthState &s) {
  const Calculator &c = s.calc;
  if (saturation_check(s)) return kSaturated;
  if (adc_overflow_check(s, c.pixel_dcs)) return kAdcOverflow;
  // 64 bits are needed, as a difference of 16-bit samples squared can exceed 32 bits.
  const long long sq = static_cast<long long>(c.arg1) * c.arg1 + static_cast<long long>(c.arg2) * c.arg2;
  return static_cast<uint16_t>(static_cast<int32_t>(std::sqrt(static_cast<double>(sq)) / c.amplitude_divider));
}

uint32_t calculator_dist_amp_sine(DepthState &s) {
  const uint16_t amp = calculator_amp_sine(s);
  // amp may already be a code here. Repeating the checks stops such a code from reaching the
  // hysteresis as an amplitude.
  if (saturation_check(s)) return both(kSaturated);
  if (adc_overflow_check(s, s.calc.pixel_dcs)) return both(kAdcOverflow);
  if (hysteresis_update(s, s.calc.index_memory, static_cast<int16_t>(amp)) == 0) return both(kLowAmplitude);
  // y = DCS3 - DCS1, x = DCS2 - DCS0: the angle of the pixel's phasor turned
  // by half a period.
  const int32_t dist = (atan2_lut(s.calc.arg1, s.calc.arg2) + 315000) % kPhaseRange;
  return static_cast<uint32_t>(amp) << 16 | static_cast<uint32_t>(dist);
}

// Uses the sum of absolute values instead of the root: 300 and 400 with divider 2 give 350.
uint16_t calculator_amp_pn(DepthState &s) {
  const Calculator &c = s.calc;
  if (saturation_check(s)) return kSaturated;
  if (adc_overflow_check(s, c.pixel_dcs)) return kAdcOverflow;
  return static_cast<uint16_t>((std::abs(c.arg1) + std::abs(c.arg2)) / c.amplitude_divider);
}

uint32_t calculator_dist_amp_pn(DepthState &s) {
  const Calculator &c = s.calc;
  if (saturation_check(s)) return both(kSaturated);
  if (adc_overflow_check(s, c.pixel_dcs)) return both(kAdcOverflow);
  const int32_t a1 = std::abs(c.arg1);
  const int32_t a2 = std::abs(c.arg2);
  const int16_t amp = static_cast<int16_t>((a2 + a1) / c.amplitude_divider);
  if (hysteresis_update(s, c.index_memory, amp) == 0) return both(kLowAmplitude);
  int32_t dist = 0;
  // Both arguments can be 0 when the thresholds accept amplitude 0; the distance then stays 0
  // instead of dividing by zero. Otherwise it is the share of a1: 300 against 100 gives 22500.
  if (a1 != 0 || a2 != 0)
    dist = static_cast<int32_t>(static_cast<double>(a1) / static_cast<double>(a1 + a2) * 30000.0 + 0.5);
  return static_cast<uint32_t>(static_cast<uint16_t>(amp)) << 16 | static_cast<uint32_t>(dist);
}

namespace {
void clear_hysteresis(DepthState &s) {
  std::fill(s.check.hysteresis_state.begin(), s.check.hysteresis_state.end(), uint8_t{0});
}
}  // namespace

// The thresholds are set for every frame by the driver; the pixel states are
// cleared only when a threshold really changes, so the hysteresis survives.
int hysteresis_set_thresholds(DepthState &s, int32_t upper, int32_t width) {
  Checkers &k = s.check;
  // Compares with the stored thresholds, so it has to come before they are replaced.
  if (upper != k.hysteresis_upper || width != k.hysteresis_width) clear_hysteresis(s);
  k.hysteresis_upper = upper;
  k.hysteresis_width = width;
  k.hysteresis_lower = upper - width;
  return width;
}

// Moves the band and keeps its width: with width 20, an upper limit of 100 puts the lower at 80.
int hysteresis_update_thresholds(DepthState &s, int32_t upper) {
  Checkers &k = s.check;
  if (upper != k.hysteresis_upper) clear_hysteresis(s);
  k.hysteresis_upper = upper;
  k.hysteresis_lower = upper - k.hysteresis_width;
  return upper;
}

// Returns 1 when the pixel is accepted. With limits 100 and 80, the amplitudes 99, 100, 85, 80, 79
// give 0, 1, 1, 1, 0: inside the band the last decision holds.
int hysteresis_update(DepthState &s, int32_t index, int16_t amplitude) {
  Checkers &k = s.check;
  const bool in_range = index >= 0 && index < kArrayPixels;
  if (amplitude >= k.hysteresis_upper) {
    if (in_range) k.hysteresis_state[index] = 1;
    return 1;
  }
  if (amplitude < k.hysteresis_lower) {
    if (in_range) k.hysteresis_state[index] = 0;
    return 0;
  }
  // An index outside the array has no memory, so inside the band it counts as rejected.
  return in_range ? k.hysteresis_state[index] : 0;
}

}  // namespace vx::depth

using namespace vx::depth;

extern "C" {

void calculatorInit(int divider) { VX_GUARDED_VOID({ calculator_init(current(), divider); }); }
// Must precede the amplitude and distance calls, which take no arguments and read the pixel loaded
// last.
void calculatorSetArgs2DCS(uint16_t dcs0, uint16_t dcs1, int32_t memoryIndex, int32_t calIndex) {
  VX_GUARDED_VOID({ calculator_set_args_2dcs(current(), dcs0, dcs1, memoryIndex, calIndex); });
}
void calculatorSetArgs4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3, int32_t memoryIndex,
                           int32_t calIndex) {
  VX_GUARDED_VOID({ calculator_set_args_4dcs(current(), dcs0, dcs1, dcs2, dcs3, memoryIndex, calIndex); });
}
uint16_t calculatorGetAmpSine(void) { return VX_GUARDED(kAdcOverflow, { return calculator_amp_sine(current()); }); }
uint32_t calculatorGetDistAndAmpSine(void) {
  return VX_GUARDED(uint32_t{0xFFDCFFDCu}, { return calculator_dist_amp_sine(current()); });
}
uint16_t calculatorGetAmpPN(void) { return VX_GUARDED(kAdcOverflow, { return calculator_amp_pn(current()); }); }
uint32_t calculatorGetDistAndAmpPN(void) {
  return VX_GUARDED(uint32_t{0xFFDCFFDCu}, { return calculator_dist_amp_pn(current()); });
}
uint16_t calculatorGetPixelMask(void) { return VX_GUARDED(uint16_t{0}, { return current().calc.pixel_mask; }); }
// Takes effect at the next set-args call; samples already loaded keep the old mask.
uint16_t calculatorSetPixelMask(uint16_t mask) {
  return VX_GUARDED(uint16_t{0}, {
    current().calc.pixel_mask = mask;
    return mask;
  });
}

// Overwrites the flag that the set-args calls store, so a call between loading and evaluating a
// pixel changes that pixel's result.
uint8_t saturationSet1DCS(uint16_t dcs0) {
  return VX_GUARDED(uint8_t{0}, {
    const uint16_t raw[1] = {dcs0};
    return uint8_t{saturation_set(current(), raw)};
  });
}
uint8_t saturationSet2DCS(uint16_t dcs0, uint16_t dcs1) {
  return VX_GUARDED(uint8_t{0}, {
    const uint16_t raw[2] = {dcs0, dcs1};
    return uint8_t{saturation_set(current(), raw)};
  });
}
uint8_t saturationSet4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3) {
  return VX_GUARDED(uint8_t{0}, {
    const uint16_t raw[4] = {dcs0, dcs1, dcs2, dcs3};
    return uint8_t{saturation_set(current(), raw)};
  });
}
uint8_t saturationCheck(void) { return VX_GUARDED(uint8_t{0}, { return uint8_t{saturation_check(current())}; }); }
int saturationEnable(int enable) {
  return VX_GUARDED(0, {
    current().check.saturation_enabled = enable != 0;
    return enable;
  });
}
int saturationSetSaturationBit(int bit) { return VX_GUARDED(0, { return bit; }); }

uint16_t adcOverflowGetMin(void) { return VX_GUARDED(uint16_t{0}, { return current().check.adc_min; }); }
uint16_t adcOverflowSetMin(uint16_t value) {
  return VX_GUARDED(uint16_t{0}, {
    current().check.adc_min = value;
    return value;
  });
}
uint16_t adcOverflowGetMax(void) { return VX_GUARDED(uint16_t{0}, { return current().check.adc_max; }); }
uint16_t adcOverflowSetMax(uint16_t value) {
  return VX_GUARDED(uint16_t{0}, {
    current().check.adc_max = value;
    return value;
  });
}
int adcOverflowEnable(int enable) {
  return VX_GUARDED(0, {
    current().check.adc_enabled = enable != 0;
    return enable;
  });
}
int adcOverflowIsEnabled(void) { return VX_GUARDED(0, { return int{current().check.adc_enabled}; }); }
// Checks the value as given, without the pixel mask, and reports 0 while the window check is
// disabled.
int adcOverflowCheck1DCS(uint16_t dcs0) {
  return VX_GUARDED(0, {
    const uint16_t v[1] = {dcs0};
    return int{adc_overflow_check(current(), v)};
  });
}
int adcOverflowCheck2DCS(uint16_t dcs0, uint16_t dcs1) {
  return VX_GUARDED(0, {
    const uint16_t v[2] = {dcs0, dcs1};
    return int{adc_overflow_check(current(), v)};
  });
}
int adcOverflowCheck4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3) {
  return VX_GUARDED(0, {
    const uint16_t v[4] = {dcs0, dcs1, dcs2, dcs3};
    return int{adc_overflow_check(current(), v)};
  });
}

int hysteresisSetThresholds(int32_t upper, int32_t width) {
  return VX_GUARDED(0, { return hysteresis_set_thresholds(current(), upper, width); });
}
int hysteresisUpdateThresholds(int32_t upper) {
  return VX_GUARDED(0, { return hysteresis_update_thresholds(current(), upper); });
}
int hysteresisUpdate(int32_t index, int16_t amplitude) {
  return VX_GUARDED(0, { return hysteresis_update(current(), index, amplitude); });
}
// Reads the last stored decision for the pixel without changing it; 0 outside the array.
int hysteresisIsEnabled(int32_t index) {
  return VX_GUARDED(0, {
    const DepthState &s = current();
    return index >= 0 && index < kArrayPixels ? int{s.check.hysteresis_state[index]} : 0;
  });
}

// Builds the table ahead of time so that the first pixel does not bear the cost.
int atan2lut_Init(void) {
  return VX_GUARDED(-1, {
    (void)atan2_table();
    return 0;
  });
}
// The qualified name selects the namespace function; this wrapper has the same name.
int atan2_lut(int32_t y, int32_t x) { return VX_GUARDED(0, { return vx::depth::atan2_lut(y, x); }); }

}  // extern "C"
