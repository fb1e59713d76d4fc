// Building undistortion maps from the lens model, and applying them to
// images by nearest neighbour.
#include "driver/lens_map.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "core/float_to_int.h"
#include "core/log.h"
#include "platform/matrix3.h"

namespace {

using vx::platform::Mat3;

// Nine points make eight steps: for a width of 320 they lie 40 pixels apart, from 0 to 320
// inclusive.
constexpr int kGrid = 9;             // grid points per side when measuring the undistorted image
constexpr int kUndistortPasses = 5;  // fixed-point passes inverting the distortion

// build() fills this by position, so the order of the last five members must match dcoeff[0] to
// dcoeff[4].
struct Lens {
  double cx, cy, fx, fy;
  double k1, k2, p1, p2, k3;
};

struct Rect {
  float x, y, w, h;
};

// The rectangle spanning all undistorted grid points, and the one inside
// the grid's border that holds only valid pixels.
struct Rects {
  Rect outer, inner;
};

// Scale factor at squared radius r2; with all three coefficients zero it is 1.
double radial(const Lens &l, double r2) { return 1 + l.k1 * r2 + l.k2 * r2 * r2 + l.k3 * r2 * r2 * r2; }

// Normalised undistorted coordinates of the distorted pixel position (u, v).
void undistort_point(const Lens &l, double u, double v, double &x, double &y) {
  // The distortion has no simple inverse, so the plain pinhole position is the first guess. Each
  // pass works out the distortion at the current guess and removes it from x0, y0. Without
  // distortion the guess is already exact and does not change.
  const double x0 = (u - l.cx) / l.fx;
  const double y0 = (v - l.cy) / l.fy;
  x = x0;
  y = y0;
  for (int pass = 0; pass < kUndistortPasses; ++pass) {
    const double r2 = x * x + y * y;
    const double s = 1 / radial(l, r2);
    const double dx = 2 * l.p1 * x * y + l.p2 * (r2 + 2 * x * x);
    const double dy = l.p1 * (r2 + 2 * y * y) + 2 * l.p2 * x * y;
    x = (x0 - dx) * s;
    y = (y0 - dy) * s;
  }
}

// P decides the unit of the result: the identity gives normalised coordinates, a camera matrix
// gives pixels of the new image.
Rects rectangles(const Lens &l, int width, int height, const Mat3 &P) {
  float x_min = FLT_MAX, x_max = -FLT_MAX, y_min = FLT_MAX, y_max = -FLT_MAX;
  float left = -FLT_MAX, right = FLT_MAX, top = -FLT_MAX, bottom = FLT_MAX;
  for (int b = 0; b < kGrid; ++b) {
    for (int a = 0; a < kGrid; ++a) {
      const float u = static_cast<float>(a) * static_cast<float>(width) / (kGrid - 1);
      const float v = static_cast<float>(b) * static_cast<float>(height) / (kGrid - 1);
      double x, y;
      undistort_point(l, u, v, x, y);
      const double xp = P.at(0, 0) * x + P.at(0, 1) * y + P.at(0, 2);
      const double yp = P.at(1, 0) * x + P.at(1, 1) * y + P.at(1, 2);
      const double wp = P.at(2, 0) * x + P.at(2, 1) * y + P.at(2, 2);
      const float px = static_cast<float>(xp / wp);
      const float py = static_cast<float>(yp / wp);
      x_min = std::min(x_min, px);
      x_max = std::max(x_max, px);
      y_min = std::min(y_min, py);
      y_max = std::max(y_max, py);
      // The inner rectangle takes the worst point of each border: the left edge's largest x, the
      // right edge's smallest, and likewise for top and bottom. The curved border thus stays
      // outside it at the grid points.
      if (a == 0) left = std::max(left, px);
      if (a == kGrid - 1) right = std::min(right, px);
      if (b == 0) top = std::max(top, py);
      if (b == kGrid - 1) bottom = std::min(bottom, py);
    }
  }
  return {{x_min, y_min, x_max - x_min, y_max - y_min}, {left, top, right - left, bottom - top}};
}

bool finite(const Mat3 &m) {
  return std::all_of(m.m.begin(), m.m.end(), [](double v) { return std::isfinite(v); });
}

bool usable(const vx_lens_param_t &p) {
  if (p.img_w <= 0 || p.img_h <= 0) return false;
  // Pixel positions are stored as int32_t, so the pixel count must fit. The product is formed in
  // 64 bits to keep the test itself from overflowing.
  if (static_cast<int64_t>(p.img_w) * p.img_h > INT32_MAX) return false;
  if (p.fx == 0 || p.fy == 0) return false;
  const double all[] = {p.cx, p.cy, p.fx, p.fy, p.dcoeff[0], p.dcoeff[1], p.dcoeff[2], p.dcoeff[3], p.dcoeff[4]};
  // Catches NaN as well, which passes the comparisons with zero above.
  return std::all_of(std::begin(all), std::end(all), [](double v) { return std::isfinite(v); });
}

// Halves go up, also below zero: 2.5 becomes 3 and -2.5 becomes -2.
int32_t round_half_up(float v) { return vx::core::trunc_to<int32_t>(std::floor(static_cast<double>(v) + 0.5)); }

// Fills the maps: for every undistorted pixel, its position in the
// distorted image. Along a row the homogeneous position grows by R's first
// column.
void fill_maps(const Lens &l, const Mat3 &R, int width, int height, float *map_x, float *map_y) {
  for (int i = 0; i < height; ++i) {
    // Homogeneous position of column 0 in row i. The inner loop then adds one column step per
    // pixel instead of multiplying the matrix again.
    double xh = i * R.at(0, 1) + R.at(0, 2);
    double yh = i * R.at(1, 1) + R.at(1, 2);
    double wh = i * R.at(2, 1) + R.at(2, 2);
    float *mx = map_x + static_cast<int64_t>(i) * width;
    float *my = map_y + static_cast<int64_t>(i) * width;
    for (int j = 0; j < width; ++j) {
      const double x = xh / wh;
      const double y = yh / wh;
      const double r2 = x * x + y * y;
      const double k = radial(l, r2);
      // Applies the distortion directly, the opposite way to undistort_point(), so no iteration is
      // needed here.
      mx[j] = static_cast<float>(l.cx + l.fx * (x * k + 2 * l.p1 * x * y + l.p2 * (r2 + 2 * x * x)));
      my[j] = static_cast<float>(l.cy + l.fy * (y * k + l.p1 * (r2 + 2 * y * y) + 2 * l.p2 * x * y));
      xh += R.at(0, 0);
      yh += R.at(1, 0);
      wh += R.at(2, 0);
    }
  }
}

// Where destination pixel `at` of a w x h image takes its value from: the
// map position divided by the map's scale, plus 0.5, truncated toward zero;
// -1 when that lies outside the source (the pixel takes the fill value).
int32_t source_of(const float *map_x, const float *map_y, int64_t at, float fsx, float fsy, int w, int h) {
  // With a scale of 2, map value 101 gives 50.5 + 0.5 = 51. Truncation goes toward zero, so at
  // scale 1 a position of -1.2 becomes -0.7 and still reads column 0.
  const int col = vx::core::trunc_to<int>(map_x[at] / fsx + 0.5);
  const int row = vx::core::trunc_to<int>(map_y[at] / fsy + 0.5);
  return col >= 0 && col < w && row >= 0 && row < h ? row * w + col : -1;
}

// Visits every destination pixel of a w x h image with the map entry it
// reads (map column c * sx, map row r * sy).
template <typename Visit>
void each_pixel(int map_w, int w, int h, int sx, int sy, Visit visit) {
  for (int r = 0; r < h; ++r) {
    // Row offsets are computed in 64 bits before the column is added, so the products do not
    // overflow int.
    const int64_t map_row = static_cast<int64_t>(r) * sy * map_w;
    const int64_t dst_row = static_cast<int64_t>(r) * w;
    for (int c = 0; c < w; ++c) visit(dst_row + c, map_row + static_cast<int64_t>(c) * sx);
  }
}

}  // namespace

