// Process-wide logger: console (standard output) and one append-only file,
// each with its own threshold.
#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"

namespace {

constexpr unsigned kThresholds = 3;

struct Logger {
  // Thresholds are read on every message from any thread; atomics keep that
  // race-free without taking the lock for messages nobody will see.
  std::atomic<unsigned> threshold[kThresholds] = {3, 1, 5};
  std::mutex mutex;          // guards file, file_path and every write
  std::FILE *file = nullptr;  // guarded by mutex
  std::string file_path;      // guarded by mutex
};

Logger &logger() {
  static Logger instance;
  return instance;
}

// Formats into a string, growing past the stack buffer when needed.
std::string vformat(const char *fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void emit(unsigned level, const std::string &prefix, const std::string &text) {
  Logger &lg = logger();
  const bool to_console = level >= lg.threshold[VEXIL_LOG_CONSOLE].load(std::memory_order_relaxed);
  const bool to_file = level >= lg.threshold[VEXIL_LOG_FILE].load(std::memory_order_relaxed);
  if (!to_console && !to_file) return;
  std::lock_guard<std::mutex> lock(lg.mutex);
  if (to_console) {
    std::fwrite(prefix.data(), 1, prefix.size(), stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  if (to_file && lg.file != nullptr) {
    std::fwrite(prefix.data(), 1, prefix.size(), lg.file);
    std::fwrite(text.data(), 1, text.size(), lg.file);
    std::fflush(lg.file);
  }
}

}  // namespace

namespace vx::log {

const char *tag(unsigned level) {
  static const char *const tags[] = {"TRC", "DBG", "INF", "WRN", "ERR"};
  return level < 5 ? tags[level] : "";
}

bool enabled(unsigned level) {
  Logger &lg = logger();
  return level >= lg.threshold[VEXIL_LOG_CONSOLE].load(std::memory_order_relaxed) ||
         level >= lg.threshold[VEXIL_LOG_FILE].load(std::memory_order_relaxed);
}

}  // namespace vx::log

// The logger's exported functions keep their own catch instead of the guard:
// the guard reports through the logger, which cannot report its own failure.
extern "C" {

VEXIL_API void vx_log(unsigned level, const char *tag, const char *fmt, ...) {
  if (fmt == nullptr || !vx::log::enabled(level)) return;
  try {
    const vx::platform::LocalTime t = vx::platform::local_time_now();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u.%03u[%u]", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond, vx::platform::thread_id());
    std::string prefix = stamp;
    prefix += '[';
    prefix += tag != nullptr ? tag : "";
    prefix += "] ";
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    emit(level, prefix, text);
  } catch (...) {
    // Logging must never take the caller down.
  }
}

VEXIL_API void vx_log_raw(unsigned level, const char *fmt, ...) {
  if (fmt == nullptr || !vx::log::enabled(level)) return;
  try {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    emit(level, std::string(), text);
  } catch (...) {
  }
}

VEXIL_API uint8_t vx_log_enable(unsigned index, unsigned level, const char *path) {
  if (index >= kThresholds) return 0;
  Logger &lg = logger();
  lg.threshold[index].store(level, std::memory_order_relaxed);
  if (index != VEXIL_LOG_FILE) return 1;
  try {
    std::lock_guard<std::mutex> lock(lg.mutex);
    if (path == nullptr) {
      if (lg.file != nullptr) return 1;
      path = "vx.log";
    } else if (lg.file != nullptr && lg.file_path == path) {
      return 1;
    }
    if (lg.file != nullptr) {
      std::fclose(lg.file);
      lg.file = nullptr;
    }
    lg.file_path = path;
    lg.file = vx::platform::open_file(path, "ab");
    if (lg.file == nullptr) {
      std::fprintf(stderr, "cannot open file %s for write\n", path);
      return 0;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

VEXIL_API int vx_log_disable(void) {
  Logger &lg = logger();
  for (auto &t : lg.threshold) t.store(VEXIL_LOG_OFF, std::memory_order_relaxed);
  try {
    std::lock_guard<std::mutex> lock(lg.mutex);
    if (lg.file == nullptr) return 0;
    const int rc = std::fclose(lg.file);
    lg.file = nullptr;
    return rc;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
