// Float-to-integer conversion that truncates toward zero like a C cast, but
// saturates instead of being undefined for NaN and out-of-range values (the
// values come from caller images and may hold anything).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vx::core {

template <typename Int>
Int trunc_to(double v) {
  using limits = std::numeric_limits<Int>;
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(limits::min())) return limits::min();
  if (v >= static_cast<double>(limits::max())) return limits::max();
  return static_cast<Int>(v);
}

}  // namespace vx::core
