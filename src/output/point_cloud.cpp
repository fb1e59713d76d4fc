// Distance images to 3-D points with a pinhole model.
#include "output/point_cloud.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/arg_check.h"
#include "core/guard.h"
#include "output/cmap_lookup.h"
#include "output/float_to_int.h"
#include "output/shared_cmap.h"
#include "output/vector_clones.h"

namespace vx::output {

namespace {

// Offset of the measuring plane behind the lens, meters per pixel unit.
constexpr double kLensOffset = 0.000001 * 20;
constexpr float kMaxDistance = 60.0f;
// Pixels computed together before the usable ones are packed.
constexpr int kBlock = 256;

// What a pixel's point depends on besides its distance, for one column
// (x, z) or one row (y): the centred position, the root of the focal length
// and position squared (single precision of the sum rounded to single
// precision) and the lens offset term.
struct Axis {
  double centred, root, offset;
};

Axis axis(float position, float centre, float focal) {
  const float c = position - centre;
  const float root = std::sqrt(static_cast<float>(static_cast<double>(focal) * focal + static_cast<double>(c) * c));
  return {c, root, kLensOffset * c};
}

// The per-column and per-row factors of one geometry and lens, kept per
// thread for the next frame of the same kind; the columns' in separate
// arrays, so that a block loads them as whole vectors.
struct Factors {
  Intrinsics k{};
  int width = -1, height = -1;
  std::vector<double> col_centred, col_root, col_offset;
  std::vector<Axis> rows;

