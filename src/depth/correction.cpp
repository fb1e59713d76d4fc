// DRNU correction (look-up table or per-pixel calibration curves),
// temperature compensation and the distance offset, with the calibration
// values they read.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <chip/calculation.h>
#include <chip/calibration.h>
#include "core/guard.h"
#include "core/log.h"
#include "depth/depth.h"

namespace vx::depth {
namespace {

constexpr double kStartOffsetPhaseCm = 885000.0;  // 29.5 cm, the distance of calibration step 0, x 30000
// Phase codes taken off per unit of chip temperature difference in correct_drnu_lut, whatever the
// frequency: a difference of 10 takes off 31.2262. The curve correction uses the adjustable
// coefficients, scaled with the range, instead.
constexpr double kLutTempFactor = 3.12262;

// Selects one of two coefficient slots. The setters, getters and corrections all go through it, so
// they agree on the slot for a part type.
int part_index(int part_type) { return upper_aligned_part(part_type) ? 1 : 0; }

// Halves go away from zero whatever the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
long long round_half_away(double v) { return std::llround(v); }

}  // namespace

// Frame-header temperatures against the calibration's. No calibration of
// this camera: its temperatures mean nothing, so no temperature terms.
TempTerms frame_temp_terms(DepthState &s) {
  // Callers must test `on` before they use the differences.
  TempTerms t;
  if (s.cal.temperature_enabled == 0 || !s.cal.measured) return t;
  t.on = true;
  // With the ambient-light switch the difference comes from calculationSetDiffTemp and the frame
  // header is not read; the illumination term keeps its initial value.
  if (s.switches.ambient_light) {
    t.dt = s.cal.diff_temp;
  } else {
    const FrameTemperatures ft = link(s).frame_temperatures();
    // Positive when the chip is warmer than at calibration: 381 against 361 gives 20. The
    // corrections subtract the term.
    t.dt = static_cast<double>(ft.chip - s.cal.params.temp_calib);
    t.dt_ib = static_cast<double>(ft.illumination - s.cal.params.ib_temp_calib);
  }
  return t;
}

Ranges ranges(const DepthState &s, uint32_t khz) {
  Ranges r;
  const double c2 = s.cal.speed_of_light_div2;
  // Written as a negated comparison so that NaN is caught as well. The zeros returned are the sign
  // to callers that nothing can be converted or corrected at this frequency.
  if (khz == 0 || !(c2 > 0.0) || !std::isfinite(c2)) return r;
  // 32-bit: below about 2.3 MHz the range in mm no longer fits 16 bits.
  const double mm = c2 / khz;
  const double cm = c2 / (10.0 * khz);
  // Converting a double that does not fit 32 bits is undefined, so such a range counts as
  // unusable.
  if (mm >= 4294967295.0) return r;
  r.range_mm = static_cast<uint32_t>(mm);
  r.range_cm = static_cast<uint32_t>(cm);
  // With 150000000 and 12000 kHz the range is 12500 mm or 1250 cm, and a step of 298.2 mm is
  // 715.68 phase codes. A range below 1 mm truncates to zero and must not divide. range_cm can be
  // zero while range_mm is not, so users of it test it separately.
  if (r.range_mm > 0) r.step_lsb = s.cal.params.step_mm * 30000.0 / r.range_mm;
  return r;
}

// Gives the mode that can be applied at `khz`, without changing the stored one, so the correction
// comes back by itself when the frequency fits again.
int effective_drnu_mode(DepthState &s, uint32_t khz) {
  Calibration &c = s.cal;
  if (c.drnu_mode == 0) return 0;
  const Ranges r = ranges(s, khz);
  if (r.range_mm == 0 || !(r.step_lsb > 0.0)) return 0;
  // Calibration data belong to one modulation frequency.
  if (c.params.frequency_khz != 0 && c.params.frequency_khz != khz) {
    // Warns once per mismatch instead of once per frame. A matching frequency or a new calibration
    // arms the warning again.
    if (!c.frequency_warned) {
      VX_WRN("[%s] modulation frequency %u kHz differs from the calibration's %u kHz: no DRNU correction\n",
             "calculationDistanceSorted", khz, c.params.frequency_khz);
      c.frequency_warned = true;
    }
    return 0;
  }
  c.frequency_warned = false;
  return c.drnu_mode;
}

void correct_drnu_lut(DepthState &s, std::span<uint16_t> image, int rows, int columns) {
  Calibration &c = s.cal;
  const Ranges rg = ranges(s, link(s).settings().modulation_khz);
  if (!(rg.step_lsb > 0.0)) return;
  // The table has kMaxRows by kMaxColumns entries per step, so anything beyond would index the
  // neighbouring row or plane.
  rows = std::min(rows, kMaxRows);
  columns = std::min(columns, kMaxColumns);
  bool temp = c.temperature_enabled != 0 && c.measured;
  double dt = 0.0;
  // Read once for the whole image, because chip_temperature() may go to the camera. Unlike the
  // curve correction this path does not use the frame header and has no illumination term.
  if (temp) dt = s.switches.ambient_light ? c.diff_temp : link(s).chip_temperature() - c.params.temp_calib;
  // Steps past the last filled plane read that plane.
  const int last = c.lut_steps - 1;
  for (int r = 0; r < rows; ++r) {
    for (int x = 0; x < columns; ++x) {
      const size_t k = static_cast<size_t>(r) * columns + x;
      if (k >= image.size()) return;
      const int v = image[k];
      // Codes from kFirstCode upwards mark a pixel state instead of a distance and pass unchanged.
      if (v >= kFirstCode) continue;
      int d = v - c.params.offset_drnu;
      // A phase below the calibration offset lies one turn further on: 5000 less 8364 is -3364,
      // and adding kPhaseRange brings it back above zero.
      if (d < 0) d += kPhaseRange;
      double error = 0.0;
      if (last >= 0) {
        // Nearest step, without interpolation: 7200 at 715.68 codes per step is 10.06, so step 10.
        // The clamp is done on the double, before the conversion to an index.
        const double step = std::clamp(std::round(d / rg.step_lsb), 0.0, static_cast<double>(last));
        // The table row length is kMaxColumns even when the image is narrower.
        error = c.lut[static_cast<size_t>(step) * kArrayPixels + static_cast<size_t>(r) * kMaxColumns + x];
      }
      double corrected = v - error;
      if (temp) corrected = corrected - kLutTempFactor * dt;
      // Table error and temperature are both taken off before the single rounding. The result can
      // leave the phase range at either end, so it is wrapped.
      image[k] = wrap_phase(round_half_away(corrected));
    }
  }
}

namespace {

// Inverts the calibration curve of each pixel: the images hold the phase that the pixel showed at
// each step, and the pair of steps around the measured value gives the distance. `dst` and `src`
// may be the same image, as each pixel is read before its own place is written.
void correct_drnu_curves(DepthState &s, std::span<uint16_t> dst, std::span<const uint16_t> src, int rows,
                         int columns, bool linear) {
  Calibration &c = s.cal;
  const ChipSettings cs = link(s).settings();
  const Ranges rg = ranges(s, cs.modulation_khz);
  const size_t n = std::min(dst.size(), src.size());
  const auto copy_through = [&] { std::copy(src.begin(), src.begin() + static_cast<long>(n), dst.begin()); };
  // A positive step size also means that range_mm is not zero, so the divisions by it below need
  // no test of their own.
  if (!(rg.step_lsb > 0.0)) return copy_through();
  const TempTerms t = frame_temp_terms(s);
  const int pi = part_index(cs.part_type);
  // Turns the coefficient into phase codes per unit of temperature difference: 12.5 at a range of
  // 12500 mm gives 30.
  const double kt = c.temp_coef[pi] * 30000.0 / rg.range_mm;
  const double kib = c.ib_temp_coef[pi] * 30000.0 / rg.range_mm;
  // The set of the current modulation-frequency mode, for bounds and images alike.
  const int set = cs.mod_freq_mode == 2 ? 1 : 0;
  const int w = c.width;
  const int h = c.height;
  if (w <= 0 || h <= 0 || static_cast<long long>(w) * h > kArrayPixels) return copy_through();
  const size_t plane = static_cast<size_t>(w) * h;
  // set_distance_images sizes bounds and images of a set together, so filled bounds mean that the
  // image pointer below can be read. Without them each pixel has lo equal to hi and the images are
  // not accessed.
  const bool loaded = !c.bound_min[set].empty();
  const uint16_t *images = c.images[set].data();
  // Shared by both sets and changeable without loading; the clamp keeps the search inside the
  // store, which has room for kMaxDistances planes.
  const int steps = std::clamp(c.num_distances, 0, kMaxDistances);
  const double lsb = rg.step_lsb;
  for (int r = 0; r < rows; ++r) {
    for (int x = 0; x < columns; ++x) {
      const size_t k = static_cast<size_t>(r) * columns + x;
      if (k >= n) return;
      const uint16_t v = src[k];
      // The calibration images cover the active area from column 4, row 6.
      const int cx = cs.roi_top_left_x - 4 + x;
      const int cy = cs.roi_top_left_y - 6 + r;
      if (v >= kFirstCode || cx < 0 || cx >= w || cy < 0 || cy >= h) {
        dst[k] = v;
        continue;
      }
      const size_t j = static_cast<size_t>(cy) * w + cx;
      double u = v;
      // Comes before the search because the curves belong to the calibration temperature; the
      // measured phase is brought to that temperature first. It is not rounded here, so the
      // interpolation keeps the fraction.
      if (t.on) u = u - t.dt * kt - t.dt_ib * kib;
      const int lo = loaded ? c.bound_min[set][j] : 0;
      const int hi = loaded ? c.bound_max[set][j] : 0;
      // No curve for this pixel: nothing loaded, or the same value at each step. The
      // temperature-corrected phase is used instead.
      if (lo >= hi) {
        dst[k] = wrap_phase(round_half_away(u));
        continue;
      }
      // Values on or outside the bounds have no pair of steps around them, so they become status
      // codes and no distance is extrapolated.
      if (u <= lo) {
        dst[k] = kLowAmplitude;
        continue;
      }
      if (u >= hi) {
        dst[k] = kAdcOverflow;
        continue;
      }
      int found = -1;
      if (steps >= 2) {
        // The predicted step, kept where a pair of images exists.
        const int l0 = std::clamp(static_cast<int>(steps * (u - lo) / (hi - lo)), 0, steps - 2);
        const int first = linear ? 0 : std::max(0, l0 - 29);
        const int last = linear ? steps - 2 : std::min(steps - 2, l0 + 29);
        int l = linear ? 0 : l0;
        // The walk cannot swing back and forth: after a step down the new upper value is the old
        // lower one, still above u, and after a step up the new lower value is at most u. So it
        // ends at a match or at the edge of the window.
        while (l >= first && l <= last) {
          const uint16_t m0 = images[l * plane + j];
          const uint16_t m1 = images[(l + 1) * plane + j];
          // Half open, so a value shared by two pairs belongs to the later one. A match also means
          // m1 is greater than m0, which keeps the division of the interpolation from being by
          // zero.
          if (m0 <= u && u < m1) {
            found = l;
            break;
          }
          l += (!linear && u < m0) ? -1 : 1;
        }
      }
      // Possible even between the bounds, because a pair must rise: a curve that falls from its
      // maximum to its minimum has no such pair.
      if (found < 0) {
        VX_DBG("[%s]  cannot find proper dist in calibration: %.2f (min=%d, max=%d)\n",
               "calculationCorrectDRNU2_opt", u, lo, hi);
        dst[k] = wrap_phase(round_half_away(u));
        continue;
      }
      const double m0 = images[found * plane + j];
      const double m1 = images[(found + 1) * plane + j];
      // With 715.68 codes per step, step 10 and curve values 8000 and 8700, a measured 8350 lies
      // halfway: 7156.8 + 357.84 gives 7515 after rounding. The result counts from calibration
      // step 0; frame_offset supplies the distance of that step.
      const double result = lsb * found + lsb * (u - m0) / (m1 - m0);
      dst[k] = wrap_phase(round_half_away(result));
    }
  }
}

}  // namespace

// Starts at the predicted step, unlike calculationCorrectDRNU2, which scans from step 0. On a
// rising curve both find the same pair; where a curve rises through the value more than once they
// may differ.
void correct_drnu_images(DepthState &s, std::span<uint16_t> dst, std::span<const uint16_t> src, int rows,
                         int columns) {
  correct_drnu_curves(s, dst, src, rows, columns, false);
}

void temperature_compensation(DepthState &s, std::span<uint16_t> image) {
  Calibration &c = s.cal;
  // Switched off, the image stays as it is. Switched on without a measured calibration the shift
  // is 0, but the constant in the loop below is still taken off.
  if (c.temperature_enabled == 0) return;
  const ChipSettings cs = link(s).settings();
  const Ranges rg = ranges(s, cs.modulation_khz);
  TempTerms t = frame_temp_terms(s);
  if (t.on && !s.switches.ambient_light) {
    VX_DBG("[%s] tempDiff = %.2f\n", "calculationTemperatureCompensation", t.dt);
    VX_DBG("[%s] ibtempDiff = %.2f\n", "calculationTemperatureCompensation", t.dt_ib);
  }
  const int pi = part_index(cs.part_type);
  if (cs.print_level >= 2)
    console_printf(s, "calculationTemperatureCompensation: calibrateGetTempCoef= %2.6f\n", c.temp_coef[pi]);
  long long shift = 0;
  if (t.on && rg.range_mm > 0) {
    const double kt = c.temp_coef[pi] * 30000.0 / rg.range_mm;
    const double kib = c.ib_temp_coef[pi] * 30000.0 / rg.range_mm;
    // Each term is rounded by itself, so two halves add up to 2 and not 1. Adding first and
    // rounding once would change results by a code.
    shift = round_half_away(t.dt * kt) + round_half_away(t.dt_ib * kib);
  }
  for (uint16_t &v : image) {
    if (v >= kFirstCode) continue;
    const long long w = static_cast<long long>(v) - shift;
    // Truncation is toward zero: 5000 becomes 4998, 1 becomes 0, and 0 becomes -1, which then
    // wraps.
    v = wrap_phase(static_cast<long long>(std::trunc(static_cast<double>(w) - 1.7777)));
  }
}

// Asks for the effective mode, so a frame left uncorrected because of its frequency also gets the
// plain offset.
long long frame_offset(DepthState &s, uint32_t khz) {
  const Calibration &c = s.cal;
  long long a = c.offset_phase;
  if (effective_drnu_mode(s, khz) == 2) {
    if (c.default_offset_enabled != 0) {
      const Ranges rg = ranges(s, khz);
      a = rg.range_cm > 0 ? static_cast<long long>(kStartOffsetPhaseCm / rg.range_cm) : 0;
    } else {
      // set_drnu_mode stored the start distance less offset_drnu, and adding it back restores the
      // start distance: -7656 + 8364 = 708. An offset set by hand since then moves the result
      // accordingly.
      a = static_cast<long long>(c.offset_phase) + c.params.offset_drnu;
    }
  }
  return a;
}

void add_offset(DepthState &s, std::span<uint16_t> image) {
  // Computed once per frame. The loop leaves status codes alone and wraps the sum, so a negative
  // offset is allowed.
  const long long a = frame_offset(s, link(s).settings().modulation_khz);
  for (uint16_t &v : image)
    if (v < kFirstCode) v = wrap_phase(v + a);
}

int set_drnu_mode(DepthState &s, int mode, bool write_registers) {
  Calibration &c = s.cal;
  // Out-of-range modes are pulled in, not refused: -1 becomes 0 and 7 becomes 2.
  c.drnu_mode = std::clamp(mode, 0, 2);
  if (write_registers) {
    ChipLink &l = link(s);
    l.write_register(113, 0);
    l.write_register(114, 0);
    l.write_register(115, 0);
    // Register 174 depends on whether a correction is on, not on which one.
    // set_temperature_enabled writes the same four registers with the same rule, so both must be
    // changed together.
    l.write_register(174, c.drnu_mode != 0 ? 4 : 1);
  }
  // Turning the correction off clears the default offset but leaves offset_phase, so the last
  // offset stays in effect.
  if (c.drnu_mode == 0) {
    c.default_offset_phase = 0;
  } else {
    const Ranges rg = ranges(s, link(s).settings().modulation_khz);
    if (rg.range_cm > 0) {
      const int32_t value = static_cast<int32_t>(kStartOffsetPhaseCm / rg.range_cm - c.params.offset_drnu);
      // Replaces an offset set by the user, unlike loading parameters, which renews the default
      // alone. With no usable range both keep their values.
      c.default_offset_phase = value;
      c.offset_phase = value;
    }
  }
  return c.offset_phase;
}

int set_temperature_enabled(DepthState &s, int flag, bool write_registers) {
  s.cal.temperature_enabled = flag;
  if (write_registers) {
    ChipLink &l = link(s);
    l.write_register(113, 0);
    l.write_register(114, 0);
    l.write_register(115, 0);
    // Follows the DRNU mode and not `flag`, so switching temperature compensation does not disturb
    // the correction chosen before.
    l.write_register(174, s.cal.drnu_mode != 0 ? 4 : 1);
  }
  return flag;
}

int interpolate(double a, double b, double c, double d, double e) {
  // An empty span would divide by zero, so the start value is returned.
  if (d == b) return static_cast<int>(round_half_away(c));
  // `e` is the rise over the whole span from b to d, not the end value: a = 15 between 10 and 20,
  // from c = 100 with e = 40, gives 120.
  return static_cast<int>(round_half_away(c + e * (a - b) / (d - b)));
}

// Checks before it stores, so a refused calibration leaves the earlier one whole.
bool set_calibration(DepthState &s, const CalibrationParams &p, bool measured) {
  // The step divides every look-up; a file cannot bring a step of zero.
  if (!std::isfinite(p.step_mm) || !(p.step_mm > 0.0)) return false;
  s.cal.params = p;
  s.cal.measured = measured;
  // A new calibration may belong to another frequency, so a mismatch has to be reported afresh.
  s.cal.frequency_warned = false;
  // Remembered for the set of the mode it was made in, so a change of
  // modulation frequency can bring it back.
  if (measured) {
    // Defaults do not get here, so a failed load cannot overwrite the measured values remembered
    // for a set.
    const int set = link(s).settings().mod_freq_mode == 2 ? 1 : 0;
    s.cal.set_params[set] = p;
    s.cal.set_params_known[set] = true;
  }
  return true;
}

bool set_distance_images(DepthState &s, int set, std::span<const uint16_t> images, int count) {
  Calibration &c = s.cal;
  if (set < 0 || set > 1 || count < 0 || count > kMaxDistances) return false;
  const long long w = c.width;
  const long long h = c.height;
  if (w <= 0 || h <= 0 || w * h > kArrayPixels) return false;
  const size_t plane = static_cast<size_t>(w * h);
  // The input is packed, width times height values per image without gaps, and must hold all
  // `count` images.
  if (images.size() < plane * count) return false;
  // Sized for kMaxDistances planes whatever the count, so that raising num_distances later stays
  // inside the store.
  std::span<uint16_t> store = sized(c.images[set], static_cast<size_t>(kMaxDistances) * kArrayPixels);
  // Clears planes of an earlier, longer calibration that would otherwise remain behind the new
  // ones.
  std::fill(store.begin(), store.end(), uint16_t{0});
  std::copy(images.begin(), images.begin() + static_cast<long>(plane * count), store.begin());
  std::span<uint16_t> lo = sized(c.bound_min[set], kArrayPixels);
  std::span<uint16_t> hi = sized(c.bound_max[set], kArrayPixels);
  std::fill(lo.begin(), lo.end(), uint16_t{0});
  std::fill(hi.begin(), hi.end(), uint16_t{0});
  for (size_t j = 0; j < plane; ++j) {
    // Start values the wrong way round on purpose: with a count of 0 the minimum stays above the
    // maximum, which correct_drnu_curves reads as no curve. Values 3000, 9000 and 15000 give 3000
    // and 15000.
    uint16_t mn = 65535;
    uint16_t mx = 0;
    for (int l = 0; l < count; ++l) {
      mn = std::min(mn, store[l * plane + j]);
      mx = std::max(mx, store[l * plane + j]);
    }
    lo[j] = mn;
    hi[j] = mx;
  }
  c.image_count[set] = count;
  // One number serves both sets, so the set loaded last decides it; image_count keeps the count of
  // each set.
  c.num_distances = count;
  return true;
}

bool set_lut_plane(DepthState &s, int step, std::span<const int32_t> plane) {
  Calibration &c = s.cal;
  // The plane covers the full array, not the calibration width and height. A longer input is
  // accepted and its tail ignored.
  if (step < 0 || step >= kMaxDistances || plane.size() < static_cast<size_t>(kArrayPixels)) return false;
  std::span<int32_t> lut = sized(c.lut, static_cast<size_t>(kMaxDistances) * kArrayPixels);
  std::copy(plane.begin(), plane.begin() + kArrayPixels, lut.begin() + static_cast<long>(step) * kArrayPixels);
  // One more than the highest step filled so far; rewriting a lower plane does not shorten the
  // table.
  c.lut_steps = std::max(c.lut_steps, step + 1);
  return true;
}

}  // namespace vx::depth

