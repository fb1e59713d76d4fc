// Fast paths of the default depth pipeline. The readout order is a run of
// contiguous segments (one per half of each raw line), so the calculation
// works segment by segment in branch-free loops the compiler vectorises; the
// arithmetic is the reference's, reordered only where the result provably
// stays the same bits: the table index as a division (exact for operands
// below 2^31 in double; in float with one correction where the samples are
// narrow), the root likewise, rounding half away from zero from trunc and
// the exact remainder. Built for the baseline, AVX2 and AVX-512, chosen at
// run time within the state's fast_isa.
#include "depth/fast.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/log.h"
#include "platform/cpu.h"

namespace vx::depth {
namespace {

bool reference_from_environment() {
  static const bool on = [] {
    const char *v = std::getenv("VEXIL_DEPTH_REFERENCE");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
  }();
  return on;
}

// The build a state runs: the widest the processor has, within its limit.
using Isa = platform::VectorLevel;
Isa isa(const DepthState &s) {
  const Isa cpu = platform::vector_level();
  if (s.fast_isa >= 2 && cpu == Isa::avx512) return Isa::avx512;
  if (s.fast_isa >= 1 && cpu != Isa::baseline) return Isa::avx2;
  return Isa::baseline;
}

// The arctangent table widened to 32 bits, for vector gathers, with one
// slot more holding 0: pixels on the axis (no table angle) look that up.
constexpr int32_t kAxisSlot = 4096;
const std::array<int32_t, 4097> &wide_table() {
  static const std::array<int32_t, 4097> t = [] {
    std::array<int32_t, 4097> w{};
    const auto src = atan2_table();
    for (size_t i = 0; i < src.size(); ++i) w[i] = src[i];
    w[kAxisSlot] = 0;
    return w;
  }();
  return t;
}

// dist[i] = (part[i] + table[slot[i]]) mod 30000 for sums below 60000,
// pixels [i0, n): the table look-up in a loop of its own, as GCC would
// emulate the gather with single loads.
[[gnu::always_inline]] inline void add_table(const int32_t *__restrict table, const int32_t *__restrict slot,
                                             const int32_t *__restrict part, uint16_t *__restrict dist, int i0,
                                             int n) {
  for (int i = i0; i < n; ++i) {
    const int32_t sum = part[i] + table[slot[i]];
    dist[i] = static_cast<uint16_t>(sum >= kPhaseRange ? sum - kPhaseRange : sum);
  }
}

#if defined(__x86_64__)
// add_table with gathers of eight lanes.
__attribute__((target("avx2"))) inline void add_table8(const int32_t *__restrict table,
                                                       const int32_t *__restrict slot,
                                                       const int32_t *__restrict part, uint16_t *__restrict dist,
                                                       int n) {
  const __m256i range = _mm256_set1_epi32(kPhaseRange);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(slot + i));
    const __m256i t = _mm256_i32gather_epi32(table, s, 4);
    const __m256i sum = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(part + i)), t);
    const __m256i wrapped = _mm256_min_epu32(sum, _mm256_sub_epi32(sum, range));
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(wrapped), _mm256_extracti128_si256(wrapped, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dist + i), packed);
  }
  add_table(table, slot, part, dist, i, n);
}

// add_table with gathers of sixteen lanes.
__attribute__((target(VX_TARGET_AVX512))) inline void add_table16(const int32_t *__restrict table,
                                                            const int32_t *__restrict slot,
                                                            const int32_t *__restrict part,
                                                            uint16_t *__restrict dist, int n) {
  const __m512i range = _mm512_set1_epi32(kPhaseRange);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i s = _mm512_loadu_si512(slot + i);
    const __m512i t = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, s, table, 4);
    const __m512i sum = _mm512_add_epi32(_mm512_loadu_si512(part + i), t);
    const __m512i wrapped = _mm512_maskz_min_epu32(0xFFFF, sum, _mm512_sub_epi32(sum, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dist + i), _mm512_maskz_cvtepi32_epi16(0xFFFF, wrapped));
  }
  add_table(table, slot, part, dist, i, n);
}
#endif

struct CalcParams {
  const int32_t *table;
  uint16_t mask;
  bool upper;
  bool saturation;
  bool adc;
  uint16_t adc_min;
  uint16_t adc_max;
  int32_t upper_threshold;
  int32_t lower_threshold;
};

