// Ambient-light correction of DCS samples and the temporal (Kalman) filters
// of the distance image.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <chip/calculation.h>
#include "core/guard.h"
#include "depth/depth.h"

namespace vx::depth {
namespace {

// The ambient part of a sample; saturated to 16 bits rather than wrapped,
// so an extreme factor cannot flip its sign.
int ambient_part(long gray_centred, double factor) {
  // The factor divides, so a larger one means a weaker correction: a centred grey value of 100
  // with factor 2.5 gives 40.
  const double a = std::round(static_cast<double>(gray_centred) / factor);
  // Clamping happens while the value is still a double, because converting an out-of-range double
  // to int is undefined.
  return static_cast<int>(std::clamp(a, -32768.0, 32767.0));
}

// Sizes the per-pixel state once. A matching size returns early, so calling this from every filter
// entry point never wipes a running filter.
void kalman_size(Kalman &k) {
  const size_t n = kArrayPixels;
  if (k.estimate.size() == n) return;
  k.last_input.assign(n, 0.0);
  k.estimate.assign(n, 0.0);
  k.last_valid.assign(n, 0.0);
  k.prev_input.assign(n, 0.0);
  k.check.assign(n, 0);
  k.count.assign(n, 0);
  k.seen.assign(n, 0);
  if (k.p.size() != n) {
    k.p.resize(n);
    // Sets every byte to 1, not every element: as a double this pattern is about 7.7e-304,
    // positive but practically zero. The first gain of kalman_filter is therefore about q / (r +
    // q).
    std::memset(k.p.data(), 1, n * sizeof(double));
  }
}

// Rounds and keeps the result below kPhaseRange, so a filtered distance cannot turn into one of
// the values that kalman_filtering skips as non-distances.
uint16_t to_phase(double v) {
  return static_cast<uint16_t>(std::clamp(std::round(v), 0.0, static_cast<double>(kPhaseRange - 1)));
}

}  // namespace

// Corrects one sample in its own alignment. The ambient part is computed on the 12-bit scale and
// multiplied by 16 for upper-aligned words. With factor 2, grey 2148 gives 50, so a plain sample
// of 3000 becomes 2950; the aligned grey 34368 also gives 50, and 800 is taken from the 16-bit
// word.
uint16_t ambient_pixel(uint16_t dcs, uint16_t gray, double factor, bool upper) {
  // Subtraction saturates at the ends of the sample's range: a wrapped
  // value would decode as an arbitrary phase.
  const int a = upper ? ambient_part(gray / 16 - 2048, factor) * 16 : ambient_part(gray - 2048L, factor);
  const int max = upper ? 0xFFF0 : 0x0FFF;
  const int in = upper ? dcs : std::min<int>(dcs, max);
  return static_cast<uint16_t>(std::clamp(in - a, 0, max));
}

// The temperature difference is refreshed on every call, the grey image only on request. Without
// copy_gray the corrections go on using the grey image stored earlier.
void ambient_prepare(DepthState &s, bool copy_gray) {
  ChipLink &l = link(s);
  s.cal.diff_temp = static_cast<int16_t>(l.chip_temperature() - s.cal.params.temp_calib);
  if (!copy_gray) return;
  std::span<uint16_t> gray = sized(s.ambient.gray, kArrayPixels);
  std::span<const uint16_t> image = l.grayscale_image();
  // Copies only what both sides hold; grey values beyond a shorter image keep their previous
  // content.
  const size_t n = std::min(image.size(), gray.size());
  std::copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n), gray.begin());
}