using namespace vx::depth;

namespace {
std::span<uint16_t> distance_image(DepthState &s, uint16_t *image) {
  // The empty span makes the per-pixel loops of temperature compensation and offset do nothing for
  // a null image.
  if (image == nullptr) return {};
  // The size comes from the present geometry, as a bare pointer carries none: the caller's buffer
  // must hold that many values.
  return {image, static_cast<size_t>(s.geometry.columns) * output_rows(s)};
}
}  // namespace

extern "C" {

int calculationCorrectDRNU(uint16_t **image) {
  return VX_GUARDED(-1, {
    DepthState &s = current();
    if (image == nullptr) return -1;
    correct_drnu_lut(s, distance_image(s, *image), output_rows(s), s.geometry.columns);
    return 0;
  });
}
int calculationCorrectDRNU2_opt(uint16_t *dst, uint16_t *src) {
  return VX_GUARDED(-1, {
    DepthState &s = current();
    if (dst == nullptr || src == nullptr) return -1;
    correct_drnu_images(s, distance_image(s, dst), distance_image(s, src), output_rows(s), s.geometry.columns);
    return 0;
  });
}
// Corrects in place, with one span as source and target, and scans each curve from step 0.
int calculationCorrectDRNU2(uint16_t *image) {
  return VX_GUARDED(-1, {
    DepthState &s = current();
    if (image == nullptr) return -1;
    std::span<uint16_t> img = distance_image(s, image);
    correct_drnu_curves(s, img, img, output_rows(s), s.geometry.columns, true);
    return 0;
  });
}
int calculationTemperatureCompensation(uint16_t *image) {
  return VX_GUARDED(0, {
    DepthState &s = current();
    temperature_compensation(s, distance_image(s, image));
    return 0;
  });
}
int calculationAddOffset(uint16_t *image) {
  return VX_GUARDED(-1, {
    DepthState &s = current();
    add_offset(s, distance_image(s, image));
    return 0;
  });
}
int calculationInterpolate(double a, double b, double c, double d, double e) {
  return VX_GUARDED(0, { return interpolate(a, b, c, d, e); });
}
int calculationSetEnableDRNU(int mode) { return VX_GUARDED(0, { return set_drnu_mode(current(), mode, true); }); }
// Changes the state as calculationSetEnableDRNU does but writes no registers.
int calculationSetEnableDRNU_simulate(int mode) {
  return VX_GUARDED(0, { return set_drnu_mode(current(), mode, false); });
}
int calculationGetEnableDRNU(void) { return VX_GUARDED(0, { return current().cal.drnu_mode; }); }
int calculationSetEnableTemperature(int flag) {
  return VX_GUARDED(0, { return set_temperature_enabled(current(), flag, true); });
}
int calculationSetEnableTemperature_simulate(int flag) {
  return VX_GUARDED(0, { return set_temperature_enabled(current(), flag, false); });
}
int calculationGetEnableTemperature(void) { return VX_GUARDED(0, { return current().cal.temperature_enabled; }); }
// Takes effect while the ambient-light switch is on; otherwise the corrections use measured
// temperatures.
int16_t calculationSetDiffTemp(int16_t diff) {
  return VX_GUARDED(int16_t{0}, { return current().cal.diff_temp = diff; });
}

// Stored unchecked; ranges() refuses zero, negative and non-finite values when it is used.
double calibrateSetSpeedOfLightDiv2(double value) {
  return VX_GUARDED(0.0, { return current().cal.speed_of_light_div2 = value; });
}
double calibrateGetSpeedOfLightDiv2(void) { return VX_GUARDED(0.0, { return current().cal.speed_of_light_div2; }); }
double calibrateSetTempCoef(double value, int partType) {
  return VX_GUARDED(0.0, { return current().cal.temp_coef[part_index(partType)] = value; });
}
double calibrateGetTempCoef(int partType) {
  return VX_GUARDED(0.0, { return current().cal.temp_coef[part_index(partType)]; });
}
double calibrateSetIbTempCoef(double value, int partType) {
  return VX_GUARDED(0.0, { return current().cal.ib_temp_coef[part_index(partType)] = value; });
}
double calibrateGetIbTempCoef(int partType) {
  return VX_GUARDED(0.0, { return current().cal.ib_temp_coef[part_index(partType)]; });
}
int calibrationGetOffsetDRNU(void) { return VX_GUARDED(0, { return current().cal.params.offset_drnu; }); }
int calibrateGetTempCalib(void) { return VX_GUARDED(0, { return current().cal.params.temp_calib; }); }
int calibrateGetIbTempCalib(void) { return VX_GUARDED(0, { return current().cal.params.ib_temp_calib; }); }
double calibrateGetStepCalMM(void) { return VX_GUARDED(0.0, { return current().cal.params.step_mm; }); }
// Loads and clears nothing: it changes how many of the stored planes are searched and saved, until
// the next load of images sets it again.
int calibrateSetNumDistances(int n) {
  return VX_GUARDED(0, { return current().cal.num_distances = std::clamp(n, 0, kMaxDistances); });
}
int calibrateGetNumDistances(void) { return VX_GUARDED(0, { return current().cal.num_distances; }); }
// Also the row length of the stored distance images, which are packed. After a change of width or
// height they must be loaded again, or pixels are looked up in the wrong place.
int calibrateSetWidth(int width) { return VX_GUARDED(0, { return current().cal.width = width; }); }
int calibrateGetWidth(void) { return VX_GUARDED(0, { return current().cal.width; }); }
int calibrateSetHeight(int height) { return VX_GUARDED(0, { return current().cal.height = height; }); }
int calibrateGetHeight(void) { return VX_GUARDED(0, { return current().cal.height; }); }
int calibrateSetDRNUCalibrateDelay(int us) { return VX_GUARDED(0, { return current().cal.drnu_delay_us = us; }); }
int calibrateGetDRNUCalibrateDelay(void) { return VX_GUARDED(0, { return current().cal.drnu_delay_us; }); }
int calibrateSetDRNUDiffTemp(int diff) { return VX_GUARDED(0, { return current().cal.drnu_diff_temp = diff; }); }
int calibrateGetDRNUDiffTemp(void) { return VX_GUARDED(0, { return current().cal.drnu_diff_temp; }); }
int calibrateSetDRNUAverage(int frames) { return VX_GUARDED(0, { return current().cal.drnu_average = frames; }); }
int calibrateGetDRNUAverage(void) { return VX_GUARDED(0, { return current().cal.drnu_average; }); }
// Stores and returns the reduced number, not the argument: 328 gives 320.
uint16_t calibrationSetNumberOfColumnsMax(uint16_t columns) {
  return VX_GUARDED(uint16_t{0}, { return current().cal.columns_max = static_cast<uint16_t>(columns - 8); });
}
uint16_t calibrationSetNumberOfRowsMax(uint16_t rows) {
  return VX_GUARDED(uint16_t{0}, { return current().cal.rows_max = static_cast<uint16_t>(rows - 12); });
}
int calibrationSetOffsetPhase(int phase) { return VX_GUARDED(0, { return current().cal.offset_phase = phase; }); }
int calibrationGetOffsetPhase(void) { return VX_GUARDED(0, { return current().cal.offset_phase; }); }
int calibrationSetDefaultOffsetPhase(int phase) {
  return VX_GUARDED(0, { return current().cal.default_offset_phase = phase; });
}
// Switching on copies the default into offset_phase; switching off does not bring the earlier
// offset back. A default set later needs another call to be copied.
int calibrationEnableDefaultOffset(int flag) {
  return VX_GUARDED(0, {
    Calibration &c = current().cal;
    if (flag != 0) c.offset_phase = c.default_offset_phase;
    return c.default_offset_enabled = flag != 0 ? 1 : 0;
  });
}
int calibrationIsDefaultEnabled(void) { return VX_GUARDED(0, { return current().cal.default_offset_enabled; }); }
int calibrateGetoffsetPhaseDefaultFPN(void) { return VX_GUARDED(0, { return 0; }); }
// At a range of 1250 cm an offset of 100 cm becomes 2400; fractions are cut. The phase is not
// converted again when the frequency changes, so the offset must then be set anew.
int calibrationSetOffset(int cm, int) {
  return VX_GUARDED(0, {
    DepthState &s = current();
    const uint32_t khz = link(s).settings().modulation_khz;
    if (khz == 0) return s.cal.offset_phase;
    return s.cal.offset_phase =
               static_cast<int32_t>(cm * 30000.0 / (s.cal.speed_of_light_div2 / khz / 10.0));
  });
}
// Converts default_offset_phase, not offset_phase: 2400 at a range of 1250 cm gives 100 cm.
int calibrationGetOffset(int) {
  return VX_GUARDED(0, {
    DepthState &s = current();
    const uint32_t khz = link(s).settings().modulation_khz;
    if (khz == 0) return 0;
    return static_cast<int>(s.cal.default_offset_phase * s.cal.speed_of_light_div2 / (30000.0 * khz * 10.0));
  });
}
// A step past the filled planes gives 0, whereas correct_drnu_lut reads the last filled plane for
// it.
int32_t calibrateGetDRNULutPixel(int step, int row, int column) {
  return VX_GUARDED(0, {
    const Calibration &c = current().cal;
    if (step < 0 || step >= c.lut_steps || row < 0 || row >= kMaxRows || column < 0 || column >= kMaxColumns)
      return 0;
    return c.lut[static_cast<size_t>(step) * kArrayPixels + static_cast<size_t>(row) * kMaxColumns + column];
  });
}
// The index runs through the packed images of the current mode's set: step * width * height + row
// * width + column. An index outside the store, or an empty store, gives 0.
uint16_t calibrateGetDistImagePixel(int index) {
  return VX_GUARDED(uint16_t{0}, {
    DepthState &s = current();
    const int set = link(s).settings().mod_freq_mode == 2 ? 1 : 0;
    const std::vector<uint16_t> &img = s.cal.images[set];
    return index >= 0 && static_cast<size_t>(index) < img.size() ? img[index] : uint16_t{0};
  });
}

}  // extern "C"