// One contiguous run of pixels: `n` samples from each DCS image, the
// hysteresis states by raw index, results by sorted index. Narrow: the
// masked samples, shifted, lie below kNarrowLimit.
template <Kind K, bool Narrow, int Gather>
[[gnu::always_inline]] inline void calc_segment(const CalcParams &p, const uint16_t *__restrict d0,
                                                const uint16_t *__restrict d1, const uint16_t *__restrict d2,
                                                const uint16_t *__restrict d3, uint8_t *__restrict hyst,
                                                uint16_t *__restrict dist, uint16_t *__restrict amp, int n) {
  const int32_t *__restrict table = p.table;
  const int shift = p.upper ? 4 : 0;
  const int mask = p.mask;
  const int sat_on = p.saturation ? 1 : 0;
  const int adc_on = p.adc ? 1 : 0;
  const int lo = p.adc_min, hi = p.adc_max;
  const int up = p.upper_threshold, down = p.lower_threshold;
  uint16_t amplitude[kMaxColumns];
  uint16_t codes[kMaxColumns];
  int32_t slot[kMaxColumns];
  int32_t part[kMaxColumns];
  // No short-circuits and no conditional loads: the body is one straight
  // line of selects for the vectoriser.
  for (int i = 0; i < n; ++i) {
    const int r0 = d0[i], r1 = d1[i], r2 = d2[i], r3 = d3[i];
    const int m0 = r0 & mask, m1 = r1 & mask, m2 = r2 & mask, m3 = r3 & mask;
    const int sat = sat_on & (((r0 >> shift) == 4095) | ((r1 >> shift) == 4095) | ((r2 >> shift) == 4095) |
                              ((r3 >> shift) == 4095));
    const int out = adc_on & ((m0 < lo) | (m0 > hi) | (m1 < lo) | (m1 > hi) | (m2 < lo) | (m2 > hi) |
                              (m3 < lo) | (m3 > hi));
    const int code = sat != 0 ? kSaturated : out != 0 ? kAdcOverflow : 0;
    const int32_t a1 = (m3 - m1) >> shift;
    const int32_t a2 = (m2 - m0) >> shift;
    int a;
    if constexpr (Narrow) {
      a = half_root(a1 * a1 + a2 * a2);
    } else {
      // Both products and their sum are exact in double.
      const double sq = static_cast<double>(a1) * a1 + static_cast<double>(a2) * a2;
      a = static_cast<uint16_t>(static_cast<int32_t>(std::sqrt(sq) / 2.0));
    }
    if constexpr (K == Kind::amplitude) {
      amp[i] = static_cast<uint16_t>(code != 0 ? code : a);
    } else {
      // The folded arctangent: quadrant, then octant.
      const int32_t y = a1 < 0 ? -a1 : a1;
      const int32_t x = a1 < 0 ? -a2 : a2;
      const int32_t num = x > 0 ? y : -x;
      const int32_t den = x > 0 ? x : y;
      const int32_t quadrant = (a1 < 0 ? 15000 : 0) + (x > 0 ? 0 : 7500);
      const int32_t fn = num >= den ? num - den : num;
      const int32_t fd = num >= den ? num + den : den;
      const int32_t base = quadrant + (num >= den ? 3750 : 0);
      // y == 0 may leave no denominator: a harmless index, replaced below.
      int32_t index;
      if constexpr (Narrow) {
        index = table_quotient(fn, fd > 0 ? fd : 1) & 4095;
      } else {
        const double q = static_cast<double>(fn * 4096) / static_cast<double>(fd > 0 ? fd : 1);
        index = static_cast<int32_t>(q) & 4095;
      }
      // The angle turned by half a period, table value to come.
      slot[i] = a1 == 0 ? kAxisSlot : index;
      part[i] = (a1 == 0 ? (a2 < 0 ? 15000 : 0) : base) + 15000;
      amplitude[i] = static_cast<uint16_t>(a);
      codes[i] = static_cast<uint16_t>(code);
    }
  }
  if constexpr (K != Kind::amplitude) {
#if defined(__x86_64__)
    if constexpr (Gather == 16)
      add_table16(table, slot, part, dist, n);
    else if constexpr (Gather == 8)
      add_table8(table, slot, part, dist, n);
    else
      add_table(table, slot, part, dist, 0, n);
#else
    add_table(table, slot, part, dist, 0, n);
#endif
    // The hysteresis in a pass of its own: its byte states may alias
    // anything, which would keep the table gather above scalar.
    for (int i = 0; i < n; ++i) {
      const int code = codes[i];
      const int a = amplitude[i];
      const int sa = static_cast<int16_t>(a);
      const int prev = hyst[i];
      const int state = static_cast<int>(sa >= up) | (static_cast<int>(sa >= down) & prev);
      const int checked = static_cast<int>(code == 0);
      hyst[i] = static_cast<uint8_t>(prev ^ ((prev ^ state) & checked));
      const int valid_code = code | ((checked & (state ^ 1)) * kLowAmplitude);
      const int keep = -static_cast<int>(valid_code == 0);
      dist[i] = static_cast<uint16_t>((dist[i] & keep) | valid_code);
      if constexpr (K == Kind::both) amp[i] = static_cast<uint16_t>((a & keep) | valid_code);
    }
  }
}