// Corrects two DCS images in place. They lie back to back: DCS0 of pixel k is at k, DCS1 at
// per_dcs + k. The images are in sorted order but the grey image is in readout order, hence the
// two indices taken from each position.
void ambient_dcs_images(DepthState &s, std::span<uint16_t> images, int per_dcs) {
  const ChipSettings cs = link(s).settings();
  const bool upper = upper_aligned_part(cs.part_type);
  const double factor = s.ambient.factor;
  if (cs.print_level > 1)
    console_printf(s, "gAmbientLightFactor = %2.4f  pixelPerDCS= %d \n", factor, per_dcs);
  const Geometry &g = s.geometry;
  const int pixels = std::min(per_dcs, g.pixels());
  // The test for pixels comes first: it catches a negative per_dcs before the product is converted
  // to an unsigned size.
  if (pixels <= 0 || static_cast<size_t>(2 * per_dcs) > images.size()) return;
  std::span<uint16_t> gray = sized(s.ambient.gray, kArrayPixels);
  ReadoutIterator it;
  it.init(static_cast<uint32_t>(pixels), g.columns, g.rows * g.halves, g.halves);
  Position p;
  while (it.has_next()) {
    next_default(it, p);
    const int k = p.sorted_index;
    if (k >= per_dcs || p.raw_index >= kArrayPixels) continue;
    // Unlike ambient_pixel, this works on the 12-bit scale for every part type, so only the grey
    // value is shifted and the DCS values are used as they are.
    const int v = upper ? gray[p.raw_index] >> 4 : gray[p.raw_index];
    const int a = ambient_part(v - 2048L, factor);
    uint16_t &d0 = images[k];
    uint16_t &d1 = images[per_dcs + k];
    const uint16_t o0 = d0, o1 = d1;
    // Invalid-pixel codes stay codes; values saturate in the 12-bit range.
    if (d0 < kFirstCode) d0 = static_cast<uint16_t>(std::clamp(d0 - a, 0, 0x0FFF));
    if (d1 < kFirstCode) d1 = static_cast<uint16_t>(std::clamp(d1 - a, 0, 0x0FFF));
    if (p.x < 10 && cs.print_level > 1)
      console_printf(s, "dcs0= %d  dcs1= %d  newDCS0= %d  newDCS1= %d  ampGray= %d\n", o0, o1, d0, d1, v);
  }
}

bool set_ambient_factor(DepthState &s, double factor) {
  // Written as a negated comparison so that NaN is rejected too. Zero must stay out because
  // ambient_part divides by the factor; a refused value leaves the old one in force.
  if (!(factor > 0.0) || !std::isfinite(factor)) return false;
  s.ambient.factor = factor;
  return true;
}

// Stored beside the working factor and not copied into it; the corrections here read only
// ambient.factor.
bool set_ambient_factor_org(DepthState &s, double factor) {
  if (!(factor > 0.0) || !std::isfinite(factor)) return false;
  s.ambient.factor_org = factor;
  return true;
}

// Resets the variances only. Estimates, counters and last values survive if they are already
// sized. Filling p first also makes kalman_size skip its own fill of p.
void kalman_init(DepthState &s) {
  Kalman &k = s.kalman;
  k.p.assign(kArrayPixels, 0.0);
  std::memset(k.p.data(), 1, k.p.size() * sizeof(double));
  kalman_size(k);
}

// Clearing the counts makes mode 2 restart its variance sums at the next value of each pixel. Any
// mode is stored and returned; kalman_filtering does nothing outside 1 to 3.
int kalman_enable(DepthState &s, int mode) {
  kalman_size(s.kalman);
  std::fill(s.kalman.count.begin(), s.kalman.count.end(), 0);
  return s.kalman.mode = mode;
}

// One value serves two modes: k is the fixed gain of mode 1, k_limit the upper bound of the
// adaptive gain in mode 3.
bool set_kalman_k(DepthState &s, double k) {
  if (!std::isfinite(k)) return false;
  s.kalman.k = s.kalman.k_limit = k;
  return true;
}

bool set_kalman_kdiff(DepthState &s, double kdiff) {
  if (!std::isfinite(kdiff)) return false;
  s.kalman.kdiff = kdiff;
  return true;
}

