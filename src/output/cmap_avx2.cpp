// The colours of distances eight at a time with AVX2, the table lookups
// gathered; chosen at run time where the processor has AVX2.
#include "output/cmap_lookup.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vx::output {

#if defined(__x86_64__)

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The steps of ColorLookup::positions, eight lanes wide: the millimetres
// truncated and saturated, the range test, the offset exact in double and
// rounded to float, the product truncated (below 2^30), the position
// clamped; positions outside the range gather the last entry and are then
// replaced, as are the reserved values. Colours n rounded down to eight.
__attribute__((target("avx2"))) void colors_avx2(const ColorRun &r, const float *meters, int n, uint32_t *colors) {
  const __m256 k1000 = _mm256_set1_ps(1000.0f), two31 = _mm256_set1_ps(2147483648.0f);
  const __m256 scale = _mm256_set1_ps(r.scale);
  const __m256d lo_d = _mm256_set1_pd(static_cast<double>(r.min));
  const __m256i lo = _mm256_set1_epi32(r.min), hi = _mm256_set1_epi32(r.max), zero = _mm256_setzero_si256();
  const __m256i count = _mm256_set1_epi32(r.count), last = _mm256_set1_epi32(r.count - 1);
  const auto *table = reinterpret_cast<const int *>(r.table);
  for (int i = 0; i + 8 <= n; i += 8) {
    const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(meters + i), k1000);
    __m256i v = _mm256_cvttps_epi32(p);  // INT_MIN for NaN and out of range
    v = _mm256_andnot_si256(_mm256_castps_si256(_mm256_cmp_ps(p, p, _CMP_UNORD_Q)), v);   // NaN: 0
    v = _mm256_xor_si256(v, _mm256_castps_si256(_mm256_cmp_ps(p, two31, _CMP_GE_OQ)));    // too large: INT_MAX
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(lo, v), _mm256_cmpgt_epi32(v, hi));
    const __m256d d_lo = _mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), lo_d);
    const __m256d d_hi = _mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), lo_d);
    const __m256 offset = _mm256_set_m128(_mm256_cvtpd_ps(d_hi), _mm256_cvtpd_ps(d_lo));
    const __m256 product = _mm256_andnot_ps(_mm256_castsi256_ps(outside), _mm256_mul_ps(offset, scale));
    __m256i k = _mm256_sub_epi32(count, _mm256_cvttps_epi32(product));
    k = _mm256_min_epi32(_mm256_max_epi32(k, zero), last);
    __m256i c = _mm256_andnot_si256(outside, _mm256_i32gather_epi32(table, k, 4));
    c = _mm256_andnot_si256(_mm256_cmpeq_epi32(v, _mm256_set1_epi32(ColorLookup::kLowAmplitude)), c);
    c = _mm256_blendv_epi8(c, _mm256_set1_epi32(static_cast<int>(ColorLookup::kSaturatedColor)),
                           _mm256_cmpeq_epi32(v, _mm256_set1_epi32(ColorLookup::kSaturated)));
    c = _mm256_blendv_epi8(c, _mm256_set1_epi32(static_cast<int>(ColorLookup::kAdcOverflowColor)),
                           _mm256_cmpeq_epi32(v, _mm256_set1_epi32(ColorLookup::kAdcOverflow)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(colors + i), c);
  }
}

#else

bool has_avx2() { return false; }
void colors_avx2(const ColorRun &, const float *, int, uint32_t *) {}

#endif

}  // namespace vx::output
