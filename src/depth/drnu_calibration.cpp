// The arithmetic of the DRNU calibration: the delay step from the trim and
// the temperature, averaging of one step's distance images with the phase
// unwrapped across steps, the look-up table, the step search, and the line
// helpers over the table. The chip layer runs the measurement around it.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/guard.h"
#include "core/log.h"
#include "depth/depth.h"

namespace vx::depth {
namespace {

constexpr double kTrimStep = 0.003;     // ns per trim count
constexpr double kDelayNominal = 1.8;   // ns per delay step, untrimmed
// The quotient 0.00395 / 10 is ns per count of chip temperature, so 100 counts above the reference
// of 270 lengthen the delay by 0.0395 ns.
constexpr double kDelayPerTenth = 0.00395 / 10;
constexpr int kDelayReferenceTemp = 270;
// Light covers about 15 cm of distance, there and back, per ns, and 30000 phase units span the
// range: 15 x 30000 = 450000.
constexpr double kStepPhaseScale = 450000.0;  // phase units x cm per ns of delay
// One less than the coarse stride, so the fine search covers the whole gap to both neighbouring
// coarse candidates.
constexpr int kFineReach = 19;
constexpr int kCoarseStride = 20;

// Clamped so that a step index from any loop over it stays inside the images, the table and the
// per-step arrays.
int steps_in_use(const DepthState &s) { return std::clamp(s.cal.num_distances, 0, kMaxDistances); }

std::span<uint16_t> set_images(DepthState &s, int set) {
  return sized(s.cal.images[set], static_cast<size_t>(kMaxDistances) * kArrayPixels);
}

std::span<int32_t> lut(DepthState &s) { return sized(s.cal.lut, static_cast<size_t>(kMaxDistances) * kArrayPixels); }

// Table index of calibration pixel j (row stride 328).
size_t lut_index(const DepthState &s, int step, size_t j) {
  const size_t w = static_cast<size_t>(s.cal.width);
  return static_cast<size_t>(step) * kArrayPixels + (j / w) * kMaxColumns + j % w;
}

int32_t image_mean(DepthState &s, int set, int image) {
  const size_t n = calibration_pixels(s);
  if (n == 0) return 0;
  const std::span<uint16_t> img = set_images(s, set).subspan(static_cast<size_t>(image) * n, n);
  int64_t sum = 0;
  for (uint16_t v : img) sum += v;
  return static_cast<int32_t>(sum / static_cast<int64_t>(n));
}

int64_t plane_sum(DepthState &s, int step) {
  const size_t n = calibration_pixels(s);
  const std::span<int32_t> t = lut(s);
  int64_t sum = 0;
  for (size_t j = 0; j < n; ++j) sum += t[lut_index(s, step, j)];
  return sum;
}

double plane_mean(DepthState &s, int step) {
  const size_t n = calibration_pixels(s);
  return n == 0 ? 0.0 : static_cast<double>(plane_sum(s, step)) / static_cast<double>(n);
}

int16_t plane_integer_mean(DepthState &s, int step) {
  const size_t n = calibration_pixels(s);
  // The count is made signed before dividing: against an unsigned 64-bit count a negative sum
  // would be converted to a huge positive one. The quotient drops its fraction towards zero, so a
  // sum of -7 over 2 pixels gives -3.
  return n == 0 ? int16_t{0} : static_cast<int16_t>(plane_sum(s, step) / static_cast<int64_t>(n));
}

}  // namespace

// Trim 128 is the neutral point and gives 1.8 ns; 138 gives 1.83 ns. The value 0xFF is not treated
// as a trim at all and yields the nominal delay.
double delay_calibration(uint8_t trim) {
  if (trim == 0xFF) return kDelayNominal;
  return (trim - 128) * kTrimStep + kDelayNominal;
}

double delay_at(double delay_cal, int chip_temperature) {
  return delay_cal + (chip_temperature - kDelayReferenceTemp) * kDelayPerTenth;
}

// The delay as a distance, expressed as a share of the unambiguous range. With a range of 1500 cm
// and a delay of 1.8 ns, one step is 1.8 x 450000 / 1500 = 540 phase units. A zero frequency or a
// range that is not positive gives 0.0.
double step_phase_units(const DepthState &s, double delay_cal, int chip_temperature, uint32_t khz) {
  if (khz == 0) return 0.0;
  const double range_cm = s.cal.speed_of_light_div2 / (10.0 * khz);
  if (!(range_cm > 0.0)) return 0.0;
  return delay_at(delay_cal, chip_temperature) * kStepPhaseScale / range_cm;
}

double step_millimetres(const DepthState &s, double delay_cal, int chip_temperature, uint32_t khz) {
  if (khz == 0) return 0.0;
  const double c2 = s.cal.speed_of_light_div2;
  const double range_cm = c2 / (10.0 * khz);
  if (!(range_cm > 0.0)) return 0.0;
  // Dividing c2 by khz gives the range in mm, so this turns phase units back into length: 540
  // units x 15000 mm / 30000 = 270 mm.
  return delay_at(delay_cal, chip_temperature) * (kStepPhaseScale / range_cm) * c2 / khz / 30000.0;
}

int current_set(DepthState &s) { return link(s).settings().mod_freq_mode == 2 ? 1 : 0; }

size_t calibration_pixels(const DepthState &s) {
  // Widened before multiplying so the product cannot overflow. A result of 0 is how callers learn
  // that the calibration area is unusable.
  const long long w = s.cal.width, h = s.cal.height;
  if (w <= 0 || h <= 0 || w > kMaxColumns || w * h > kArrayPixels) return 0;
  return static_cast<size_t>(w * h);
}

// Steps must be taken in order, with finish_step called between them, because the unwrapping
// compares against the mean that finish_step left for the previous step. This adds only pixels and
// the frame count; the temperature sums in StepSums are the caller's to fill.
bool add_step_image(DepthState &s, StepSums &sums, int step, std::span<const uint16_t> image) {
  const size_t n = calibration_pixels(s);
  if (n == 0 || image.size() < n || step < 0 || step >= kMaxDistances) return false;
  if (sums.pixels.size() != n) sums.pixels.assign(n, 0);
  std::span<int32_t> previous = sized(s.cal.previous_step, n);
  for (size_t j = 0; j < n; ++j) {
    // Held in 64 bits because unwrapping can take it past the 16-bit sample range: with a previous
    // mean of 29900, a reading of 200 counts as 30200.
    int64_t v = image[j];
    // The phase passed the end of the range since the step before.
    if (step > 0 && previous[j] > v) v += kPhaseRange;
    sums.pixels[j] += v;
  }
  ++sums.frames;
  return true;
}

// Turns the sums of one step into its stored image, its temperatures and its table plane. Step 0
// has to be finished first, since it sets the offset that all later planes subtract.
bool finish_step(DepthState &s, const StepSums &sums, int step, std::span<uint16_t> out) {
  Calibration &c = s.cal;
  const size_t n = calibration_pixels(s);
  if (n == 0 || sums.frames < 1 || sums.pixels.size() != n || step < 0 || step >= kMaxDistances) return false;
  const int chip_mean = static_cast<int>(sums.chip / sums.frames);
  const int ib_mean = static_cast<int>(sums.illumination / sums.frames);
  const int set = current_set(s);
  std::span<uint16_t> img = set_images(s, set).subspan(static_cast<size_t>(step) * n, n);
  std::span<int32_t> previous = sized(c.previous_step, n);
  int64_t total = 0;
  for (size_t j = 0; j < n; ++j) {
    const int64_t mean = sums.pixels[j] / sums.frames;
    // Only the stored image is limited to 16 bits; the unwrapped mean goes on unclamped to the
    // next step's comparison and to the table.
    const uint16_t stored = static_cast<uint16_t>(std::clamp<int64_t>(mean, 0, 65535));
    img[j] = stored;
    previous[j] = static_cast<int32_t>(mean);
    // The output may be shorter than the image, or empty; the excess pixels are just not copied.
    if (j < out.size()) out[j] = stored;
    total += mean;
  }
  if (step == 0) c.params.offset_drnu = static_cast<int32_t>(total / static_cast<int64_t>(n));
  c.step_temp[step] = static_cast<int16_t>(chip_mean);
  c.step_ib_temp[step] = static_cast<int16_t>(ib_mean);
  const ChipSettings cs = link(s).settings();
  // The step size uses the chip temperature averaged over this very step, so warming during a run
  // does not show up as a distance error.
  const double lsb = step_phase_units(s, c.delay_cal, chip_mean, cs.modulation_khz);
  std::span<int32_t> t = lut(s);
  const size_t w = static_cast<size_t>(c.width);
  for (size_t j = 0; j < n; ++j) {
    const size_t k = lut_index(s, step, j);
    // The entry is what remains after the offset and the ideal delay are removed. For step 1 with
    // a mean of 1650, an offset of 1000 and a step of 540, it is 110.
    t[k] = static_cast<int32_t>(std::llround(previous[j] - c.params.offset_drnu - step * lsb));
    const size_t x = j % w;
    if (cs.print_level >= 2 && j / w < 2 && x >= 10 && x <= 14)
      console_printf(s, "value= %d  pMem[%d]= %d  drnuLut[%d]= %d  offset= %d stepLSB= %2.2f  temp= %d\n", previous[j],
                     static_cast<int>(j), static_cast<int>(sums.pixels[j]), static_cast<int>(k), t[k],
                     c.params.offset_drnu, lsb, chip_mean);
  }
  // Taking the maximum means that repeating an earlier step does not hide later planes already
  // filled.
  c.lut_steps = std::max(c.lut_steps, step + 1);
  return true;
}

// Recomputes every plane in use from the stored images with one constant step size, replacing the
// table and the step errors. Returns the variance of the step errors, not its root, or -1 when
// there is nothing to build from.
float build_lut(DepthState &s, int set, double step_lsb, bool single, bool set_offset, const char *fn) {
  Calibration &c = s.cal;
  const size_t n = calibration_pixels(s);
  const int steps = steps_in_use(s);
  if (n == 0 || steps == 0 || set < 0 || set > 1) return -1.0f;
  if (set_offset) c.params.offset_drnu = image_mean(s, set, 0);
  const std::span<uint16_t> images = set_images(s, set);
  std::span<int32_t> t = lut(s);
  const int32_t offset = c.params.offset_drnu;
  const float lsb = static_cast<float>(step_lsb);
  for (int i = 0; i < steps; ++i) {
    const uint16_t *img = images.data() + static_cast<size_t>(i) * n;
    for (size_t j = 0; j < n; ++j) {
      const int32_t d = img[j] - offset;
      // The single-precision form rounds differently from the double one, so the same step can
      // give entries that differ slightly between the two modes.
      t[lut_index(s, i, j)] = single ? static_cast<int32_t>(std::lround(static_cast<float>(d) - static_cast<float>(i) * lsb))
                                     : static_cast<int32_t>(std::llround(d - i * step_lsb));
    }
  }
  c.lut_steps = steps;
  float sum = 0.0f;
  for (int i = 0; i < steps; ++i) {
    c.step_error[i] = plane_integer_mean(s, i);
    sum += c.step_error[i];
  }
  const float avg = sum / static_cast<float>(steps);
  float var = 0.0f;
  // Deviations are taken from the average, so an error common to all steps costs nothing and only
  // drift across steps counts. Errors of 2, 4 and 6 give 8 / 3, about 2.67.
  for (int i = 0; i < steps; ++i) var += (c.step_error[i] - avg) * (c.step_error[i] - avg);
  var /= static_cast<float>(steps);
  if (single) VX_DBG("[%s] drnu_avr: avg = %.2f, std^2=%.2f\n", fn, static_cast<double>(avg), static_cast<double>(var));
  else VX_INF("[%s] drnu_avr: avg = %.2f, std^2=%.2f\n", fn, static_cast<double>(avg), static_cast<double>(var));
  return var;
}

// The step is in tenths of a millimetre: 2700 with a range of 15000 mm becomes 540 phase units.
// Each call overwrites the look-up table and the step errors, and it uses the offset already in
// force.
float calc_drnu_std(DepthState &s, int step_tenths, int set) {
  const Ranges r = ranges(s, link(s).settings().modulation_khz);
  if (r.range_mm == 0) return -1.0f;
  const float lsb = static_cast<float>(step_tenths) * 30000.0f / 10.0f / static_cast<float>(r.range_mm);
  return build_lut(s, set, lsb, true, false, "_calibrationCalcDRNUStd");
}

int search_best_step(DepthState &s, int set) {
  const char *fn = "calibrationAutoRenew";
  // Set once here because the candidates are built without touching the offset, so all are judged
  // against the same one.
  s.cal.params.offset_drnu = image_mean(s, set, 0);
  int best = -1;
  float smallest = 1e9f;
  for (int st = kCoarseFirstStep; st <= kCoarseLastStep; st += kCoarseStride) {
    const float v = calc_drnu_std(s, st, set);
    // A failed build returns -1, which would otherwise win as the smallest value.
    if (v >= 0.0f && v < smallest) {
      smallest = v;
      best = st;
    }
  }
  // A minimum on either end of the coarse range may only be the slope towards a better step
  // outside it, so it counts as not found.
  if (best < 0 || best == kCoarseFirstStep || best == kCoarseLastStep) {
    VX_WRN("[%s]  cannot find best step between %d ~ %d\n", fn, kCoarseFirstStep, kCoarseLastStep);
    // The table goes back to the step in force, not the last candidate tried.
    const Ranges r = ranges(s, link(s).settings().modulation_khz);
    if (r.step_lsb > 0.0) build_lut(s, set, r.step_lsb, false, false, fn);
    return 0;
  }
  VX_INF("[%s] best step (coarse search) : %d, std = %.2f\n", fn, best, static_cast<double>(smallest));
  const int coarse = best;
  // The coarse winner is tried again, but the strict comparison keeps it unless another candidate
  // is really smaller.
  for (int st = coarse - kFineReach; st <= coarse + kFineReach; ++st) {
    const float v = calc_drnu_std(s, st, set);
    if (v >= 0.0f && v < smallest) {
      smallest = v;
      best = st;
    }
  }
  VX_INF("[%s] best step (fine search) : %d, std = %.2f\n", fn, best, static_cast<double>(smallest));
  // The search left the table at the last candidate: rebuild it at the best.
  calc_drnu_std(s, best, set);
  return best;
}

// Without from_table the step errors are reported as last computed; with it they are first taken
// anew from the table, and steps whose plane is not filled report 0.
void fill_summary(DepthState &s, bool from_table) {
  Calibration &c = s.cal;
  const int steps = steps_in_use(s);
  c.summary = drnuSummary_t{};
  for (int i = 0; i < steps; ++i) {
    if (from_table) c.step_error[i] = i < c.lut_steps ? plane_integer_mean(s, i) : int16_t{0};
    c.summary.meanError[i] = c.step_error[i];
    c.summary.temperature[i] = c.step_temp[i];
  }
}

double find_line(DepthState &s, int step) {
  // The result 0.0 stands for an unfilled step as well as for step 0, so callers cannot tell them
  // apart by value.
  if (step < 0 || step >= s.cal.lut_steps) return 0.0;
  return (plane_mean(s, step) - plane_mean(s, 0)) / (step + 1);
}

// Least squares over every table entry, with the step as x. All pixels of a plane share one x, so
// plane totals suffice. Planes holding 1, 3 and 5 give slope 2 and intercept 1. On failure the
// outputs are left untouched.
bool linear_regression(DepthState &s, double &slope, double &intercept) {
  const int steps = s.cal.lut_steps;
  const size_t n = calibration_pixels(s);
  if (steps < 2 || n == 0) return false;
  const std::span<int32_t> t = lut(s);
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int l = 0; l < steps; ++l) {
    int64_t plane = 0;
    for (size_t j = 0; j < n; ++j) plane += t[lut_index(s, l, j)];
    const double cnt = static_cast<double>(n);
    sx += l * cnt;
    sxx += static_cast<double>(l) * l * cnt;
    sy += static_cast<double>(plane);
    sxy += static_cast<double>(l) * static_cast<double>(plane);
  }
  const double count = static_cast<double>(steps) * static_cast<double>(n);
  const double den = count * sxx - sx * sx;
  if (den == 0.0) return false;
  slope = (count * sxy - sx * sy) / den;
  intercept = (sy - slope * sx) / count;
  return true;
}