// Q = 0 with a zero variance would make the gain 0 / 0.
bool set_kalman_q(DepthState &s, double q) {
  if (!(q > 0.0) || !std::isfinite(q)) return false;
  s.kalman.q = q;
  return true;
}

// Exponential smoothing with a catch-up. The estimate moves by gain towards x, and once the input
// has been steady for num_check calls at a level away from last_valid, it jumps there. With gain
// 0.2, threshold1 50 and num_check 3, an input going from a settled 1000 to 2000 gives 1200, 1360,
// 1488 and then 2000.
double kalman_simple(DepthState &s, double x, int i, double gain) {
  Kalman &k = s.kalman;
  kalman_size(k);
  if (i < 0 || i >= kArrayPixels) return x;
  const double t = k.threshold1;
  // Steadiness is measured between consecutive inputs, not against the estimate, so last_input may
  // be overwritten only after this test.
  if (std::fabs(x - k.last_input[i]) < t)
    ++k.check[i];
  else
    k.check[i] = 0;
  k.last_input[i] = x;
  k.estimate[i] = (1.0 - gain) * k.estimate[i] + gain * x;
  if (k.check[i] >= k.num_check) {
    // Holding the counter at num_check keeps a steady pixel qualified on every further call
    // without letting the counter grow.
    k.check[i] = k.num_check;
    if (std::fabs(x - k.last_valid[i]) > t) k.estimate[i] = x;
    k.last_valid[i] = x;
  }
  if (i == 4500 && link(s).settings().print_level > 1)
    console_printf(s, "print test 4500 NumCheck: %d gThresholdCheck[4500]: %d  leastValid: %2.4f \n", k.num_check,
                   k.check[i], k.last_valid[i]);
  return k.estimate[i];
}

// Scalar Kalman step: q widens the variance, the gain weighs it against the measurement variance
// r. With p = 1, q = 1 and r = 2 the gain is 0.5, so estimate 1000 and input 1010 give 1005. With
// r = 0 the gain is 1 and the input is taken whole, which needs q > 0 to avoid 0 / 0.
double kalman_filter(DepthState &s, int z, int i, double q, double r) {
  Kalman &k = s.kalman;
  kalman_size(k);
  if (i < 0 || i >= kArrayPixels) return z;
  const bool print = link(s).settings().print_level > 1;
  const double zd = z;
  const double x = k.estimate[i];
  const double p1 = k.p[i] + q;
  const double gain = p1 / (r + p1);
  const double p_new = p1 * (1.0 - gain);
  // The measured spread is used only after more than 10 counted values; before that threshold2
  // applies. For r = 25 the limit is 30.
  const double threshold = k.count[i] > 10 ? 6.0 * std::sqrt(r) : static_cast<double>(k.threshold2);
  const double w = x + gain * (zd - x);
  double result = w;
  if (k.num_check == 0) {
    if (threshold > std::fabs(zd - x)) {
      k.last_valid[i] = w;
      if (print) console_printf(s, "threshold = %2.4f \n", threshold);
    } else {
      result = zd;
      k.last_valid[i] = zd;
      k.check[i] = 0;
      // kalman_filtering increments the count after this call, so -1 becomes 0 and the next value
      // starts new variance sums.
      k.count[i] = -1;
      if (print) console_printf(s, "reset Kalman 2  \n");
    }
  } else if (threshold > std::fabs(zd - x)) {
    // With num_check set, an outlier is still blended in and only clears the counter. After
    // num_check inputs near the estimate, the input is compared with last_valid, so a slow drift
    // beyond the threshold also ends in a restart.
    if (++k.check[i] >= k.num_check) {
      k.check[i] = 0;
      if (threshold > std::fabs(k.last_valid[i] - zd)) {
        k.last_valid[i] = w;
      } else {
        k.last_valid[i] = zd;
        k.count[i] = -1;
        result = zd;
      }
    }
  } else {
    k.check[i] = 0;
  }
  if (i == 4500 && print)
    console_printf(s, "print test 4500 NumCheck: %d gThresholdCheck[4500]: %d \n ", k.num_check, k.check[i]);
  k.p[i] = p_new;
  // The unrounded result is stored; rounding to a phase affects only the image, so small steps are
  // not lost between frames.
  k.estimate[i] = result;
  return result;
}

