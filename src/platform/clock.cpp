/*
 * Reads the system clock and breaks it into local calendar fields, with the thread number and
 * sleep beside it. vx_gettimeofday takes that same calendar reading and runs it back through
 * mktime, so its seconds pass through the local time zone twice.
 */
#include "platform/clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace vx::platform {

LocalTime local_time_now() {
  using namespace std::chrono;
  // Read once, so that seconds and milliseconds come from the same instant.
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalTime{static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_mday),        static_cast<unsigned>(tm.tm_hour),
                   static_cast<unsigned>(tm.tm_min),         static_cast<unsigned>(tm.tm_sec),
                   static_cast<unsigned>(ms < 0 ? ms + 1000 : ms)};
}

uint32_t thread_id() {
  // The system call runs once per thread; later calls return the stored number.
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vx::platform

int vx_gettimeofday(vx_timeval *tv, void * /*zone*/) {
  if (tv == nullptr) return 0;
  const vx::platform::LocalTime lt = vx::platform::local_time_now();
  std::tm tm{};
  tm.tm_year = static_cast<int>(lt.year) - 1900;
  tm.tm_mon = static_cast<int>(lt.month) - 1;
  tm.tm_mday = static_cast<int>(lt.day);
  tm.tm_hour = static_cast<int>(lt.hour);
  tm.tm_min = static_cast<int>(lt.minute);
  tm.tm_sec = static_cast<int>(lt.second);
  tm.tm_isdst = -1;  // let the system decide daylight saving
  tv->tv_sec = static_cast<int32_t>(std::mktime(&tm));
  // Millisecond 250 becomes 250000 microseconds.
  tv->tv_usec = static_cast<int32_t>(lt.millisecond * 1000);
  return 0;
}