// The segments of the default readout: each raw line is one line of the top
// half then one of the bottom half, or one line of a one-half sensor. (No
// lambdas: they would not inherit the caller's target.)
template <Kind K, bool Narrow, int Gather>
[[gnu::always_inline]] inline void calc_frame(const CalcParams &p, const uint16_t *src, int pixels, int columns,
                                              int rows_per_half, int halves, uint8_t *hyst, uint16_t *dist,
                                              uint16_t *amp) {
  const int segments = rows_per_half * halves;
  for (int k = 0; k < segments; ++k) {
    const int r = halves == 2 ? k / 2 : k;
    const int raw = k * columns;
    const int row = halves == 2 && (k & 1) != 0 ? rows_per_half + r : rows_per_half - 1 - r;
    const int sorted = row * columns;
    calc_segment<K, Narrow, Gather>(p, src + raw, src + pixels + raw, src + 2 * pixels + raw, src + 3 * pixels + raw,
                                    hyst + raw, dist + sorted, amp + sorted, columns);
  }
}

using CalcFn = void (*)(const CalcParams &, const uint16_t *, int, int, int, int, uint8_t *, uint16_t *,
                        uint16_t *);

template <Kind K, bool Narrow>
void calc_baseline(const CalcParams &p, const uint16_t *src, int pixels, int columns, int rows, int halves,
                   uint8_t *hyst, uint16_t *dist, uint16_t *amp) {
  calc_frame<K, Narrow, 1>(p, src, pixels, columns, rows, halves, hyst, dist, amp);
}

template <Kind K, bool Narrow>
__attribute__((target("avx2"))) void calc_avx2(const CalcParams &p, const uint16_t *src, int pixels, int columns,
                                               int rows, int halves, uint8_t *hyst, uint16_t *dist,
                                               uint16_t *amp) {
  calc_frame<K, Narrow, 8>(p, src, pixels, columns, rows, halves, hyst, dist, amp);
}

template <Kind K, bool Narrow>
__attribute__((target(VX_TARGET_AVX512))) void calc_avx512(const CalcParams &p, const uint16_t *src, int pixels,
                                                    int columns, int rows, int halves, uint8_t *hyst,
                                                    uint16_t *dist, uint16_t *amp) {
  calc_frame<K, Narrow, 16>(p, src, pixels, columns, rows, halves, hyst, dist, amp);
}

template <Kind K, bool Narrow>
CalcFn pick_calc(Isa i) {
  return i == Isa::avx512 ? &calc_avx512<K, Narrow> : i == Isa::avx2 ? &calc_avx2<K, Narrow> : &calc_baseline<K, Narrow>;
}

template <Kind K>
CalcFn pick_calc(Isa i, const CalcParams &p) {
  // |a1|, |a2| <= (mask >> shift) + 1: the arithmetic shift rounds down.
  const bool narrow = (p.mask >> (p.upper ? 4 : 0)) < kNarrowLimit - 1;
  return narrow ? pick_calc<K, true>(i) : pick_calc<K, false>(i);
}

// (v + a) mod 30000 for a phase v and an offset already reduced to 0 .. 29999.
inline uint16_t offset_phase(int v, int a) {
  int x = v + a;
  x = x >= 2 * kPhaseRange ? x - 2 * kPhaseRange : x;
  x = x >= kPhaseRange ? x - kPhaseRange : x;
  return static_cast<uint16_t>(x);
}

[[gnu::always_inline]] inline void offset_all(std::span<uint16_t> image, int a) {
  uint16_t *__restrict p = image.data();
  const size_t n = image.size();
  for (size_t i = 0; i < n; ++i) p[i] = p[i] < kFirstCode ? offset_phase(p[i], a) : p[i];
}

void offset_baseline(std::span<uint16_t> image, int a) { offset_all(image, a); }
__attribute__((target("avx2"))) void offset_avx2(std::span<uint16_t> image, int a) { offset_all(image, a); }

struct CurveParams {
  const uint16_t *images;
  size_t stored;  // values in the store behind `images`
  const uint16_t *lo;
  const uint16_t *hi;
  size_t plane;
  int steps;
  double lsb;
  double dt, kt, dt_ib, kib;
  bool temperature;
  int offset;
};

// The reference's search for the pair of images around u, from the step
// its bounds predict; -1 when there is none within reach.
int search(const CurveParams &p, double u, int l0, size_t j) {
  const int first = std::max(0, l0 - 29);
  const int last = std::min(p.steps - 2, l0 + 29);
  for (int l = l0; l >= first && l <= last;) {
    const uint16_t m0 = p.images[l * p.plane + j];
    const uint16_t m1 = p.images[(l + 1) * p.plane + j];
    if (m0 <= u && u < m1) return l;
    l += u < m0 ? -1 : 1;
  }
  return -1;
}

void not_found(double u, int lo, int hi) {
  VX_DBG("[%s]  cannot find proper dist in calibration: %.2f (min=%d, max=%d)\n", "calculationCorrectDRNU2_opt",
         u, lo, hi);
}

// Pixel cases of one row.
constexpr uint8_t kKeep = 0, kRound = 1, kBelow = 2, kAbove = 3, kInside = 4;