// Filters the distance image in place, choosing the gain per pixel by mode: fixed in 1, from the
// measured variance in 2, from the size of the last step in 3.
void kalman_filtering(DepthState &s, std::span<uint16_t> image) {
  Kalman &k = s.kalman;
  if (k.mode < 1 || k.mode > 3) return;
  kalman_size(k);
  std::span<double> sum = sized(s.buffers.variance_sum, kArrayPixels);
  std::span<double> squares = sized(s.buffers.variance_squares, kArrayPixels);
  const bool print = link(s).settings().print_level > 1;
  const int n = static_cast<int>(std::min<size_t>(image.size(), kArrayPixels));
  for (int i = 0; i < n; ++i) {
    const int value = image[i];
    // Values above the phase range are codes, not distances. They stay in the image and leave the
    // pixel's filter state untouched.
    if (value > kPhaseRange - 1) continue;
    const double v = value;
    // A jump of more than half the range is a wrap of the phase (or a new
    // object): the pixel restarts rather than averaging across it.
    if (std::fabs(v - k.estimate[i]) > kPhaseRange / 2) {
      // With the estimate set to v, the filter call below returns v itself whatever the gain.
      k.estimate[i] = v;
      k.last_input[i] = v;
      k.last_valid[i] = v;
      k.prev_input[i] = v;
      k.check[i] = 0;
      k.count[i] = 0;
      k.seen[i] = 0;
    }
    switch (k.mode) {
      case 1:
        image[i] = to_phase(kalman_simple(s, v, i, k.k));
        break;
      case 2: {
        const int c = k.count[i];
        double r = 0.0;
        // The value seen at count 0 is not added, so later c equals the number of values in the
        // sums.
        if (c == 0) {
          sum[i] = 0.0;
          squares[i] = 0.0;
        } else {
          sum[i] += v;
          squares[i] += v * v;
          // Sample variance from running sums, which needs two values. For 100 and 104: (20816 -
          // 204 * 204 / 2) / 1 = 8.
          if (c >= 2) r = (squares[i] - sum[i] * sum[i] / c) / (c - 1);
        }
        // Rounding can leave a tiny negative variance; R is never below 0.
        if (!(r >= 0.0)) r = 0.0;
        image[i] = to_phase(kalman_filter(s, value, i, k.q, r));
        // Must follow kalman_filter, which may have set the count to -1.
        ++k.count[i];
        break;
      }
      default: {
        double gain = 1.0;
        if (k.seen[i] != 0) {
          // The gain falls as the step grows: with kdiff 10 and limit 0.5, a step of 100 gives 0.1
          // and a step of 5 gives 0.5. An unchanged input takes the limit, avoiding a division by
          // zero. A pixel's first value uses gain 1.
          const double d = k.prev_input[i] - v;
          gain = d == 0.0 ? k.k_limit : k.kdiff / std::fabs(d);
          gain = std::min(gain, k.k_limit);
        }
        k.seen[i] = 1;
        k.prev_input[i] = v;
        if (i == 4500 && print) console_printf(s, "set gK 4500: %2.4f \n", gain);
        image[i] = to_phase(kalman_simple(s, v, i, gain));
        break;
      }
    }
  }
}

}  // namespace vx::depth

using namespace vx::depth;