// Works in place and keeps no copy, so a second call with the same line subtracts it again. With
// slope 2 and intercept 1, an entry of 7 in plane 2 becomes 2; fractions are dropped towards zero.
void correct_lut_line(DepthState &s, double slope, double intercept) {
  const size_t n = calibration_pixels(s);
  std::span<int32_t> t = lut(s);
  for (int l = 0; l < s.cal.lut_steps; ++l)
    for (size_t j = 0; j < n; ++j) {
      int32_t &e = t[lut_index(s, l, j)];
      e = static_cast<int32_t>(std::trunc(e - (slope * l + intercept)));
    }
}

int error_curve_end_index(const DepthState &s) {
  const double step = s.cal.params.step_mm;
  if (!std::isfinite(step) || !(step > 0.0)) return 0;
  // A step of 270 mm gives 55.56, rounded to 56. The check above matters because rounding an
  // infinite or NaN quotient has no defined integer result.
  return static_cast<int>(std::lround(15000.0 / step));
}

// Overwrites the middle of three planes with the mean of the outer two. The sum is widened to 64
// bits so two large entries cannot overflow.
void correct_drnu_error(DepthState &s) {
  std::span<int32_t> e = sized(s.cal.error_planes, static_cast<size_t>(3) * kArrayPixels);
  for (size_t j = 0; j < static_cast<size_t>(kArrayPixels); ++j)
    e[kArrayPixels + j] = static_cast<int32_t>((static_cast<int64_t>(e[j]) + e[2 * kArrayPixels + j]) / 2);
}