// The pairs around each predicted step of pixels [x0, x1) of a row: the
// step found (or -1 - the prediction) and the pair's images. Integer images
// compare with u as with its floor: e <= u exactly when e <= floor(u).
// True if the prediction missed for any pixel.
[[gnu::always_inline]] inline bool lookup(const CurveParams &p, int32_t *__restrict step,
                                          const int32_t *__restrict whole, int32_t *__restrict m0s,
                                          int32_t *__restrict m1s, int x0, int x1, size_t j) {
  const size_t plane = p.plane;
  const int last_pair = p.steps - 2;
  int missed = 0;
  for (int x = x0; x < x1; ++x) {
    const size_t at = j + static_cast<size_t>(x);
    const int l = step[x];
    const int32_t fu = whole[x];
    const uint16_t *pair = p.images + static_cast<size_t>(l) * plane + at;
    const int e0 = pair[l >= 1 ? -static_cast<ptrdiff_t>(plane) : 0];
    const int e1 = pair[0];
    const int e2 = pair[plane];
    const int e3 = pair[l + 2 < kMaxDistances ? 2 * plane : plane];
    // Below the first image the search turns down, else up; images need
    // not rise, so neither test implies the other.
    const bool hit = (e1 <= fu) & (fu < e2);
    const bool down = (fu < e1) & (l >= 1) & (e0 <= fu);
    const bool up = (fu >= e1) & (fu >= e2) & (l + 1 <= last_pair) & (fu < e3);
    step[x] = hit ? l : down ? l - 1 : up ? l + 1 : -1 - l;
    m0s[x] = hit ? e1 : down ? e0 : e2;
    m1s[x] = hit ? e2 : down ? e1 : e3;
    missed |= static_cast<int>(!(hit | down | up));
  }
  return missed != 0;
}

#if defined(__x86_64__)
// Image k of the four around step l is image clamp(l + k - 1, 0, last) of
// the store: below step 0 the search reads step 0 again, and the step
// predicted is at most kMaxDistances - 2.
inline size_t image_offset(int i, size_t plane) {
  return static_cast<size_t>(std::clamp(i, 0, kMaxDistances - 1)) * plane;
}

// lookup with eight pixels per step. Neighbouring pixels mostly predict the
// same step or the next: then the five images around both are plain loads,
// chosen per lane; otherwise 32-bit gathers of the four images, each
// reading one value past the wanted one, so a row whose reads could reach
// the last value of the store takes the scalar loop.
__attribute__((target("avx2"))) inline bool lookup_gather(const CurveParams &p, int32_t *__restrict step,
                                                          const int32_t *__restrict whole,
                                                          int32_t *__restrict m0s, int32_t *__restrict m1s,
                                                          int n, size_t j) {
  const size_t plane = p.plane;
  int x = 0;
  __m256i missed = _mm256_setzero_si256();
  if ((kMaxDistances - 1) * plane + j + static_cast<size_t>(n) < p.stored) {
    const int *base = reinterpret_cast<const int *>(p.images);
    const __m256i vplane = _mm256_set1_epi32(static_cast<int>(plane));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i last_pair = _mm256_set1_epi32(p.steps - 2);
    // l + 2 < kMaxDistances, that is l <= kMaxDistances - 3: a third image
    // above the pair exists (past it the read would leave the store).
    const __m256i far = _mm256_set1_epi32(kMaxDistances - 3);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (; x + 8 <= n; x += 8) {
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(step + x));
      const __m256i fu = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(whole + x));
      __m256i least = _mm256_min_epi32(l, _mm256_permute2x128_si256(l, l, 1));
      least = _mm256_min_epi32(least, _mm256_shuffle_epi32(least, 0x4E));
      least = _mm256_min_epi32(least, _mm256_shuffle_epi32(least, 0xB1));
      __m256i e0, e1, e2, e3;
      if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(l, _mm256_add_epi32(least, one))) == 0) {
        const int b = _mm_cvtsi128_si32(_mm256_castsi256_si128(least));
        const uint16_t *col = p.images + j + static_cast<size_t>(x);
        __m256i q[5];
        for (int k = 0; k < 5; ++k)
          q[k] = _mm256_cvtepu16_epi32(
              _mm_loadu_si128(reinterpret_cast<const __m128i *>(col + image_offset(b + k - 1, plane))));
        const __m256i next = _mm256_cmpgt_epi32(l, least);
        e0 = _mm256_blendv_epi8(q[0], q[1], next);
        e1 = _mm256_blendv_epi8(q[1], q[2], next);
        e2 = _mm256_blendv_epi8(q[2], q[3], next);
        e3 = _mm256_blendv_epi8(q[3], q[4], next);
      } else {
        const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(j) + x), lanes);
        const __m256i i1 = _mm256_add_epi32(_mm256_mullo_epi32(l, vplane), at);
        const __m256i has_below = _mm256_cmpgt_epi32(l, zero);  // l >= 1
        const __m256i i0 = _mm256_sub_epi32(i1, _mm256_and_si256(has_below, vplane));
        const __m256i i2 = _mm256_add_epi32(i1, vplane);
        // l + 2 < kMaxDistances
        const __m256i i3 = _mm256_add_epi32(i2, _mm256_andnot_si256(_mm256_cmpgt_epi32(l, far), vplane));
        e0 = _mm256_and_si256(_mm256_i32gather_epi32(base, i0, 2), low16);
        e1 = _mm256_and_si256(_mm256_i32gather_epi32(base, i1, 2), low16);
        e2 = _mm256_and_si256(_mm256_i32gather_epi32(base, i2, 2), low16);
        e3 = _mm256_and_si256(_mm256_i32gather_epi32(base, i3, 2), low16);
      }
      const __m256i has_below = _mm256_cmpgt_epi32(l, zero);
      const __m256i u_below_e1 = _mm256_cmpgt_epi32(e1, fu);
      const __m256i u_below_e2 = _mm256_cmpgt_epi32(e2, fu);
      const __m256i u_below_e3 = _mm256_cmpgt_epi32(e3, fu);
      const __m256i e0_above_u = _mm256_cmpgt_epi32(e0, fu);
      const __m256i hit = _mm256_andnot_si256(u_below_e1, u_below_e2);
      const __m256i down = _mm256_andnot_si256(e0_above_u, _mm256_and_si256(u_below_e1, has_below));
      const __m256i room = _mm256_cmpgt_epi32(last_pair, l);  // l + 1 <= last_pair
      const __m256i up = _mm256_andnot_si256(_mm256_or_si256(u_below_e1, u_below_e2), _mm256_and_si256(room, u_below_e3));
      const __m256i found = _mm256_or_si256(hit, _mm256_or_si256(down, up));
      missed = _mm256_or_si256(missed, _mm256_andnot_si256(found, _mm256_set1_epi32(-1)));
      const __m256i miss = _mm256_sub_epi32(_mm256_set1_epi32(-1), l);
      __m256i s = _mm256_blendv_epi8(miss, _mm256_add_epi32(l, one), up);
      s = _mm256_blendv_epi8(s, _mm256_sub_epi32(l, one), down);
      s = _mm256_blendv_epi8(s, l, hit);
      __m256i m0 = _mm256_blendv_epi8(e2, e0, down);
      m0 = _mm256_blendv_epi8(m0, e1, hit);
      __m256i m1 = _mm256_blendv_epi8(e3, e1, down);
      m1 = _mm256_blendv_epi8(m1, e2, hit);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(step + x), s);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(m0s + x), m0);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(m1s + x), m1);
    }
  }
  const bool rest = lookup(p, step, whole, m0s, m1s, x, n, j);
  return rest || _mm256_movemask_epi8(missed) != 0;
}