namespace vx::driver::lens {

// Measures the undistorted image, derives a camera matrix that fits it, and fills the maps through
// that matrix's inverse. `out` is written at the very end, so a failure leaves it untouched.
bool build(const vx_lens_param_t &lens, Built &out) {
  static const char *const kName = "vx_calib_len_init_map";
  const auto unusable = [&] {
    VX_ERR("[%s] Wrong lens parameter: fx=%f, fy=%f, img: %dx%d\n", kName, lens.fx, lens.fy, lens.img_w, lens.img_h);
    return false;
  };
  if (!usable(lens)) return unusable();
  const Lens l{lens.cx,        lens.cy,        lens.fx,        lens.fy,       lens.dcoeff[0],
               lens.dcoeff[1], lens.dcoeff[2], lens.dcoeff[3], lens.dcoeff[4]};
  const int width = lens.img_w;
  const int height = lens.img_h;

  // A new camera matrix that keeps the whole source image in view.
  const Rects normalised = rectangles(l, width, height, vx::platform::mat3_identity());
  // The outer rectangle is stretched over pixels 0 to width - 1: an outer width of 1.6 at 320
  // pixels gives 319 / 1.6 = 199.375. The offsets in N move its corner to 0, 0.
  const double fx = (width - 1) / static_cast<double>(normalised.outer.w);
  const double fy = (height - 1) / static_cast<double>(normalised.outer.h);
  const Mat3 N = vx::platform::mat3_set(fx, 0, -fx * normalised.outer.x, 0, fy, -fy * normalised.outer.y, 0, 0, 1);
  Mat3 R;
  // A rectangle of zero width or height makes N infinite and is refused here.
  if (!finite(N) || !vx::platform::mat3_inverse(N, R) || !finite(R)) return unusable();
  // Measured again with N, because the region of valid pixels is reported in pixels of the
  // undistorted image.
  const Rect inner = rectangles(l, width, height, N).inner;

  const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Running out of memory gives a null pointer instead of an exception, so the caller sees an
  // ordinary false.
  std::unique_ptr<float[]> map_x(new (std::nothrow) float[count]);
  std::unique_ptr<float[]> map_y(new (std::nothrow) float[count]);
  if (!map_x || !map_y) {
    VX_ERR("[%s] malloc failed!\n", kName);
    return false;
  }
  fill_maps(l, R, width, height, map_x.get(), map_y.get());
  out.map_x = std::move(map_x);
  out.map_y = std::move(map_y);
  out.width = width;
  out.height = height;
  out.roi = {round_half_up(inner.x), round_half_up(inner.y), round_half_up(inner.w), round_half_up(inner.h)};
  return true;
}

// The map must be a whole multiple of the image in both directions: a 320 x 240 map serves 160 x
// 120 but not 640 x 480. The positive sizes are tested first because they are divisors.
bool serves(int map_w, int map_h, int w, int h) {
  return map_w > 0 && map_h > 0 && w > 0 && h > 0 && map_w % w == 0 && map_h % h == 0;
}

// Works out the source pixel of each destination pixel once, so that apply() is left with a
// lookup. serves() must hold for the sizes, or the scales are wrong.
std::vector<int32_t> source_index(const float *map_x, const float *map_y, int map_w, int map_h, int w, int h) {
  std::vector<int32_t> at(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  const int sx = map_w / w, sy = map_h / h;
  const auto fsx = static_cast<float>(sx), fsy = static_cast<float>(sy);
  each_pixel(map_w, w, h, sx, sy,
             [&](int64_t dst, int64_t src) { at[dst] = source_of(map_x, map_y, src, fsx, fsy, w, h); });
  return at;
}

// `dst` needs at.size() elements and must not overlap `src`, since pixels are read in map order.
void apply(std::span<const int32_t> at, const float *src, float *dst, float fill) {
  const std::size_t n = at.size();
  for (std::size_t i = 0; i < n; ++i) dst[i] = at[i] >= 0 ? src[at[i]] : fill;
}

// Gives the same image as source_index() followed by apply(), without storing an index; serves()
// must hold here too.
void apply_direct(const float *map_x, const float *map_y, int map_w, int map_h, const float *src, float *dst, int w,
                  int h, float fill) {
  const int sx = map_w / w, sy = map_h / h;
  const auto fsx = static_cast<float>(sx), fsy = static_cast<float>(sy);
  each_pixel(map_w, w, h, sx, sy, [&](int64_t d, int64_t m) {
    const int32_t from = source_of(map_x, map_y, m, fsx, fsy, w, h);
    dst[d] = from >= 0 ? src[from] : fill;
  });
}

}  // namespace vx::driver::lens

namespace vx::driver {

bool LensMap::build(const vx_lens_param_t &lens) {
  // The old map goes first, so after a failed build undistort() refuses to run instead of using
  // outdated lens values.
  clear();
  return lens::build(lens, built_);
}

void LensMap::clear() {
  built_ = lens::Built{};
  // The indexes are computed from the map and would be wrong for the next one.
  indexes_.clear();
}

bool LensMap::undistort(std::span<float> dst, std::span<const float> src, int w, int h, float fill) {
  static const char *const kName = "vx_calib_len_undistort";
  if (!valid() || !lens::serves(built_.width, built_.height, w, h)) {
    VX_ERR("[%s] Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n", kName, built_.width, built_.height, w, h);
    return false;
  }
  const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (dst.size() < n || src.size() < n) {
    VX_ERR("[%s] Wrong parameter: %dx%d > dst_len=%d\n", kName, w, h, static_cast<int>(std::min(dst.size(), src.size())));
    return false;
  }
  // The first image of a given size pays for building its index; later ones reuse it until
  // clear().
  auto it = std::find_if(indexes_.begin(), indexes_.end(), [&](const Index &i) { return i.w == w && i.h == h; });
  if (it == indexes_.end()) {
    indexes_.push_back({w, h, lens::source_index(built_.map_x.get(), built_.map_y.get(), built_.width, built_.height, w, h)});
    // push_back may move the elements, so the iterator is taken anew.
    it = indexes_.end() - 1;
  }
  lens::apply(it->at, src.data(), dst.data(), fill);
  return true;
}

}  // namespace vx::driver
