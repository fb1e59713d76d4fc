// The progress line of a running capture: the library's health record of
// the device, printed at most once per second. On a terminal the line is
// rewritten in place; otherwise each one is a line of its own, so a log or a
// pipe keeps them all.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "vexil.h"

namespace vexil_cli {

class HealthLine {
 public:
  // `out` is where the lines go (the tools use standard error, so that
  // standard output holds only their report).
  explicit HealthLine(std::FILE *out);
  ~HealthLine() { finish(); }
  HealthLine(const HealthLine &) = delete;
  HealthLine &operator=(const HealthLine &) = delete;

  // Prints the line of `dev` when a second has passed since the last one.
  // Call it as often as convenient, from the capture loop.
  void tick(vexil_dev_t &dev);
  // Ends a line printed in place, so that what follows starts on its own.
  void finish();

  // The text of one record, without line end.
  static std::string format(const vexil_cap_health_t &h);

 private:
  std::FILE *out_;
  bool terminal_;
  bool open_line_ = false;  // a line printed in place waits for its end
  std::size_t last_width_ = 0;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace vexil_cli
