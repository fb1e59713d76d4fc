/*
 * Simulates the raw images of a time-of-flight sensor. The constructor draws the camera's fixed
 * per-pixel tables from its ids, and walk() combines them with the scene into the light of each
 * output pixel. render() turns that light into noisy samples in readout order, while truth() keeps
 * it noise-free in sorted order. render() is const but rewrites a cache of noise-free means, so
 * concurrent calls on one model need a common lock.
 */
#include "vcam/tof_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vexil::vcam {
namespace {

constexpr double kSpeedOfLight = 299792458.0;
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kMid = 2048;      // ADC middle: zero of every DCS sample
constexpr double kReadNoise = 1.0; // ADC steps
constexpr double kShotGain = 0.1;  // variance per ADC step of collected light

constexpr double kLensWidth = kCameraLens.width, kLensHeight = kCameraLens.height;
constexpr double kCx = kCameraLens.cx, kCy = kCameraLens.cy, kFx = kCameraLens.fx, kFy = kCameraLens.fy;
constexpr double kK1 = kCameraLens.k1, kK2 = kCameraLens.k2, kP1 = kCameraLens.p1,
                 kP2 = kCameraLens.p2, kK3 = kCameraLens.k3;

// Drift of the measured distance per tenth of a degree, mm: die and
// illumination board of the two families.
constexpr double kDrift660 = 2.2, kDriftIb660 = 0.51765;
constexpr double kDrift635 = 1.56131, kDriftIb635 = 1.56131;

// Standard normal quantiles at 65536 evenly spaced probabilities: noise
// from 16 random bits, four draws per 64-bit number.
const std::array<float, 65536>& normal_table() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      // The half step keeps p strictly between 0 and 1, so the logarithm below stays finite. The
      // first entry has p = 0.5 / 65536, which limits noise to about 4.3 sigma either way.
      const double p = (static_cast<double>(i) + 0.5) / 65536.0;
      // Acklam's rational approximation of the inverse normal distribution.
      constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                              1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
      constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                              6.680131188771972e+01,  -1.328068155288572e+01};
      constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                              -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
      constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                              3.754408661907416e+00};
      double x;
      if (p < 0.02425 || p > 1 - 0.02425) {
        const double q = std::sqrt(-2 * std::log(p < 0.5 ? p : 1 - p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
        // The tail formula yields the negative lower quantile; the upper tail is computed from 1 -
        // p and mirrored.
        if (p > 0.5) x = -x;
      } else {
        const double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
      }
      t[i] = static_cast<float>(x);
    }
    return t;
  }();
  return table;
}

// Standard normal draws that depend only on the seed and the number of earlier calls. Each mixed
// 64-bit word serves four table lookups, lowest 16 bits first, so an added or removed call shifts
// every later value.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed), table_(normal_table().data()) {}
  double next() {
    if (left_ == 0) {
      bits_ = mix64(state_++);
      left_ = 4;
    }
    --left_;
    const uint16_t i = static_cast<uint16_t>(bits_);
    bits_ >>= 16;
    return table_[i];
  }

 private:
  uint64_t state_;
  const float* table_;
  uint64_t bits_ = 0;
  int left_ = 0;
};

