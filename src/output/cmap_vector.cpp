// The colours of distances a vector at a time (sixteen lanes with AVX-512,
// eight with AVX2) and stored in their layout by the same loop; chosen at
// run time by the processor.
#include "output/cmap_lookup.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vx::output {

#if defined(__x86_64__)

namespace {

// Byte order within each 128-bit lane that packs four colours into twelve
// bytes, red first or blue first (the last four bytes are not stored).
#define VX_RGB_BYTES 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1
#define VX_BGR_BYTES 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

// Table entries one by one: built for the baseline, so no gathers.
__attribute__((noinline)) void lookup(const uint32_t *table, const int32_t *at, int n, uint32_t *out) {
#pragma GCC unroll 8
  for (int i = 0; i < n; ++i) out[i] = table[at[i]];
}

// Four 64-bit lane masks as four 32-bit ones.
__attribute__((target("avx2"))) inline __m128i narrow_mask(__m256d mask) {
  return _mm_castps_si128(_mm256_cvtpd_ps(mask));  // all ones is NaN, and stays so
}

}  // namespace

// The steps of ColorLookup::positions, eight lanes wide: the millimetres
// truncated and saturated, the range test, the offset exact (a 32-bit
// difference for a narrow range, else in double) and rounded to float, the
// product truncated (below 2^30), the position clamped; positions outside
// the range read the last entry, which is then replaced, as are the
// entries of the reserved values.
__attribute__((target("avx2"))) int colors_avx2(const ColorRun &r, const float *meters, const double *scaled,
                                                int n, Layout layout, uint8_t *out) {
  const __m256 k1000 = _mm256_set1_ps(1000.0f), two31 = _mm256_set1_ps(2147483648.0f);
  const __m256d k1000_d = _mm256_set1_pd(1000.0), two31_d = _mm256_set1_pd(2147483648.0);
  const __m256 scale = _mm256_set1_ps(r.scale);
  const __m256d lo_d = _mm256_set1_pd(static_cast<double>(r.min));
  const __m256i lo = _mm256_set1_epi32(r.min), hi = _mm256_set1_epi32(r.max), zero = _mm256_setzero_si256();
  const __m256i count = _mm256_set1_epi32(r.count), last = _mm256_set1_epi32(r.count - 1);
  const __m256i low_amplitude = _mm256_set1_epi32(ColorLookup::kLowAmplitude);
  const __m256i saturated = _mm256_set1_epi32(ColorLookup::kSaturated);
  const __m256i adc_overflow = _mm256_set1_epi32(ColorLookup::kAdcOverflow);
  const __m256i saturated_color = _mm256_set1_epi32(static_cast<int>(ColorLookup::kSaturatedColor));
  const __m256i adc_overflow_color = _mm256_set1_epi32(static_cast<int>(ColorLookup::kAdcOverflowColor));
  const __m256i bytes = layout == Layout::bgr ? _mm256_setr_epi8(VX_BGR_BYTES, VX_BGR_BYTES)
                                              : _mm256_setr_epi8(VX_RGB_BYTES, VX_RGB_BYTES);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);  // the two lanes' twelve bytes together
  const __m256i reserved_span = _mm256_set1_epi32(ColorLookup::kAdcOverflow - ColorLookup::kLowAmplitude);
  const __m256i all_ones = _mm256_set1_epi32(-1);
  const int whole = n & ~7;
  // Per block, as the AVX-512 loop: positions, the lookups one by one, the
  // colours stored.
  constexpr int kBlock = 256;
  alignas(32) int32_t at[kBlock], keep[kBlock];
  alignas(32) uint32_t looked_up[kBlock], fixed[kBlock];
  bool reserved[kBlock / 8];
  for (int i0 = 0; i0 < whole; i0 += kBlock) {
    const int m = whole - i0 < kBlock ? whole - i0 : kBlock;
    for (int j = 0; j < m; j += 8) {
      const int i = i0 + j;
      __m256i v;
      if (meters != nullptr) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(meters + i), k1000);
        v = _mm256_cvttps_epi32(p);  // INT_MIN for NaN and out of range
        if (_mm256_movemask_ps(_mm256_cmp_ps(p, two31, _CMP_NLT_UQ)) != 0) {  // rare: tested one by one only then
          v = _mm256_andnot_si256(_mm256_castps_si256(_mm256_cmp_ps(p, p, _CMP_UNORD_Q)), v);  // NaN: 0
          v = _mm256_xor_si256(v, _mm256_castps_si256(_mm256_cmp_ps(p, two31, _CMP_GE_OQ)));   // too large: INT_MAX
        }
      } else {  // the same steps in double
        const __m256d p_lo = _mm256_mul_pd(_mm256_loadu_pd(scaled + i), k1000_d);
        const __m256d p_hi = _mm256_mul_pd(_mm256_loadu_pd(scaled + i + 4), k1000_d);
        v = _mm256_set_m128i(_mm256_cvttpd_epi32(p_hi), _mm256_cvttpd_epi32(p_lo));
        if ((_mm256_movemask_pd(_mm256_cmp_pd(p_lo, two31_d, _CMP_NLT_UQ)) |
             _mm256_movemask_pd(_mm256_cmp_pd(p_hi, two31_d, _CMP_NLT_UQ))) != 0) {
          const __m256i nan = _mm256_set_m128i(narrow_mask(_mm256_cmp_pd(p_hi, p_hi, _CMP_UNORD_Q)),
                                               narrow_mask(_mm256_cmp_pd(p_lo, p_lo, _CMP_UNORD_Q)));
          const __m256i large = _mm256_set_m128i(narrow_mask(_mm256_cmp_pd(p_hi, two31_d, _CMP_GE_OQ)),
                                                 narrow_mask(_mm256_cmp_pd(p_lo, two31_d, _CMP_GE_OQ)));
          v = _mm256_xor_si256(_mm256_andnot_si256(nan, v), large);
        }
      }
      const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(lo, v), _mm256_cmpgt_epi32(v, hi));
      __m256 offset;
      if (r.narrow) {
        offset = _mm256_cvtepi32_ps(_mm256_sub_epi32(v, lo));
      } else {
        const __m256d d_lo = _mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), lo_d);
        const __m256d d_hi = _mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), lo_d);
        offset = _mm256_set_m128(_mm256_cvtpd_ps(d_hi), _mm256_cvtpd_ps(d_lo));
      }
      const __m256 product = _mm256_andnot_ps(_mm256_castsi256_ps(outside), _mm256_mul_ps(offset, scale));
      __m256i k = _mm256_sub_epi32(count, _mm256_cvttps_epi32(product));
      k = _mm256_min_epi32(_mm256_max_epi32(k, zero), last);
      _mm256_store_si256(reinterpret_cast<__m256i *>(at + j), k);
      __m256i from_table = _mm256_andnot_si256(outside, all_ones);
      reserved[j / 8] = false;
      // The reserved values, tested one by one only near them (rare).
      const __m256i above = _mm256_sub_epi32(v, low_amplitude);
      if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_min_epu32(above, reserved_span), above))) !=
          0) {
        const __m256i low = _mm256_cmpeq_epi32(v, low_amplitude);
        const __m256i sat = _mm256_cmpeq_epi32(v, saturated);
        const __m256i adc = _mm256_cmpeq_epi32(v, adc_overflow);
        from_table = _mm256_andnot_si256(_mm256_or_si256(low, _mm256_or_si256(sat, adc)), from_table);
        const __m256i c =
            _mm256_or_si256(_mm256_and_si256(sat, saturated_color), _mm256_and_si256(adc, adc_overflow_color));
        _mm256_store_si256(reinterpret_cast<__m256i *>(fixed + j), c);
        reserved[j / 8] = true;
      }
      _mm256_store_si256(reinterpret_cast<__m256i *>(keep + j), from_table);
    }
    lookup(r.table, at, m, looked_up);
    for (int j = 0; j < m; j += 8) {
      __m256i c = _mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i *>(keep + j)),
                                   _mm256_load_si256(reinterpret_cast<const __m256i *>(looked_up + j)));
      if (reserved[j / 8]) c = _mm256_or_si256(c, _mm256_load_si256(reinterpret_cast<const __m256i *>(fixed + j)));
      const int64_t i = i0 + j;
      if (layout == Layout::packed || layout == Layout::floats) {
        if (layout == Layout::floats) c = _mm256_castps_si256(_mm256_cvtepi32_ps(c));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i), c);
        continue;
      }
      const __m256i px = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(c, bytes), join);
      uint8_t *to = out + 3 * i;
      if (i + 11 <= n) {  // the eight spare bytes land where the next pixels go
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), px);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm256_castsi256_si128(px));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 16), _mm256_extracti128_si256(px, 1));
      }
    }
  }
  return whole;
}

