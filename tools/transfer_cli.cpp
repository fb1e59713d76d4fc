/*
 * Draws a transfer's progress on standard output, through a callback registered with the library
 * while the object lives.
 */
#include "transfer_cli.h"

#include <unistd.h>

#include <cstdio>

namespace vexil_cli {
namespace {

constexpr int kBarWidth = 40;

}  // namespace

ProgressBar::ProgressBar(const char *what) : what_(what) {
  if (isatty(STDOUT_FILENO)) vexil_transfer_set_progress(&ProgressBar::on_progress, this);
}

ProgressBar::~ProgressBar() {
  // Unregistered first, since the library holds a pointer to this object.
  vexil_transfer_set_progress(nullptr, nullptr);
  if (shown_ && !finished_) std::printf("\n");
}

void ProgressBar::on_progress(uint32_t done, uint32_t total, void *ctx) {
  auto *bar = static_cast<ProgressBar *>(ctx);
  const double part = total > 0 ? static_cast<double>(done) / total : 1.0;
  const int filled = static_cast<int>(part * kBarWidth);
  // The precision cuts the marks and the width pads them: 300 of 1200 bytes shows 10 marks, 30
  // blanks and 25%.
  std::printf("\r%s [%-*.*s] %3d%% %u/%u bytes", bar->what_, kBarWidth, filled,
              "########################################", static_cast<int>(part * 100), done, total);
  bar->shown_ = true;
  if (done >= total) {
    std::printf("\n");
    bar->finished_ = true;
  }
  std::fflush(stdout);
}

}  // namespace vexil_cli
