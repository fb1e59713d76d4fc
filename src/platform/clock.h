// Wall-clock and thread facts the library stamps its work with.
#pragma once

#include <cstdint>

namespace vx::platform {

struct LocalTime {
  unsigned year;    // e.g. 2026
  unsigned month;   // 1-12
  unsigned day;     // 1-31
  unsigned hour;
  unsigned minute;
  unsigned second;
  unsigned millisecond;
};

// Local calendar time, millisecond resolution.
LocalTime local_time_now();

// A small, stable number for the calling thread (the kernel thread id).
uint32_t thread_id();

void sleep_ms(unsigned ms);

}  // namespace vx::platform

// Seconds since the epoch (32-bit, as the parser statistics store them) and
// microseconds, resolution one millisecond. Deliberately not named
// gettimeofday: exporting that name would replace the C library's for the
// whole application.
struct vx_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};
int vx_gettimeofday(vx_timeval *tv, void *zone);
