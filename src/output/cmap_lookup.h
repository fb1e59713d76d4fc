// The colormap's value-to-colour lookup, inline for the per-pixel loops:
// vx_cmap_get_color, vexil_cmap_float and the pseudo-colour point cloud all
// map through it, so they agree by construction.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "output/float_to_int.h"
#include "platform/cpu.h"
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

// How colours are stored: one 32-bit word each, three bytes red first or
// blue first, or the packed word as a float (exact: below 2^24).
enum class Layout { packed, rgb, bgr, floats };

// The widest colour loop a caller allows; the processor may offer less.
using ColorIsa = platform::VectorLevel;
inline ColorIsa color_isa() { return platform::vector_level(); }

// A range and table whose products stay below 2^30, for the vector loops;
// `narrow` when the range spans less than 2^31, so that offsets into it are
// exact 32-bit differences.
struct ColorRun {
  int min, max, count;
  float scale;
  const uint32_t *table;
  bool narrow;
};
// The colours of the leading whole vectors of `n` values, given either as
// meters in single precision or as scaled distances in double (colour of
// their millimetres truncated in double; the other pointer NULL), stored in
// `layout` at `out`. Returns how many values were done.
int colors_avx2(const ColorRun &r, const float *meters, const double *scaled, int n, Layout layout, uint8_t *out);
int colors_avx512(const ColorRun &r, const float *meters, const double *scaled, int n, Layout layout,
                  uint8_t *out);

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
    narrow_ = static_cast<int64_t>(max_) - min_ < (int64_t{1} << 31);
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

  // The colours of `n` distances in meters (as millimetres(), then
  // operator()) stored in `layout`: a vector at a time with AVX-512 or AVX2
  // (positions and stores in vectors, the table read entry by entry), else
  // in blocks of two passes, table positions four at a time, then the
  // lookups.
  void write(const float *meters, int n, Layout layout, uint8_t *out, ColorIsa allowed = ColorIsa::avx512) const {
    const int done = vector_colors(meters, nullptr, n, layout, out, allowed);
    const int per = layout == Layout::packed ? 4 : 3;
    uint32_t colors[kBlock];
    for (int i0 = done; i0 < n; i0 += kBlock) {
      const int m = n - i0 < kBlock ? n - i0 : kBlock;
      colors_of(meters + i0, m, colors);
      store(colors, m, layout, out + per * static_cast<int64_t>(i0));
    }
  }

  // The colours of `n` scaled distances (of their millimetres, the double
  // product truncated and saturated as trunc_to<int> does), as floats.
  void float_colors_of_scaled(const double *scaled, int n, float *colors, ColorIsa allowed = ColorIsa::avx512) const {
    const int done = vector_colors(nullptr, scaled, n, Layout::floats, reinterpret_cast<uint8_t *>(colors), allowed);
    for (int i = done; i < n; ++i) colors[i] = static_cast<float>((*this)(trunc_to<int>(scaled[i] * 1000.0)));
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

  int vector_colors(const float *meters, const double *scaled, int n, Layout layout, uint8_t *out,
                    ColorIsa allowed) const {
    if (!block_ok_) return 0;
    const ColorIsa isa = allowed < color_isa() ? allowed : color_isa();
    const ColorRun run{min_, max_, count32_, scale_, table_, narrow_};
    if (isa == ColorIsa::avx512) return colors_avx512(run, meters, scaled, n, layout, out);
    if (isa == ColorIsa::avx2) return colors_avx2(run, meters, scaled, n, layout, out);
    return 0;
  }

  // Packed colours to `layout`; `out` need not be aligned.
  static void store(uint32_t *colors, int m, Layout layout, uint8_t *out) {
    if (layout == Layout::packed) {
      std::memcpy(out, colors, 4 * static_cast<std::size_t>(m));
      return;
    }
    // Blue first: swap the two outer bytes of the packed colour.
    if (layout == Layout::bgr)
      for (int i = 0; i < m; ++i)
        colors[i] = (colors[i] & 0xFF00u) | (colors[i] >> 16 & 0xFFu) | (colors[i] & 0xFFu) << 16;
    // Four pixels as three 32-bit words, then the rest byte by byte.
    int i = 0;
    for (; i + 4 <= m; i += 4) {
      const uint32_t *c = colors + i;
      const uint32_t words[3] = {c[0] | c[1] << 24, c[1] >> 8 | c[2] << 16, c[2] >> 16 | c[3] << 8};
      std::memcpy(out + 3 * i, words, sizeof words);
    }
    for (; i < m; ++i) std::memcpy(out + 3 * i, &colors[i], 3);
  }

  void colors_of(const float *meters, int n, uint32_t *colors) const {
    if (!block_ok_) {
      for (int i = 0; i < n; ++i) colors[i] = (*this)(millimetres(meters[i]));
      return;
    }
    int32_t at[kBlock];
    positions(meters, n, at);
    for (int i = 0; i < n; ++i) colors[i] = at[i] >= 0 ? table_[at[i]] : kSpecial[~at[i]];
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
  bool narrow_ = false;
};

}  // namespace vx::output
