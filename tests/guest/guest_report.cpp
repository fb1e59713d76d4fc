/*
 * Prints test results as one line each, led by a keyword such as PASS or SKIP. check() and skip()
 * also keep counts, which finish() prints and turns into the exit status, so it belongs after the
 * last check. Output is flushed after every line, so results already printed survive a later
 * crash.
 */
#include "guest_report.h"

#include <cstdio>
#include <vector>

namespace vexil::guest {
namespace {

std::string vformat(const char* fmt, std::va_list ap) {
  // Measuring uses up an argument list, so it runs on a copy and ap stays fresh for the real
  // formatting.
  std::va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One extra byte for the terminator vsnprintf writes.
  std::vector<char> buf(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), fmt, ap);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::string format(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

bool Report::check(bool ok, const std::string& name, const std::string& detail) {
  ++(ok ? passed_ : failed_);
  std::printf("%s %s: %s%s%s\n", ok ? "PASS" : "FAIL", suite_.c_str(), name.c_str(),
              detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  return ok;
}

void Report::skip(const std::string& name, const std::string& why) {
  ++skipped_;
  std::printf("SKIP %s: %s: skipped: %s\n", suite_.c_str(), name.c_str(), why.c_str());
  std::fflush(stdout);
}

void Report::figure(const std::string& name, const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  const std::string value = vformat(fmt, ap);
  va_end(ap);
  std::printf("FIGURE %s: %s: %s\n", suite_.c_str(), name.c_str(), value.c_str());
  std::fflush(stdout);
}

void Report::note(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  std::printf("NOTE %s: %s\n", suite_.c_str(), text.c_str());
  std::fflush(stdout);
}

int Report::finish() {
  std::printf("%s: %d passed, %d failed, %d skipped\n", suite_.c_str(), passed_, failed_, skipped_);
  std::fflush(stdout);
  // Skipped checks don't make the run fail.
  return failed_ == 0 ? 0 : 1;
}

}  // namespace vexil::guest