// Replaces the whole parameter block, including offset and step size, but rebuilds neither images
// nor table. An unknown set changes nothing.
bool change_set(DepthState &s, int set) {
  if (set < 0 || set > 1 || !s.cal.set_params_known[set]) return false;
  s.cal.params = s.cal.set_params[set];
  s.cal.frequency_warned = false;
  return true;
}

bool update_frequency(DepthState &s) {
  Calibration &c = s.cal;
  if (c.drnu_mode == 0) return false;
  // Done before the offset is read below. If the set has no known parameters, the result is
  // ignored and the current ones stay in use.
  change_set(s, current_set(s));
  const ChipSettings cs = link(s).settings();
  const Ranges r = ranges(s, cs.modulation_khz);
  if (r.range_cm == 0) return false;
  const double box = 885000.0 / r.range_cm;
  // With a range of 1500 cm the quotient is 590, so a DRNU offset of 100 leaves 490; the fraction
  // is cut off.
  const int32_t offset = static_cast<int32_t>(box - c.params.offset_drnu);
  if (cs.print_level >= 1)
    console_printf(s, "offsetDRNU= %d  maxDistanceCM= %d  boxLSB= %2.4f newOffsetLSB= %d gStepCalMM = %2.4f\n",
                   c.params.offset_drnu, static_cast<int>(r.range_cm), box, offset, c.params.step_mm);
  c.offset_phase = offset;
  c.default_offset_phase = offset;
  return true;
}

