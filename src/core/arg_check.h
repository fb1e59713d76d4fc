// Range checks of the exported calls' arguments: a count below zero or a
// value wider than the field it goes into is refused with one error line,
// never cut to fit or read as unsigned.
#pragma once

#include "core/log.h"

namespace vx::core {

// True when `lo` <= `value` <= `hi`; otherwise logs
// "[fn] name out of range: value (lo to hi)" and returns false.
inline bool in_range(const char *fn, const char *name, long long value, long long lo, long long hi) {
  if (value >= lo && value <= hi) return true;
  VX_ERR("[%s] %s out of range: %lld (%lld to %lld)\n", fn, name, value, lo, hi);
  return false;
}

// A buffer the call must read or write: present whenever it holds anything.
inline bool has_buffer(const char *fn, const char *name, const void *buf, long long bytes) {
  if (buf != nullptr || bytes <= 0) return true;
  VX_ERR("[%s] %s is NULL\n", fn, name);
  return false;
}

}  // namespace vx::core