// Keeps the top 53 bits, which a double holds exactly, and scales them into [0, 1); 1 itself is
// not reached.
double uniform(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

// `at` counts 16-bit samples, not bytes. The low byte goes first whatever the host's byte order.
void put_sample(std::span<uint8_t> out, std::size_t at, uint16_t v) {
  out[2 * at] = static_cast<uint8_t>(v);
  out[2 * at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// The light one output pixel collects, averaged over the array pixels it
// combines (binning), before noise.
struct TofModel::Light {
  double base = 0;       // dark level, or the temperature pixels' level
  double gray_base = 0;  // the same in a grayscale exposure, with the pixel's offset
  int bad = 0;           // pixels combined that do not respond
  double i = 0, q = 0;   // demodulated phasor, ADC steps
  double offset = 0;     // common offset of the DCS samples (ambient after ABS)
  double gray = 0;       // light of a grayscale exposure
  double active = 0;     // active light
  double distance = 0;   // truth: mean over the pixels that see something
  int hits = 0;
  double amplitude = 0;  // the phasor's length
};

TofModel::TofModel(const CameraOptions& o)
    : array_(sensor_array(o.sensor.part_type)),
      sensor_(o.sensor),
      seed_(o.seed),
      one_half_(array_.halves == 1) {
  const bool small = one_half_;
  coef_chip_mm_ = small ? kDrift635 : kDrift660;
  coef_ib_mm_ = small ? kDriftIb635 : kDriftIb660;

  const int w = array_.active_columns, h = array_.active_rows;
  // Rescales the lens from its own pixel grid to the active array. With 320 active columns sx is
  // 640 / 320 = 2, giving cx = 162.00 and fx = 319.33. The distortion terms need no scaling
  // because they act on normalised coordinates.
  const double sx = kLensWidth / w, sy = kLensHeight / h;
  const double cx = kCx / sx, cy = kCy / sy, fx = kFx / sx, fy = kFy / sy;
  rays_.resize(static_cast<std::size_t>(w) * h);
  delay_ns_.resize(rays_.size());
  gray_gain_.assign(rays_.size(), 1.0f);
  gray_offset_.assign(rays_.size(), 0.0f);
  bad_level_.assign(rays_.size(), -1);

  // Fixed per camera: drawn from wafer and chip id.
  const uint64_t chip = mix64((static_cast<uint64_t>(o.wafer_id) << 16) | o.chip_id);
  // Each error below hashes chip plus its own small offset, so the errors are independent yet
  // repeat for the same ids. Reusing an offset would tie two of them together.
  const bool sys = o.sensor.systematic;
  // The module's signal delay, with this camera's spread of ±0.1 ns.
  const double camera_delay = o.module_delay_ns() + (sys ? (uniform(mix64(chip + 1)) - 0.5) * 0.2 : 0);
  const double column_slope = sys ? (uniform(mix64(chip + 2)) - 0.5) * 0.001 : 0;  // ns per column
  for (int k = 0; k < 2; ++k) {
    // Dividing by k + 1 halves the second term: 10 to 20 mrad for the 4th harmonic, 5 to 10 mrad
    // for the 8th.
    harmonic_[k][0] = sys ? (0.010 + 0.010 * uniform(mix64(chip + 3 + k))) / (k + 1) : 0;
    harmonic_[k][1] = kTwoPi * uniform(mix64(chip + 5 + k));
    harmonic_cos_[k] = std::cos(harmonic_[k][1]);
    harmonic_sin_[k] = std::sin(harmonic_[k][1]);
  }
  Noise fixed(mix64(chip + 7));
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const double x0 = (u - cx) / fx, y0 = (v - cy) / fy;
      double x = x0, y = y0;
      // Undoes the lens distortion by fixed-point iteration: the distorted point is the first
      // guess, and each round removes the distortion computed at the current guess. The count is
      // fixed, with no convergence test.
      for (int it = 0; it < 20; ++it) {
        const double r2 = x * x + y * y;
        const double s = 1 / (1 + kK1 * r2 + kK2 * r2 * r2 + kK3 * r2 * r2 * r2);
        const double nx = (x0 - (2 * kP1 * x * y + kP2 * (r2 + 2 * x * x))) * s;
        const double ny = (y0 - (kP1 * (r2 + 2 * y * y) + 2 * kP2 * x * y)) * s;
        x = nx;
        y = ny;
      }
      // Unit length makes the traced range a radial distance along the ray rather than a depth
      // along the optical axis.
      const double n = std::sqrt(x * x + y * y + 1);
      const std::size_t at = static_cast<std::size_t>(index(u, v));
      rays_[at] = {static_cast<float>(x / n), static_cast<float>(y / n), static_cast<float>(1 / n)};
      // Each pixel takes three draws, delay, gain and offset, even with systematic errors off. An
      // extra draw, or another loop order, would change the fixed pattern of the pixels that
      // follow.
      const double pixel = fixed.next() * 0.03;  // 30 ps spread
      delay_ns_[at] = static_cast<float>(camera_delay + (sys ? column_slope * u + pixel : 0));
      // Fixed-pattern response of grayscale images: 2 % gain, 3 steps of offset.
      const double gain = fixed.next() * 0.02, offset = fixed.next() * 3;
      if (sys) {
        gray_gain_[at] = static_cast<float>(1 + gain);
        gray_offset_[at] = static_cast<float>(offset);
      }
    }
  }
  for (const BadPixel& p : o.sensor.bad_pixels)
    bad_level_[static_cast<std::size_t>(index(p.column, p.row))] = static_cast<int16_t>(p.level());
  // Seeded bad pixels: dead, hot and stuck (at a value in the middle half of the range) in turn.
  for (uint32_t k = 0; k < o.sensor.seeded_bad_pixels; ++k) {
    const uint64_t hsh = mix64(chip + 0xBAD0 + k);
    // A pick may hit a listed bad pixel or an earlier pick; the later level then replaces the
    // earlier one, so fewer distinct pixels can result than were asked for.
    const std::size_t at = static_cast<std::size_t>(hsh % rays_.size());
    const BadPixel::Kind kinds[] = {BadPixel::Kind::Dead, BadPixel::Kind::Hot, BadPixel::Kind::Stuck};
    const BadPixel p{kinds[k % 3], 0, 0, static_cast<uint16_t>(1024 + (hsh >> 32) % 2048)};
    bad_level_[at] = static_cast<int16_t>(p.level());
  }
}

Vec3 TofModel::ray(int u, int v) const {
  const auto& r = rays_[static_cast<std::size_t>(index(u, v))];
  return {r[0], r[1], r[2]};
}

// Phase error in radians, which walk() adds to the ideal phase. The two amplitudes together stay
// below 0.03.
double TofModel::periodic_error(double phase) const {
  // sin(4p + a) and sin(8p + b) from one sine and cosine of 4p.
  const double s4 = std::sin(4 * phase), c4 = std::cos(4 * phase);
  const double s8 = 2 * s4 * c4, c8 = c4 * c4 - s4 * s4;
  return harmonic_[0][0] * (s4 * harmonic_cos_[0] + c4 * harmonic_sin_[0]) +
         harmonic_[1][0] * (s8 * harmonic_cos_[1] + c8 * harmonic_sin_[1]);
}

// The factor 10 turns degrees into the tenths the coefficients are given in. On a two-half part, a
// die 1 degree above its reference with the board at reference gives 2.2 * 1 * 10 = 22 mm.
double TofModel::drift_mm(double chip_celsius, double illumination_celsius) const {
  if (!sensor_.systematic) return 0;
  return coef_chip_mm_ * (chip_celsius - kReferenceChip) * 10 +
         coef_ib_mm_ * (illumination_celsius - kReferenceIllumination) * 10;
}

// Two bytes per sample: 320 x 240 with four DCS images needs 320 * 240 * 2 * 4 = 614400 bytes, a
// gray frame a quarter of that.
uint32_t TofModel::frame_bytes(const ReadoutSetting& r, bool gray) {
  return static_cast<uint32_t>(r.width()) * r.height() * 2 * (gray ? 1 : r.dcs);
}

// Calls sink(raw index, sorted index, light) for every output pixel of the frame.
template <typename Sink>
void TofModel::walk(const FrameConditions& c, Sink&& sink) const {
  const ReadoutSetting& r = c.readout;
  const Scene scene(sensor_.scene, c.seconds);
  const double f_hz = r.modulation_khz * 1000;
  // Light covers the distance twice, hence the extra factor 2. At 10 MHz this is about 0.419 rad
  // per metre, so the phase repeats every 14.99 m.
  const double path_phase = 2 * kTwoPi * f_hz / kSpeedOfLight;  // per metre of distance
  const double drift_m = drift_mm(c.chip_celsius, c.illumination_celsius) / 1000;
  const double extra_delay_ns = r.delay_steps * c.delay_step_ns;
  const int cols = r.columns;
  const int rows_half = r.rows_per_half;
  // Columns are combined across column_step in either case. Rows are combined only with vertical
  // binning; without it row_step merely skips rows.
  const int bin_rows = r.vertical_binning ? r.row_step : 1;
  const double ambient_ms = sensor_.ambient;

  for (int y = 0; y < rows_half * r.halves; ++y) {
    // Array rows of this output row, and its line in the readout.
    int first_row;
    int row_dir = 1;
    std::size_t raw_line;
    bool odd_row = (y & 1) != 0;
    if (r.halves == 2) {
      if (y < rows_half) {
        const int g = rows_half - 1 - y;
        first_row = r.last_row - g * r.row_step;
        row_dir = -1;
        raw_line = static_cast<std::size_t>(g) * 2 * cols;
      } else {
        const int g = y - rows_half;
        first_row = (array_.rows - 1 - r.last_row) + g * r.row_step;
        raw_line = static_cast<std::size_t>(g) * 2 * cols + cols;
      }
    } else {
      first_row = r.first_row + y * r.row_step;
      // A single half is stored bottom row first, so sorted row 0 lands on the last raw line.
      raw_line = static_cast<std::size_t>(rows_half - 1 - y) * cols;
    }
    // Under HDR the exposure alternates by sorted output row, not by raw line. Ambient and
    // returned light both scale with it.
    const double t_us = r.hdr && odd_row ? r.hdr_integration_us : r.integration_us;
    const double exposure = t_us / 1000;  // ms
    const double ambient = ambient_ms * exposure;
    for (int x = 0; x < cols; ++x) {
      Light l;
      int n = 0;
      for (int jr = 0; jr < bin_rows; ++jr) {
        const int row = first_row + row_dir * jr;
        for (int jc = 0; jc < r.column_step; ++jc, ++n) {
          const int col = r.first_column + x * r.column_step + jc;
          const int u = col - array_.first_active_column;
          const int v = row - array_.first_active_row;
          if (u >= 0 && u < array_.active_columns && v >= 0 && v < array_.active_rows) {
            const std::size_t at = static_cast<std::size_t>(index(u, v));
            if (bad_level_[at] >= 0) {
              // A bad pixel adds its fixed level but no light, and n still counts it. With one bad
              // pixel out of four, the light of the other three is divided by 4, so the signal
              // drops as well.
              l.base += bad_level_[at];
              l.gray_base += bad_level_[at];
              ++l.bad;
              continue;
            }
            const auto& ray = rays_[at];
            const Hit hit = scene.trace({ray[0], ray[1], ray[2]});
            const double gain = gray_gain_[at];
            l.base += kMid;
            l.gray_base += kMid + gray_offset_[at];
            l.offset += ambient * (r.abs ? kAbsResidual : 1);
            l.gray += gain * ambient;
            // Without a hit the pixel keeps the ambient light added above. Leaving here also
            // avoids dividing by a zero range.
            if (hit.range <= 0) continue;
            // Inverse-square falloff: reflectivity 0.5 seen head-on at 2 m for 1 ms gives 1000 *
            // 0.5 / 4 = 125 ADC steps.
            const double a = kAmplitudeScale * hit.reflectivity * hit.cos_incidence * exposure /
                             (hit.range * hit.range);
            // Drift acts as extra distance, delays as extra time. The 1e-9 converts nanoseconds: 1
            // ns at 10 MHz adds about 0.063 rad.
            const double phase0 = path_phase * (hit.range + drift_m) +
                                  kTwoPi * f_hz * (delay_ns_[at] + extra_delay_ns) * 1e-9;
            const double phase = phase0 + periodic_error(phase0);
            // Binned pixels add as phasors, not as distances. Across a depth edge they partly
            // cancel, so the amplitude can fall below the plain sum kept in `active`.
            l.i += a * std::cos(phase);
            l.q += a * std::sin(phase);
            l.gray += gain * a;
            l.active += a;
            l.distance += hit.range;
            ++l.hits;
          } else {
            // Border pixels are shielded; four of them near the middle
            // rows sense the die temperature (four-sensor parts).
            const bool left = col < 2, right = col >= array_.columns - 2;
            const int mid = array_.rows / 2;
            if (!one_half_ && (left || right) && row >= mid - 2 && row < mid + 2) {
              // Index bit 1 selects the lower half and bit 0 the right side: row = mid in a right
              // border column reads entry 3.
              const double t = c.temperature_pixels[(row >= mid ? 2 : 0) + (right ? 1 : 0)];
              l.base += t;
              l.gray_base += t;
            } else {
              l.base += kMid;
              l.gray_base += kMid;
            }
          }
        }
      }
      const double inv = 1.0 / n;
      l.base *= inv;
      l.gray_base *= inv;
      l.i *= inv;
      l.q *= inv;
      l.offset *= inv;
      l.gray *= inv;
      l.active *= inv;
      // Distance is averaged over the hits only, unlike the sums above, so misses do not pull it
      // towards zero. With no hits it stays 0.
      if (l.hits > 0) l.distance /= l.hits;
      l.amplitude = std::hypot(l.i, l.q);
      sink(raw_line + static_cast<std::size_t>(x), static_cast<std::size_t>(y) * cols + x, l);
    }
  }
}

// Decides whether render() may reuse its means. The ordinal is left out because it only seeds
// noise, and time counts only for moving scenes. A new condition that alters the light must be
// compared here, or frames would show stale light.
bool TofModel::same_light(const FrameConditions& a, const FrameConditions& b) const {
  return a.readout == b.readout && a.gray == b.gray && a.chip_celsius == b.chip_celsius &&
         a.illumination_celsius == b.illumination_celsius && a.delay_step_ns == b.delay_step_ns &&
         a.temperature_pixels == b.temperature_pixels &&
         (sensor_.scene.kind != SceneKind::Moving || a.seconds == b.seconds);
}

void TofModel::render(const FrameConditions& c, std::span<uint8_t> out) const {
  const ReadoutSetting& r = c.readout;
  const std::size_t image = static_cast<std::size_t>(r.width()) * r.height();
  const int images = c.gray ? 1 : r.dcs;
  const double scale = sensor_.noise;
  const int shift = one_half_ ? 4 : 0;  // the epc635 puts its 12 bits at the top
  if (!means_valid_ || !same_light(c, means_for_)) {
    const auto sigma = [&](double light) {
      // Read and shot noise add as variances: 1000 steps of light give sqrt(1 + 0.1 * 1000), about
      // 10 steps. A scale of 0 turns noise off.
      return scale > 0 ? scale * std::sqrt(kReadNoise * kReadNoise + kShotGain * light) : 0.0;
    };
    means_.clear();
    means_.reserve(image);
    walk(c, [&](std::size_t raw, std::size_t, const Light& l) {
      Mean m{static_cast<uint32_t>(raw), 0, 0, 0, 0};
      // The product is the number of pixels combined in walk(). A partly bad bin keeps its noise.
      const bool all_bad = l.bad == c.readout.column_step * (c.readout.vertical_binning ? c.readout.row_step : 1);
      if (c.gray) {
        m.level = static_cast<float>(l.gray_base + l.gray);
        m.sigma = static_cast<float>(sigma(l.gray));
      } else {
        m.level = static_cast<float>(l.base + l.offset);
        m.i = static_cast<float>(l.i);
        m.q = static_cast<float>(l.q);
        m.sigma = static_cast<float>(sigma(l.amplitude + l.offset));
      }
      if (all_bad) m.sigma = 0;  // a bad pixel reads its one value
      means_.push_back(m);
    });
    means_for_ = c;
    means_valid_ = true;
  }
  // Seeding from the camera seed and frame ordinal makes a frame's noise repeatable, whether or
  // not the means came from the cache, since they are stored in walk order.
  Noise noise(mix64(seed_ ^ mix64(c.ordinal + 0x5EED)));
  const auto sample = [&](double mean, double s) {
    // Clamps to 12 bits before rounding, so the top value 4095.5 truncates to 4095 and still fits
    // after the shift. A sigma of 0 consumes no draw.
    const double v = std::clamp(s > 0 ? mean + s * noise.next() : mean, 0.0, 4095.0);
    return static_cast<uint16_t>(static_cast<int>(v + 0.5) << shift);
  };
  for (const Mean& m : means_) {
    // DCS k samples the correlation a quarter period later than DCS k - 1.
    const double dcs[4] = {m.i, m.q, -m.i, -m.q};
    // DCS 0 minus DCS 2 leaves twice i, and 1 minus 3 twice q; the common level cancels. Gray
    // frames have i = q = 0 and keep just the level. The array allows at most four images.
    for (int k = 0; k < images; ++k)
      put_sample(out, k * image + m.raw, sample(static_cast<double>(m.level) + dcs[k], m.sigma));
  }
}

FrameTruth TofModel::truth(const FrameConditions& c) const {
  FrameTruth t;
  t.width = c.readout.width();
  t.height = c.readout.height();
  const std::size_t n = static_cast<std::size_t>(t.width) * t.height;
  t.distance.assign(n, 0.0f);
  t.amplitude.assign(n, 0.0f);
  // Walks afresh without using or changing the render cache. The distance is the traced range,
  // free of drift, delay and periodic error. Gray frames report active light because they have no
  // demodulated amplitude.
  walk(c, [&](std::size_t, std::size_t sorted, const Light& l) {
    t.distance[sorted] = static_cast<float>(l.distance);
    t.amplitude[sorted] = static_cast<float>(c.gray ? l.active : l.amplitude);
  });
  return t;
}

}  // namespace vexil::vcam