// lookup_gather with sixteen pixels per step.
__attribute__((target(VX_TARGET_AVX512))) inline bool lookup_gather16(const CurveParams &p, int32_t *__restrict step,
                                                               const int32_t *__restrict whole,
                                                               int32_t *__restrict m0s, int32_t *__restrict m1s,
                                                               int n, size_t j) {
  const size_t plane = p.plane;
  int x = 0;
  __mmask16 missed = 0;
  if ((kMaxDistances - 1) * plane + j + static_cast<size_t>(n) < p.stored) {
    const void *base = p.images;
    const __m512i vplane = _mm512_set1_epi32(static_cast<int>(plane));
    const __m512i zero = _mm512_setzero_si512();
    const __mmask16 all = 0xFFFF;  // (the unmasked gather trips a false warning)
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    const __m512i last_pair = _mm512_set1_epi32(p.steps - 2);
    const __m512i far = _mm512_set1_epi32(kMaxDistances - 3);  // as in lookup_gather
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (; x + 16 <= n; x += 16) {
      const __m512i l = _mm512_loadu_si512(step + x);
      const __m512i fu = _mm512_loadu_si512(whole + x);
      // (The library's reduction and widening trip a false warning in GCC.)
      __m256i low = _mm256_min_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, l, 0), _mm512_maskz_extracti64x4_epi64(0xFF, l, 1));
      low = _mm256_min_epi32(low, _mm256_permute2x128_si256(low, low, 1));
      low = _mm256_min_epi32(low, _mm256_shuffle_epi32(low, 0x4E));
      low = _mm256_min_epi32(low, _mm256_shuffle_epi32(low, 0xB1));
      const int b = _mm_cvtsi128_si32(_mm256_castsi256_si128(low));
      const __m512i least = _mm512_set1_epi32(b);
      const __mmask16 has_below = _mm512_cmpgt_epi32_mask(l, zero);
      __m512i e0, e1, e2, e3;
      if (_mm512_cmpgt_epi32_mask(l, _mm512_add_epi32(least, one)) == 0) {
        const uint16_t *col = p.images + j + static_cast<size_t>(x);
        __m512i q[5];
        for (int k = 0; k < 5; ++k)
          q[k] = _mm512_maskz_cvtepu16_epi32(
              all, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + image_offset(b + k - 1, plane))));
        const __mmask16 next = _mm512_cmpgt_epi32_mask(l, least);
        e0 = _mm512_mask_mov_epi32(q[0], next, q[1]);
        e1 = _mm512_mask_mov_epi32(q[1], next, q[2]);
        e2 = _mm512_mask_mov_epi32(q[2], next, q[3]);
        e3 = _mm512_mask_mov_epi32(q[3], next, q[4]);
      } else {
        const __m512i at = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(j) + x), lanes);
        const __m512i i1 = _mm512_add_epi32(_mm512_mullo_epi32(l, vplane), at);
        const __m512i i0 = _mm512_mask_sub_epi32(i1, has_below, i1, vplane);
        const __m512i i2 = _mm512_add_epi32(i1, vplane);
        const __m512i i3 = _mm512_mask_add_epi32(i2, _mm512_cmple_epi32_mask(l, far), i2, vplane);
        e0 = _mm512_and_si512(_mm512_mask_i32gather_epi32(zero, all, i0, base, 2), low16);
        e1 = _mm512_and_si512(_mm512_mask_i32gather_epi32(zero, all, i1, base, 2), low16);
        e2 = _mm512_and_si512(_mm512_mask_i32gather_epi32(zero, all, i2, base, 2), low16);
        e3 = _mm512_and_si512(_mm512_mask_i32gather_epi32(zero, all, i3, base, 2), low16);
      }
      const __mmask16 u_below_e1 = _mm512_cmpgt_epi32_mask(e1, fu);
      const __mmask16 u_below_e2 = _mm512_cmpgt_epi32_mask(e2, fu);
      const __mmask16 u_below_e3 = _mm512_cmpgt_epi32_mask(e3, fu);
      const __mmask16 e0_above_u = _mm512_cmpgt_epi32_mask(e0, fu);
      const __mmask16 room = _mm512_cmpgt_epi32_mask(last_pair, l);
      const __mmask16 hit = _kandn_mask16(u_below_e1, u_below_e2);
      const __mmask16 down = _kandn_mask16(e0_above_u, _kand_mask16(u_below_e1, has_below));
      const __mmask16 up = _kandn_mask16(_kor_mask16(u_below_e1, u_below_e2), _kand_mask16(room, u_below_e3));
      missed = _kor_mask16(missed, _knot_mask16(_kor_mask16(hit, _kor_mask16(down, up))));
      __m512i s = _mm512_sub_epi32(_mm512_set1_epi32(-1), l);
      s = _mm512_mask_add_epi32(s, up, l, one);
      s = _mm512_mask_sub_epi32(s, down, l, one);
      s = _mm512_mask_mov_epi32(s, hit, l);
      __m512i m0 = _mm512_mask_mov_epi32(e2, down, e0);
      m0 = _mm512_mask_mov_epi32(m0, hit, e1);
      __m512i m1 = _mm512_mask_mov_epi32(e3, down, e1);
      m1 = _mm512_mask_mov_epi32(m1, hit, e2);
      _mm512_storeu_si512(step + x, s);
      _mm512_storeu_si512(m0s + x, m0);
      _mm512_storeu_si512(m1s + x, m1);
    }
  }
  const bool rest = lookup(p, step, whole, m0s, m1s, x, n, j);
  return rest || missed != 0;
}
#else
inline bool lookup_gather(const CurveParams &p, int32_t *step, const int32_t *whole, int32_t *m0s, int32_t *m1s,
                          int n, size_t j) {
  return lookup(p, step, whole, m0s, m1s, 0, n, j);
}
inline bool lookup_gather16(const CurveParams &p, int32_t *step, const int32_t *whole, int32_t *m0s,
                            int32_t *m1s, int n, size_t j) {
  return lookup(p, step, whole, m0s, m1s, 0, n, j);
}
#endif

