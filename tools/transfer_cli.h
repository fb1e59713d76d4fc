// What the firmware and data commands share: the camera to work on, their
// number options and the progress bar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli.h"
#include "vexil.h"

namespace vexil_cli {

inline constexpr uint32_t kMaxCameras = 16;

// Takes --dev N (default 0): which camera of the list to work on.
std::optional<uint32_t> take_camera_index(Args &args);

// Opens camera `index` of the list into `record`; prints why when it cannot.
vexil_dev_t *open_camera(uint32_t index, vexil_dev_t &record);

// Takes --name as a number from 0 to `max` (decimal or 0x hex). Nullopt and
// a message when it is missing (and `required`) or bad; `fallback` when
// it is absent and not required.
std::optional<uint32_t> take_number(Args &args, const std::string &name, uint32_t max, bool required,
                                    uint32_t fallback = 0);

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