  void update(const Intrinsics &lens, int w, int h) {
    if (w == width && h == height && lens.cx == k.cx && lens.cy == k.cy && lens.fx == k.fx && lens.fy == k.fy)
      return;
    width = -1;  // stays unmatched should the resize throw
    const auto cols = static_cast<std::size_t>(w);
    col_centred.resize(cols);
    col_root.resize(cols);
    col_offset.resize(cols);
    rows.resize(static_cast<std::size_t>(h));
    for (std::size_t j = 0; j < cols; ++j) {
      const Axis a = axis(static_cast<float>(j), lens.cx, lens.fx);
      col_centred[j] = a.centred;
      col_root[j] = a.root;
      col_offset[j] = a.offset;
    }
    for (int i = 0; i < h; ++i) rows[static_cast<std::size_t>(i)] = axis(static_cast<float>(i), lens.cy, lens.fy);
    k = lens;
    width = w;
    height = h;
  }
};

// The point of every pixel of a block, usable or not, as each point is
// defined: products and quotients in double. Wider vectors where the
// processor has them; each lane rounds as the scalar operations do (there is
// no product feeding a sum to fuse), so every version gives the same floats.
// Returns how many of the pixels are usable.
VX_VECTOR_CLONES int block_points(const float *__restrict line, int n, double scale,
                                  const double *__restrict x_centred, const double *__restrict x_root,
                                  const double *__restrict x_offset, Axis ya, double fx, double z_offset,
                                  double *__restrict scaled, float *__restrict xs, float *__restrict ys,
                                  float *__restrict zs) {
  int usable = 0;
  for (int j = 0; j < n; ++j) {
    usable += (line[j] > 0.0f) & (line[j] < kMaxDistance);
    const double d = static_cast<double>(line[j]) * scale;
    scaled[j] = d;
    xs[j] = static_cast<float>(d * x_centred[j] / x_root[j] - x_offset[j]);
    ys[j] = static_cast<float>(d * ya.centred / ya.root - ya.offset);
    zs[j] = static_cast<float>(d * fx / x_root[j] - z_offset);
  }
  return usable;
}

// Scaled distances as the floats a point carries.
VX_VECTOR_CLONES void block_distance_floats(const double *__restrict scaled, int n, float *__restrict out) {
  for (int j = 0; j < n; ++j) out[j] = static_cast<float>(scaled[j]);
}

// A block whose pixels are all points, interleaved.
VX_VECTOR_CLONES void interleave3(const float *__restrict xs, const float *__restrict ys, const float *__restrict zs,
                                  int n, float *__restrict p) {
  for (int j = 0; j < n; ++j) {
    p[3 * j] = xs[j];
    p[3 * j + 1] = ys[j];
    p[3 * j + 2] = zs[j];
  }
}
VX_VECTOR_CLONES void interleave4(const float *__restrict xs, const float *__restrict ys, const float *__restrict zs,
                                  const float *__restrict ws, int n, float *__restrict p) {
  for (int j = 0; j < n; ++j) {
    p[4 * j] = xs[j];
    p[4 * j + 1] = ys[j];
    p[4 * j + 2] = zs[j];
    p[4 * j + 3] = ws[j];
  }
}

}  // namespace

namespace {

template <Fourth kFourth>
int walk(const Intrinsics &k, const Factors &factors, const float *dist, int width, int height, float *out,
         int64_t room) {
  constexpr int64_t kPer = kFourth == Fourth::none ? 3 : 4;
  std::unique_ptr<vx::output::SharedCmapAccess> cmap;
  if (kFourth == Fourth::color) cmap = std::make_unique<vx::output::SharedCmapAccess>();
  const ColorLookup color_of(cmap ? &cmap->cmap() : nullptr);
  const double fx = k.fx;
  const double z_offset = kLensOffset * k.fx;
  int64_t points = 0;
  // A block of pixels computed at once, then the usable ones packed.
  double scaled[kBlock];
  float xs[kBlock], ys[kBlock], zs[kBlock];
  float fourths[kBlock];
  for (int row = 0; row < height; ++row) {
    const Axis ya = factors.rows[static_cast<std::size_t>(row)];
    const float *line = dist + static_cast<int64_t>(row) * width;
    for (int c0 = 0; c0 < width; c0 += kBlock) {
      const int n = width - c0 < kBlock ? width - c0 : kBlock;
      const int usable = block_points(line + c0, n, k.scale, factors.col_centred.data() + c0,
                                      factors.col_root.data() + c0, factors.col_offset.data() + c0, ya, fx, z_offset,
                                      scaled, xs, ys, zs);
      if constexpr (kFourth == Fourth::color) {
        color_of.float_colors_of_scaled(scaled, n, fourths);
      }
      if constexpr (kFourth == Fourth::distance) block_distance_floats(scaled, n, fourths);
      // The room is checked per point only in the block where it may run out.
      const bool fits = points + n <= room;
      float *p = out + kPer * points;
      if (fits && usable == n) {  // every pixel a point: no tests
        if constexpr (kFourth == Fourth::none) interleave3(xs, ys, zs, n, p);
        else interleave4(xs, ys, zs, fourths, n, p);
        points += n;
        continue;
      }
      for (int j = 0; j < n; ++j) {
        const float d = line[c0 + j];
        if (!(d > 0.0f && d < kMaxDistance)) continue;
        if (!fits && points == room) return static_cast<int>(points);
        p[0] = xs[j];
        p[1] = ys[j];
        p[2] = zs[j];
        if constexpr (kFourth != Fourth::none) p[3] = fourths[j];
        p += kPer;
        ++points;
      }
    }
  }
  return static_cast<int>(points);
}

}  // namespace

int pcl_walk(const Intrinsics &k, const float *dist, int width, int height, float *out, int out_len, Fourth fourth,
             const char *fn) {
  if (!vx::core::in_range(fn, "width", width, 0, INT_MAX) || !vx::core::in_range(fn, "height", height, 0, INT_MAX) ||
      !vx::core::in_range(fn, "out_len", out_len, 0, INT_MAX))
    return 0;
  if (width == 0 || height == 0) return 0;
  thread_local Factors factors;
  factors.update(k, width, height);
  // The walk stops at the first usable pixel that finds no room for a whole point.
  const int64_t per_point = fourth == Fourth::none ? 3 : 4;
  const int64_t room = out_len > 0 ? out_len / per_point : 0;
  switch (fourth) {
    case Fourth::none: return walk<Fourth::none>(k, factors, dist, width, height, out, room);
    case Fourth::distance: return walk<Fourth::distance>(k, factors, dist, width, height, out, room);
    case Fourth::color: break;
  }
  return walk<Fourth::color>(k, factors, dist, width, height, out, room);
}

}  // namespace vx::output

extern "C" {

VEXIL_API int vexil_depth_to_pcl(float *out, int out_len, const float *dist, int rows, int cols,
                                 const vexil_cam_param_t *cam) {
  return VX_GUARDED(0, {
    if (out == nullptr || dist == nullptr || cam == nullptr) return 0;
    const vx::output::Intrinsics k{cam->cx, cam->cy, cam->fx, cam->fy, 1.0};
    return vx::output::pcl_walk(k, dist, cols, rows, out, out_len, vx::output::Fourth::none, "vexil_depth_to_pcl");
  });
}

}  // extern "C"