extern "C" {

int calculationSetEnableAmbientLight(int flag) {
  return VX_GUARDED(-1, {
    current().switches.ambient_light = flag != 0;
    return flag;
  });
}
int calculationGetEnableAmbientLight(void) {
  return VX_GUARDED(0, { return current().switches.ambient_light ? 1 : 0; });
}
int calculationSetAmbientLightFactor(double factor) {
  return VX_GUARDED(-1, { return set_ambient_factor(current(), factor) ? 0 : -1; });
}
double calculationGetAmbientLightFactor(void) { return VX_GUARDED(0.0, { return current().ambient.factor; }); }
int calculationSetAmbientLightFactorOrg(double factor) {
  return VX_GUARDED(-1, { return set_ambient_factor_org(current(), factor) ? 0 : -1; });
}
double calculationGetAmbientLightFactorOrg(void) {
  return VX_GUARDED(0.0, { return current().ambient.factor_org; });
}
uint16_t calculationAmbientDCSCorrectionPixel(uint16_t dcs, uint16_t gray) {
  return VX_GUARDED(dcs, {
    DepthState &s = current();
    return ambient_pixel(dcs, gray, s.ambient.factor, upper_aligned_part(link(s).settings().part_type));
  });
}
// *out must hold 2 * pixels_per_dcs samples, which cannot be checked here. The upper bound on the
// count keeps the doubling in range.
int calculationAmbientDCSCorrection(uint16_t **out, int pixels_per_dcs) {
  return VX_GUARDED(-1, {
    if (out == nullptr || *out == nullptr || pixels_per_dcs <= 0 || pixels_per_dcs > kMaxSamples / 2) return -1;
    ambient_dcs_images(current(), std::span<uint16_t>(*out, 2 * static_cast<size_t>(pixels_per_dcs)),
                       pixels_per_dcs);
    return 0;
  });
}

int calculationEnableKalman(int mode) { return VX_GUARDED(-1, { return kalman_enable(current(), mode); }); }
int calculationSetKalmanK(double k) { return VX_GUARDED(-1, { return set_kalman_k(current(), k) ? 0 : -1; }); }
int calculationSetKalmanKdiff(double kdiff) {
  return VX_GUARDED(-1, { return set_kalman_kdiff(current(), kdiff) ? 0 : -1; });
}
int calculationSetKalmanQ(double q) { return VX_GUARDED(-1, { return set_kalman_q(current(), q) ? 0 : -1; }); }
// 1 selects the steadiness limit of kalman_simple; any other value selects the start-up limit of
// kalman_filter.
int calculationSetKalmanThreshold(int which, int value) {
  return VX_GUARDED(-1, {
    (which == 1 ? current().kalman.threshold1 : current().kalman.threshold2) = value;
    return 0;
  });
}
// 0 makes kalman_filter restart at once on an outlier.
int calculationSetKalmanNumCheck(int count) {
  return VX_GUARDED(-1, {
    current().kalman.num_check = count;
    return 0;
  });
}
// The length comes from the current geometry, so *out must hold columns times output rows.
int calculationFalmanFiltering(uint16_t **out) {
  return VX_GUARDED(-1, {
    if (out == nullptr || *out == nullptr) return -1;
    DepthState &s = current();
    const size_t n = static_cast<size_t>(s.geometry.columns) * static_cast<size_t>(output_rows(s));
    kalman_filtering(s, std::span<uint16_t>(*out, n));
    return 0;
  });
}
double calculationSimpleKalmanFilter(double value, int index, double gain) {
  return VX_GUARDED(value, { return kalman_simple(current(), value, index, gain); });
}
// r may be 0 but q may not; NaN fails both tests and the value comes back unfiltered. The state of
// the pixel is shared with kalman_filtering.
double calculationKalmanFilter(int value, int index, double q, double r) {
  return VX_GUARDED(static_cast<double>(value), {
    if (!(q > 0.0) || !(r >= 0.0)) return static_cast<double>(value);
    return kalman_filter(current(), value, index, q, r);
  });
}
int calculationInitKalman(void) {
  return VX_GUARDED(-1, {
    kalman_init(current());
    return 0;
  });
}

}  // extern "C"