// DRNU from distance images for one image row whose calibration pixels start
// at `j`, then the offset. Three passes: the prediction (divisions in
// vectors), the image look-ups (independent loads, the search only where the
// prediction misses), the interpolation (vectors again).
// Look-ups per row: 1 scalar, 8 or 16 pixels a step.
template <int Gather>
[[gnu::always_inline]] inline void curves_row(const CurveParams &p, uint16_t *__restrict row, int n, size_t j) {
  double u[kMaxColumns];
  int32_t step[kMaxColumns];
  int32_t whole[kMaxColumns];
  uint8_t kind[kMaxColumns];
  int32_t m0s[kMaxColumns], m1s[kMaxColumns];
  const uint16_t *__restrict lo_at = p.lo + j;
  const uint16_t *__restrict hi_at = p.hi + j;
  const double a = p.temperature ? p.dt * p.kt : 0.0;
  const double b = p.temperature ? p.dt_ib * p.kib : 0.0;
  const bool temperature = p.temperature;
  const double steps = p.steps;
  const double top = p.steps - 2;
  for (int x = 0; x < n; ++x) {
    const int v = row[x];
    const double uv = static_cast<double>(v);
    const double ux = temperature ? uv - a - b : uv;
    const int lo = lo_at[x], hi = hi_at[x];
    const int span = hi - lo > 0 ? hi - lo : 1;
    // In range the quotient lies in 0 .. steps; clamping before the
    // conversion is the same as after it.
    const double q = std::clamp(steps * (ux - lo) / span, 0.0, top);
    step[x] = static_cast<int32_t>(q);
    u[x] = ux;
    // Within int32: the temperature shift is checked below 1e9.
    whole[x] = static_cast<int32_t>(std::floor(ux));
    const uint8_t k = lo >= hi ? kRound : ux <= lo ? kBelow : ux >= hi ? kAbove : kInside;
    kind[x] = v >= kFirstCode ? kKeep : k;
  }
  // The search walks one way only, so a pair next to the predicted one is
  // the one it would find: three pairs are read and chosen without branches.
  bool missed;
  if constexpr (Gather == 16) {
    missed = lookup_gather16(p, step, whole, m0s, m1s, n, j);
  } else if constexpr (Gather == 8) {
    missed = lookup_gather(p, step, whole, m0s, m1s, n, j);
  } else {
    missed = lookup(p, step, whole, m0s, m1s, 0, n, j);
  }
  const size_t plane = p.plane;
  if (missed) {
    for (int x = 0; x < n; ++x) {
      if (step[x] >= 0 || kind[x] != kInside) continue;
      const size_t at = j + static_cast<size_t>(x);
      int found = search(p, u[x], -1 - step[x], at);
      if (found < 0) {
        not_found(u[x], lo_at[x], hi_at[x]);
        kind[x] = kRound;
        found = 0;
      }
      step[x] = found;
      m0s[x] = p.images[found * plane + at];
      m1s[x] = p.images[(found + 1) * plane + at];
    }
  }
  const double lsb = p.lsb;
  for (int x = 0; x < n; ++x) {
    const double m0 = m0s[x], m1 = m1s[x];
    const double gap = m1 > m0 ? m1 - m0 : 1.0;
    const double interpolated = lsb * step[x] + lsb * (u[x] - m0) / gap;
    const double value = kind[x] == kInside ? interpolated : u[x];
    // Half away from zero; value - trunc(value) is exact.
    const int32_t t = static_cast<int32_t>(value);
    const double f = value - static_cast<double>(t);
    const int32_t rounded = t + static_cast<int32_t>(f >= 0.5) - static_cast<int32_t>(f <= -0.5);
    int32_t m = rounded % kPhaseRange;
    m += (m >> 31) & kPhaseRange;
    int32_t o = m + p.offset;
    o -= -static_cast<int32_t>(o >= 2 * kPhaseRange) & (2 * kPhaseRange);
    o -= -static_cast<int32_t>(o >= kPhaseRange) & kPhaseRange;
    const int k = kind[x];
    const int32_t below = -static_cast<int32_t>(k == kBelow), above = -static_cast<int32_t>(k == kAbove);
    const int32_t keep = -static_cast<int32_t>(k == kKeep);
    const int32_t phase = ~(below | above | keep);
    const int32_t out = (below & kLowAmplitude) | (above & kAdcOverflow) | (keep & row[x]) | (phase & o);
    row[x] = static_cast<uint16_t>(out);
  }
}

