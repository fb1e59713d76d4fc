/*
 * Prints the health record of a running capture at most once a second. The capture loop calls
 * tick, which fetches the record, has format make the text and writes it, in place on a terminal
 * or as a line of its own elsewhere. finish ends a line written in place and also runs from the
 * destructor.
 */
#include "health_line.h"

#include <unistd.h>

namespace vexil_cli {

namespace {

constexpr auto kPeriod = std::chrono::seconds(1);

// Microseconds to milliseconds with one decimal: 12345 gives "12.3". A negative time stands for no
// measurement and shows as a dash.
std::string latency_text(int64_t us) {
  if (us < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
  return text;
}

}  // namespace

// The first line comes after a second, when it has a second to tell of.
HealthLine::HealthLine(std::FILE *out)
    : out_(out), terminal_(isatty(fileno(out)) != 0), next_(std::chrono::steady_clock::now() + kPeriod) {}

std::string HealthLine::format(const vexil_cap_health_t &h) {
  char text[320];
  const std::string age = h.newest_frame_age_us < 0 ? "-" : latency_text(h.newest_frame_age_us);
  std::snprintf(text, sizeof text,
                "%.0f frames/s %.2f MB/s | delivered %llu dropped %u lost %u broken %u (checksum %u, gap %u, "
                "length %u) | usb timeouts %u stalls %u errors %u | newest %s ms, latency %s/%s ms | connection %u",
                h.frame_rate, h.bytes_per_second / 1e6, static_cast<unsigned long long>(h.frames_delivered),
                h.frames_dropped, h.frames_lost, h.frames_broken, h.broken_checksum, h.broken_gap, h.broken_length,
                h.usb_timeouts, h.usb_stalls, h.usb_errors, age.c_str(), latency_text(h.latency_median_us).c_str(),
                latency_text(h.latency_worst_us).c_str(), h.connection);
  return text;
}

void HealthLine::tick(vexil_dev_t &dev) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  // Counted from now and not from the missed time, so a long pause gives one line instead of a
  // burst. It is set before the query, so a failed query also waits a second.
  next_ = now + kPeriod;
  vexil_cap_health_t h{};
  h.size = sizeof h;
  if (!vexil_cap_get_health(&dev, &h)) return;
  const std::string line = format(h);
  if (terminal_) {
    // Blanks wipe what a longer line before left behind.
    const std::size_t pad = last_width_ > line.size() ? last_width_ - line.size() : 0;
    // A line of 90 characters after one of 97 gets 7 blanks. last_width_ then stores 90, without
    // the padding.
    std::fprintf(out_, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
    last_width_ = line.size();
    open_line_ = true;
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

// Safe to repeat: the flag makes the destructor's call do nothing after an explicit one.
void HealthLine::finish() {
  if (!open_line_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  open_line_ = false;
}

}  // namespace vexil_cli
