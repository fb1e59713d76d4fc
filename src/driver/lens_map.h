// Lens undistortion maps: for every pixel of the undistorted image, where to
// take it from in the distorted one. The EPC driver owns one map per camera
// (LensMap, no lock: one camera's frames decode on one thread at a time);
// the exported vx_calib_len_* records are built and applied with the same
// functions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vexil.h"

namespace vx::driver::lens {

// A built map and the window of the undistorted image that holds only
// valid pixels (x, y, width, height).
struct Built {
  std::unique_ptr<float[]> map_x, map_y;
  int width = 0, height = 0;
  std::array<int32_t, 4> roi{};
};

// Builds the map for `lens`, keeping the whole source image in view. False
// (logged under "vx_calib_len_init_map", `out` untouched) when the
// parameters are unusable or memory runs out.
bool build(const vx_lens_param_t &lens, Built &out);

// Whether a map of map_w x map_h serves a w x h image (whole multiples).
bool serves(int map_w, int map_h, int w, int h);

// The source pixel of every destination pixel of a w x h image, -1 for
// those that fall outside it. The map must serve the size.
std::vector<int32_t> source_index(const float *map_x, const float *map_y, int map_w, int map_h, int w, int h);

// Undistorts through a source index: dst[i] = src[at[i]] or `fill`.
void apply(std::span<const int32_t> at, const float *src, float *dst, float fill);

// Undistorts pixel by pixel, without an index.
void apply_direct(const float *map_x, const float *map_y, int map_w, int map_h, const float *src, float *dst, int w,
                  int h, float fill);

}  // namespace vx::driver::lens

namespace vx::driver {

// One camera's undistortion map with the source indexes of the sizes it
// served. Not locked: its owner serialises builds and uses.
class LensMap {
 public:
  // Replaces the map; false (and no map) as lens::build.
  bool build(const vx_lens_param_t &lens);
  void clear();
  bool valid() const { return built_.map_x != nullptr; }
  int width() const { return built_.width; }
  int height() const { return built_.height; }
  // Fills dst (w x h floats) from src (w x h); false (logged) when the map
  // does not serve that size or either image is short.
  bool undistort(std::span<float> dst, std::span<const float> src, int w, int h, float fill);

 private:
  struct Index {
    int w, h;
    std::vector<int32_t> at;
  };
  lens::Built built_;
  std::vector<Index> indexes_;
};

}  // namespace vx::driver