void curves_baseline(const CurveParams &p, uint16_t *row, int n, size_t j) { curves_row<1>(p, row, n, j); }
__attribute__((target("avx2"))) void curves_avx2(const CurveParams &p, uint16_t *row, int n, size_t j) {
  curves_row<8>(p, row, n, j);
}
__attribute__((target(VX_TARGET_AVX512))) void curves_avx512(const CurveParams &p, uint16_t *row, int n, size_t j) {
  curves_row<16>(p, row, n, j);
}

// Mode 2 as correct_drnu_images does it with the source as destination,
// followed by add_offset; false where the reference takes a path not covered.
bool fast_curves(DepthState &s, std::span<uint16_t> image, int rows, int columns, uint32_t khz) {
  Calibration &c = s.cal;
  const ChipSettings cs = link(s).settings();
  if (cs.modulation_khz != khz) return false;
  const Ranges rg = ranges(s, khz);
  if (!(rg.step_lsb > 0.0) || !(rg.step_lsb * kMaxDistances < 1e9) || columns > kMaxColumns) return false;
  const int w = c.width;
  const int h = c.height;
  if (w <= 0 || h <= 0 || static_cast<long long>(w) * h > kArrayPixels) return false;
  const int set = cs.mod_freq_mode == 2 ? 1 : 0;
  if (c.bound_min[set].empty()) return false;
  const TempTerms t = frame_temp_terms(s);
  const int pi = upper_aligned_part(cs.part_type) ? 1 : 0;
  CurveParams p{};
  p.images = c.images[set].data();
  p.stored = c.images[set].size();
  p.lo = c.bound_min[set].data();
  p.hi = c.bound_max[set].data();
  p.plane = static_cast<size_t>(w) * h;
  p.steps = std::clamp(c.num_distances, 0, kMaxDistances);
  p.lsb = rg.step_lsb;
  p.temperature = t.on;
  p.dt = t.dt;
  p.dt_ib = t.dt_ib;
  p.kt = c.temp_coef[pi] * 30000.0 / rg.range_mm;
  p.kib = c.ib_temp_coef[pi] * 30000.0 / rg.range_mm;
  if (t.on) {
    const double shift = std::fabs(p.dt * p.kt) + std::fabs(p.dt_ib * p.kib);
    if (!(shift < 1e9)) return false;
  }
  p.offset = wrap_phase(frame_offset(s, khz));
  if (static_cast<size_t>(rows) * columns > image.size() || p.steps < 2) return false;
  const Isa i = isa(s);
  const auto correct = i == Isa::avx512 ? curves_avx512 : i == Isa::avx2 ? curves_avx2 : curves_baseline;
  for (int r = 0; r < rows; ++r) {
    // Pixels outside the calibrated area keep their value (and get the offset).
    const int cy = cs.roi_top_left_y - 6 + r;
    uint16_t *row = image.data() + static_cast<size_t>(r) * columns;
    int x0 = std::max(0, 4 - cs.roi_top_left_x);
    int x1 = std::min(columns, w + 4 - cs.roi_top_left_x);
    if (cy < 0 || cy >= h) x0 = x1 = 0;
    x0 = std::min(x0, columns);
    x1 = std::max(x1, x0);
    const auto outside = [&](int a, int b) {
      for (int x = a; x < b; ++x)
        if (row[x] < kFirstCode) row[x] = offset_phase(row[x], p.offset);
    };
    outside(0, x0);
    if (x1 > x0) correct(p, row + x0, x1 - x0, static_cast<size_t>(cy) * w + (cs.roi_top_left_x - 4 + x0));
    outside(x1, columns);
  }
  // Pixels past the corrected rows only get the offset.
  std::span<uint16_t> rest = image.subspan(static_cast<size_t>(rows) * columns);
  (i != Isa::baseline ? offset_avx2 : offset_baseline)(rest, p.offset);
  return true;
}

}  // namespace

