// The colormap's value-to-colour lookup, inline for the per-pixel loops:
// vx_cmap_get_color, vexil_cmap_float and the pseudo-colour point cloud all
// map through it, so they agree by construction.
#pragma once

#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A range and table whose products stay below 2^30, for the AVX2 loop.
struct ColorRun {
  int min, max, count;
  float scale;
  const uint32_t *table;
};
bool has_avx2();
void colors_avx2(const ColorRun &r, const float *meters, int n, uint32_t *colors);

// A colormap's range and table, read once per call.
class ColorLookup {
 public:
  explicit ColorLookup(const vx_cmap_t *cmap) {
    if (cmap == nullptr || cmap->table == nullptr || cmap->count <= 0) return;  // every value out of range
    min_ = cmap->min;
    max_ = cmap->max;
    scale_ = cmap->scale;
    count_ = cmap->count;
    count32_ = cmap->count;
    table_ = cmap->table;
    // The product below stays far from 64-bit overflow, so a plain cast
    // truncates as a saturating one would.
    const float span = static_cast<float>(static_cast<int64_t>(max_) - min_);
    exact_cast_ = span * scale_ < 4.0e18f;
    block_ok_ = span * scale_ < 1.0e9f;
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

  // The colours of a block of distances in meters (as millimetres(), then
  // operator()): eight at a time with AVX2, or in two passes, table
  // positions four at a time, then the lookups.
  void colors_of(const float *meters, int n, uint32_t *colors) const {
    if (!block_ok_) {
      for (int i = 0; i < n; ++i) colors[i] = (*this)(millimetres(meters[i]));
      return;
    }
    if (has_avx2()) {
      const int whole = n & ~7;
      colors_avx2(ColorRun{min_, max_, count32_, scale_, table_}, meters, whole, colors);
      for (int i = whole; i < n; ++i) colors[i] = (*this)(millimetres(meters[i]));
      return;
    }
    int32_t at[kBlock];
    for (int i0 = 0; i0 < n; i0 += kBlock) {
      const int m = n - i0 < kBlock ? n - i0 : kBlock;
      positions(meters + i0, m, at);
      for (int i = 0; i < m; ++i) colors[i0 + i] = at[i] >= 0 ? table_[at[i]] : kSpecial[~at[i]];
    }
  }

  static constexpr int kBlock = 256;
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

  // Table positions, or ~0 (black), ~1 and ~2 (the reserved colours of
  // 65400 and 65500) into kSpecial, each as operator() finds it: the
  // millimetres truncated and saturated as trunc_to_int does; the offset
  // from the range's start is exact in double, so its float is that of the
  // 64-bit difference; the product is below 2^30 (block_ok_), so a 32-bit
  // truncation is the 64-bit one.
  void positions(const float *meters, int n, int32_t *at) const {
    int i = 0;
#if defined(__SSE2__)
    const __m128 k1000 = _mm_set1_ps(1000.0f), two31 = _mm_set1_ps(2147483648.0f), scale = _mm_set1_ps(scale_);
    const __m128d lo_d = _mm_set1_pd(static_cast<double>(min_));
    const __m128i lo = _mm_set1_epi32(min_), hi = _mm_set1_epi32(max_), zero = _mm_setzero_si128();
    const __m128i count = _mm_set1_epi32(count32_), last = _mm_set1_epi32(count32_ - 1), ones = _mm_set1_epi32(-1);
    auto select = [](__m128i mask, __m128i a, __m128i b) {
      return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
    };
    for (; i + 4 <= n; i += 4) {
      const __m128 p = _mm_mul_ps(_mm_loadu_ps(meters + i), k1000);
      __m128i v = _mm_cvttps_epi32(p);  // INT_MIN for NaN and out of range
      v = _mm_andnot_si128(_mm_castps_si128(_mm_cmpunord_ps(p, p)), v);  // NaN: 0
      v = _mm_xor_si128(v, _mm_castps_si128(_mm_cmpge_ps(p, two31)));   // too large: INT_MAX
      const __m128i inside = _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi32(v, lo), _mm_cmpgt_epi32(v, hi)), ones);
      const __m128d d_lo = _mm_sub_pd(_mm_cvtepi32_pd(v), lo_d);
      const __m128d d_hi = _mm_sub_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0x0E)), lo_d);
      const __m128 offset = _mm_movelh_ps(_mm_cvtpd_ps(d_lo), _mm_cvtpd_ps(d_hi));
      const __m128 product = _mm_and_ps(_mm_mul_ps(offset, scale), _mm_castsi128_ps(inside));
      __m128i k = _mm_sub_epi32(count, _mm_cvttps_epi32(product));
      k = _mm_and_si128(k, _mm_cmpgt_epi32(k, zero));
      k = select(_mm_cmpgt_epi32(k, last), last, k);
      __m128i r = select(inside, k, ones);
      r = select(_mm_cmpeq_epi32(v, _mm_set1_epi32(kLowAmplitude)), ones, r);
      r = select(_mm_cmpeq_epi32(v, _mm_set1_epi32(kSaturated)), _mm_set1_epi32(~1), r);
      r = select(_mm_cmpeq_epi32(v, _mm_set1_epi32(kAdcOverflow)), _mm_set1_epi32(~2), r);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(at + i), r);
    }
#endif
    for (; i < n; ++i) {
      const int v = millimetres(meters[i]);
      const int special = v == kLowAmplitude ? ~0 : v == kSaturated ? ~1 : v == kAdcOverflow ? ~2 : 1;
      if (special != 1) {
        at[i] = special;
      } else if (v < min_ || v > max_) {
        at[i] = ~0;
      } else {
        const float offset = static_cast<float>(static_cast<int64_t>(v) - min_);
        const int k = count32_ - static_cast<int>(offset * scale_);
        at[i] = k <= 0 ? 0 : k >= count32_ ? count32_ - 1 : k;
      }
    }
  }

  static constexpr uint32_t kSpecial[3] = {0, kSaturatedColor, kAdcOverflowColor};

  int min_ = std::numeric_limits<int>::max();
  int max_ = std::numeric_limits<int>::min();
  float scale_ = 0;
  int64_t count_ = 0;
  int count32_ = 0;
  const uint32_t *table_ = nullptr;
  bool exact_cast_ = true;
  bool block_ok_ = false;
};

}  // namespace vx::output
