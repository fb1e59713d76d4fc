// The colormap's value-to-colour lookup, inline for the per-pixel loops:
// vx_cmap_get_color, vexil_cmap_float and the pseudo-colour point cloud all
// map through it, so they agree by construction.
#pragma once

#include <cstdint>
#include <limits>

#include "vexil.h"

namespace vx::output {

// A float truncated toward zero to int as trunc_to<int> does (NaN 0, out of
// range saturated), without the trip through double.
inline int trunc_to_int(float v) {
  if (v >= -2147483648.0f && v < 2147483648.0f) return static_cast<int>(v);
  return v > 0 ? std::numeric_limits<int>::max() : v < 0 ? std::numeric_limits<int>::min() : 0;
}

// Distances in meters to the colormap's millimetres: the single-precision
// product, truncated.
inline int millimetres(float meters) { return trunc_to_int(meters * 1000.0f); }

// A colormap's range and table, read once per call.
class ColorLookup {
 public:
  explicit ColorLookup(const vx_cmap_t *cmap) {
    if (cmap == nullptr || cmap->table == nullptr || cmap->count <= 0) return;  // every value out of range
    min_ = cmap->min;
    max_ = cmap->max;
    scale_ = cmap->scale;
    count_ = cmap->count;
    table_ = cmap->table;
    // The product below stays far from 64-bit overflow, so a plain cast
    // truncates as a saturating one would.
    const float span = static_cast<float>(static_cast<int64_t>(max_) - min_);
    exact_cast_ = span * scale_ < 4.0e18f;
  }

  uint32_t operator()(int value) const {
    if (value >= kLowAmplitude && value <= kAdcOverflow) {
      if (value == kLowAmplitude) return 0;
      if (value == kSaturated) return kSaturatedColor;
      if (value == kAdcOverflow) return kAdcOverflowColor;
    }
    if (value < min_ || value > max_) return 0;
    const float product = static_cast<float>(static_cast<int64_t>(value) - min_) * scale_;
    const int64_t k = count_ - (exact_cast_ ? static_cast<int64_t>(product) : saturated(product));
    if (k <= 0) return table_[0];
    if (k >= count_) return table_[count_ - 1];
    return table_[k];
  }

  static constexpr int kLowAmplitude = 65300;
  static constexpr int kSaturated = 65400;
  static constexpr int kAdcOverflow = 65500;
  static constexpr uint32_t kSaturatedColor = 0x8000FF;
  static constexpr uint32_t kAdcOverflowColor = 0xFF0EA9;

 private:
  static int64_t saturated(float v) {
    if (v >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);  // v is never negative or NaN here
  }

  int min_ = std::numeric_limits<int>::max();
  int max_ = std::numeric_limits<int>::min();
  float scale_ = 0;
  int64_t count_ = 0;
  const uint32_t *table_ = nullptr;
  bool exact_cast_ = true;
};

}  // namespace vx::output
