// Fast paths of the depth pipeline for the configuration the driver runs by
// default: four DCS in the default readout with sine modulation, then DRNU
// from distance images (or none), temperature terms and the offset. Each one
// produces exactly the bytes and state of the scalar code it replaces, and
// declines (returns false) for any state it does not cover.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "depth/depth.h"

namespace vx::depth {

// With both differences below 2^14 (sums of squares below 2^29) the root
// and the table index come from single precision, corrected in integers to
// exactly what the double code gives: trunc(sqrt(sq) / 2) is floor(isqrt(sq)
// / 2), as a root that is not an integer lies more than 1e-5 from one; and
// the double quotient of operands below 2^31 truncates to the floor.
inline constexpr int kNarrowLimit = 1 << 14;

// floor(sqrt(sq)) / 2 for 0 <= sq <= 2 (kNarrowLimit - 1)^2. The float root
// is never below the integer root there, and at most one above it (checked
// over the whole range by the tests).
[[gnu::always_inline]] inline int half_root(int32_t sq) {
  const int32_t r = static_cast<int32_t>(std::sqrt(static_cast<float>(sq)));
  return (r - static_cast<int32_t>(r * r > sq)) >> 1;
}

// floor(fn * 4096 / fd) for 0 <= fn < 2^15, 0 < fd < 2^16: fn * 4096 is
// exact in float, so the correctly rounded quotient is never below the
// floor, and at most one above it.
[[gnu::always_inline]] inline int32_t table_quotient(int32_t fn, int32_t fd) {
  const int32_t n = fn * 4096;
  const int32_t q = static_cast<int32_t>(static_cast<float>(n) / static_cast<float>(fd));
  return q - static_cast<int32_t>(n - q * fd < 0);
}

// True while `s` must run the scalar code only: VEXIL_DEPTH_REFERENCE=1 in
// the environment (read once per process) or the state's own switch.
bool reference_only(const DepthState &s);

// run_variant for the four-DCS default-readout sine variant.
bool fast_variant(DepthState &s, Variant v, Kind kind, std::span<const uint16_t> samples, uint16_t **out,
                  int &count);

// The corrections after the calculation: DRNU mode 2 or the temperature
// compensation alone, then the offset, on `image` in place.
bool fast_corrections(DepthState &s, std::span<uint16_t> image, int rows, int columns, uint32_t khz);

}  // namespace vx::depth