// GCC 12 takes the AVX-512 intrinsics' placeholder for an unused source
// register for an uninitialised read.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The same steps sixteen lanes wide; narrow or not, the offset is the
// unsigned 32-bit difference (exact: the range spans less than 2^32).
__attribute__((target(VX_TARGET_AVX512))) int colors_avx512(const ColorRun &r, const float *meters,
                                                          const double *scaled, int n, Layout layout, uint8_t *out) {
  const __m512 k1000 = _mm512_set1_ps(1000.0f), two31 = _mm512_set1_ps(2147483648.0f);
  const __m512d k1000_d = _mm512_set1_pd(1000.0), two31_d = _mm512_set1_pd(2147483648.0);
  const __m512 scale = _mm512_set1_ps(r.scale);
  const __m512i lo = _mm512_set1_epi32(r.min), hi = _mm512_set1_epi32(r.max), zero = _mm512_setzero_si512();
  const __m512i count = _mm512_set1_epi32(r.count), last = _mm512_set1_epi32(r.count - 1);
  const __m512i int_max = _mm512_set1_epi32(std::numeric_limits<int>::max());
  const __m512i low_amplitude = _mm512_set1_epi32(ColorLookup::kLowAmplitude);
  const __m512i saturated = _mm512_set1_epi32(ColorLookup::kSaturated);
  const __m512i adc_overflow = _mm512_set1_epi32(ColorLookup::kAdcOverflow);
  const __m512i reserved_span = _mm512_set1_epi32(ColorLookup::kAdcOverflow - ColorLookup::kLowAmplitude);
  const __m512i saturated_color = _mm512_set1_epi32(static_cast<int>(ColorLookup::kSaturatedColor));
  const __m512i adc_overflow_color = _mm512_set1_epi32(static_cast<int>(ColorLookup::kAdcOverflowColor));
  const __m512i bytes = layout == Layout::bgr
                            ? _mm512_broadcast_i32x4(_mm_setr_epi8(VX_BGR_BYTES))
                            : _mm512_broadcast_i32x4(_mm_setr_epi8(VX_RGB_BYTES));
  // The four lanes' twelve bytes together, 48 bytes stored.
  const __m512i join = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
  const int whole = n & ~15;
  // Per block: positions and the colours that replace the table's, then
  // the lookups one by one (faster than gathers here), then the colours
  // stored.
  constexpr int kBlock = 256;
  alignas(64) int32_t at[kBlock];
  alignas(64) uint32_t looked_up[kBlock], fixed[kBlock];
  __mmask16 from_table[kBlock / 16];
  bool reserved[kBlock / 16];
  for (int i0 = 0; i0 < whole; i0 += kBlock) {
    const int m = whole - i0 < kBlock ? whole - i0 : kBlock;
    for (int j = 0; j < m; j += 16) {
      const int i = i0 + j;
      __m512i v;
      if (meters != nullptr) {
        const __m512 p = _mm512_mul_ps(_mm512_loadu_ps(meters + i), k1000);
        v = _mm512_cvttps_epi32(p);  // INT_MIN for NaN and out of range
        if (_mm512_cmp_ps_mask(p, two31, _CMP_NLT_UQ)) {  // rare: tested one by one only then
          v = _mm512_mask_mov_epi32(v, _mm512_cmp_ps_mask(p, p, _CMP_UNORD_Q), zero);        // NaN: 0
          v = _mm512_mask_mov_epi32(v, _mm512_cmp_ps_mask(p, two31, _CMP_GE_OQ), int_max);  // too large: INT_MAX
        }
      } else {  // the same steps in double
        const __m512d p_lo = _mm512_mul_pd(_mm512_loadu_pd(scaled + i), k1000_d);
        const __m512d p_hi = _mm512_mul_pd(_mm512_loadu_pd(scaled + i + 8), k1000_d);
        v = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(p_lo)), _mm512_cvttpd_epi32(p_hi), 1);
        // NaN or too large: fixed as above, tested one by one only then (rare).
        if (_mm512_cmp_pd_mask(p_lo, two31_d, _CMP_NLT_UQ) | _mm512_cmp_pd_mask(p_hi, two31_d, _CMP_NLT_UQ)) {
          const auto nan = static_cast<__mmask16>(_mm512_cmp_pd_mask(p_lo, p_lo, _CMP_UNORD_Q) |
                                                  _mm512_cmp_pd_mask(p_hi, p_hi, _CMP_UNORD_Q) << 8);
          const auto large = static_cast<__mmask16>(_mm512_cmp_pd_mask(p_lo, two31_d, _CMP_GE_OQ) |
                                                    _mm512_cmp_pd_mask(p_hi, two31_d, _CMP_GE_OQ) << 8);
          v = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(v, nan, zero), large, int_max);
        }
      }
      const __mmask16 inside = _mm512_cmpge_epi32_mask(v, lo) & _mm512_cmple_epi32_mask(v, hi);
      const __m512 offset = _mm512_cvtepu32_ps(_mm512_sub_epi32(v, lo));
      const __m512 product = _mm512_maskz_mul_ps(inside, offset, scale);
      __m512i k = _mm512_sub_epi32(count, _mm512_cvttps_epi32(product));
      k = _mm512_min_epi32(_mm512_max_epi32(k, zero), last);
      _mm512_store_si512(at + j, k);
      from_table[j / 16] = inside;
      reserved[j / 16] = 0;
      // The reserved values, tested one by one only near them (rare).
      if (_mm512_cmple_epu32_mask(_mm512_sub_epi32(v, low_amplitude), reserved_span) == 0) continue;
      const __mmask16 low = _mm512_cmpeq_epi32_mask(v, low_amplitude);
      const __mmask16 sat = _mm512_cmpeq_epi32_mask(v, saturated);
      const __mmask16 adc = _mm512_cmpeq_epi32_mask(v, adc_overflow);
      __m512i c = _mm512_maskz_mov_epi32(sat, saturated_color);
      c = _mm512_mask_mov_epi32(c, adc, adc_overflow_color);
      from_table[j / 16] = inside & ~(low | sat | adc);
      reserved[j / 16] = 1;
      _mm512_store_si512(fixed + j, c);
    }
    lookup(r.table, at, m, looked_up);
    for (int j = 0; j < m; j += 16) {
      const __m512i found = _mm512_load_si512(looked_up + j);
      const __m512i c = reserved[j / 16] ? _mm512_mask_blend_epi32(from_table[j / 16], _mm512_load_si512(fixed + j), found)
                                         : _mm512_maskz_mov_epi32(from_table[j / 16], found);
      const int64_t i = i0 + j;
      if (layout == Layout::packed) {
        _mm512_storeu_si512(out + 4 * i, c);
      } else if (layout == Layout::floats) {
        _mm512_storeu_ps(out + 4 * i, _mm512_cvtepi32_ps(c));
      } else {
        const __m512i px = _mm512_permutexvar_epi32(join, _mm512_shuffle_epi8(c, bytes));
        _mm512_mask_storeu_epi32(out + 3 * i, 0x0FFF, px);
      }
    }
  }
  return whole;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else

int colors_avx2(const ColorRun &, const float *, const double *, int, Layout, uint8_t *) { return 0; }
int colors_avx512(const ColorRun &, const float *, const double *, int, Layout, uint8_t *) { return 0; }

#endif

}  // namespace vx::output