bool reference_only(const DepthState &s) { return s.reference || reference_from_environment(); }

bool fast_variant(DepthState &s, Variant v, Kind kind, std::span<const uint16_t> samples, uint16_t **out,
                  int &count) {
  if (reference_only(s) || v != kDefPiDelay || s.switches.ambient_light) return false;
  const Geometry &g = s.geometry;
  const ChipSettings cs = link(s).settings();
  if (cs.add_arg_enabled) return false;
  const int pixels = static_cast<int>(samples.size() / 4);
  if (pixels == 0 || pixels != g.pixels() || (g.halves != 1 && g.halves != 2) || g.rows * g.halves > 255 ||
      g.columns > kMaxColumns ||
      pixels > kArrayPixels)
    return false;
  calculator_init(s, 2);
  const int n = kind == Kind::both ? 2 * pixels : pixels;
  std::span<uint16_t> result = sized(s.buffers.results[v], static_cast<size_t>(n));
  const CalcParams p{wide_table().data(), s.calc.pixel_mask, s.calc.upper_aligned, s.check.saturation_enabled,
                     s.check.adc_enabled, s.check.adc_min, s.check.adc_max, s.check.hysteresis_upper,
                     s.check.hysteresis_lower};
  uint8_t *hyst = s.check.hysteresis_state.data();
  uint16_t *first = result.data();
  const Isa i = isa(s);
  switch (kind) {
    case Kind::amplitude:
      pick_calc<Kind::amplitude>(i, p)(p, samples.data(), pixels, g.columns, g.rows, g.halves, hyst, first, first);
      break;
    case Kind::distance:
      pick_calc<Kind::distance>(i, p)(p, samples.data(), pixels, g.columns, g.rows, g.halves, hyst, first, first);
      break;
    case Kind::both:
      pick_calc<Kind::both>(i, p)(p, samples.data(), pixels, g.columns, g.rows, g.halves, hyst, first,
                              first + pixels);
      break;
  }
  // The calculator is left as the reference leaves it: holding the last pixel.
  const int last = pixels - 1;
  calculator_set_args_4dcs(s, samples[last], samples[pixels + last], samples[2 * pixels + last],
                           samples[3 * pixels + last], last, last);
  *out = result.data();
  count = n;
  return true;
}

bool fast_corrections(DepthState &s, std::span<uint16_t> image, int rows, int columns, uint32_t khz) {
  if (reference_only(s)) return false;
  const int mode = effective_drnu_mode(s, khz);
  if (mode == 2) return fast_curves(s, image, rows, columns, khz);
  if (mode != 0 || s.cal.temperature_enabled != 0) return false;
  (isa(s) != Isa::baseline ? offset_avx2 : offset_baseline)(image, wrap_phase(frame_offset(s, khz)));
  return true;
}

}  // namespace vx::depth