// Runs step_millimetres backwards, then removes the temperature share. A step of 270 mm over a
// 15000 mm range is 540 units, or 1.8 ns; calibrated at temperature 370, the delay at the
// reference is 1.7605 ns.
double implied_delay(const DepthState &s, uint32_t khz) {
  if (khz == 0) return 0.0;
  const double c2 = s.cal.speed_of_light_div2;
  const double step_lsb = s.cal.params.step_mm * 30000.0 * khz / c2;
  return step_lsb / (kStepPhaseScale / (c2 / (10.0 * khz))) -
         (s.cal.params.temp_calib - kDelayReferenceTemp) * kDelayPerTenth;
}

}  // namespace vx::depth

using namespace vx::depth;

extern "C" {

float _calibrationCalcDRNUStd(int step, int set) {
  return VX_GUARDED(-1.0f, { return set == 0 || set == 1 ? calc_drnu_std(current(), step, set) : -1.0f; });
}
// Success is 1 here, whereas the set change below reports success as 0 and failure as -1.
int calibrationUpdateFrequency(void) { return VX_GUARDED(0, { return update_frequency(current()) ? 1 : 0; }); }
int calibrationChangeDRNU_LUT(int set) { return VX_GUARDED(-1, { return change_set(current(), set) ? 0 : -1; }); }
double calibrationFindLine(int step) { return VX_GUARDED(0.0, { return find_line(current(), step); }); }
// The fit goes into locals first, so the caller's variables are written only when it succeeds.
int calibrationLinearRegresion(double *slope, double *intercept) {
  return VX_GUARDED(-1, {
    if (slope == nullptr || intercept == nullptr) return -1;
    double m = 0, b = 0;
    if (!linear_regression(current(), m, b)) {
      VX_ERR("[%s] at least two filled steps are needed\n", "calibrationLinearRegresion");
      return -1;
    }
    *slope = m;
    *intercept = b;
    return 0;
  });
}
int calibrationCorrectDRNU_LUT(double slope, double intercept) {
  return VX_GUARDED(-1, {
    correct_lut_line(current(), slope, intercept);
    return 0;
  });
}
// A result of 0 means that no curve can be drawn from the current step size.
int calibrationErrorCurveEndIndex(void) {
  return VX_GUARDED(0, {
    DepthState &s = current();
    const int end = error_curve_end_index(s);
    if (end == 0) VX_ERR("[%s] step %.4f mm: no error curve\n", "calibrationErrorCurveEndIndex", s.cal.params.step_mm);
    return end;
  });
}
int calibrationCorrectDRNU_Error(void) {
  return VX_GUARDED(-1, {
    correct_drnu_error(current());
    return 0;
  });
}

}  // extern "C"
