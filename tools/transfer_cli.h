// What the firmware and data commands share: the progress bar.
#pragma once

#include <cstdint>

#include "vexil.h"

namespace vexil_cli {

// Shows a progress bar while it lives, when standard output is a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(const char *what);
  ~ProgressBar();
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;

 private:
  static void on_progress(uint32_t done, uint32_t total, void *ctx);
  const char *what_;
  bool shown_ = false;
  bool finished_ = false;
};

}  // namespace vexil_cli
