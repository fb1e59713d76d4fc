#include "transfer_cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vexil_cli {
namespace {

constexpr int kBarWidth = 40;

bool parse_number(const std::string &text, uint32_t max, uint32_t &out) {
  if (text.empty() || text[0] == '-') return false;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || v > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::optional<uint32_t> take_camera_index(Args &args) {
  return take_number(args, "--dev", kMaxCameras - 1, false, 0);
}

vexil_dev_t *open_camera(uint32_t index, vexil_dev_t &record) {
  vexil_dev_t found[kMaxCameras];
  const int n = vexil_dev_list(found, static_cast<int>(kMaxCameras));
  if (n == 0) {
    std::fprintf(stderr, "no camera found\n");
    return nullptr;
  }
  if (static_cast<int>(index) >= n) {
    std::fprintf(stderr, "there is no camera %u (%d found)\n", index, n);
    return nullptr;
  }
  record = found[index];
  if (vexil_dev_open(&record) == nullptr) {
    std::fprintf(stderr, "cannot open camera %u\n", index);
    return nullptr;
  }
  return &record;
}

std::optional<uint32_t> take_number(Args &args, const std::string &name, uint32_t max, bool required,
                                    uint32_t fallback) {
  std::string text;
  if (!take_option(args, name, text)) {
    if (!required) return fallback;
    std::fprintf(stderr, "%s is missing\n", name.c_str());
    return std::nullopt;
  }
  uint32_t v = 0;
  if (!parse_number(text, max, v)) {
    std::fprintf(stderr, "%s must be a number from 0 to %u\n", name.c_str(), max);
    return std::nullopt;
  }
  return v;
}

ProgressBar::ProgressBar(const char *what) : what_(what) {
  if (isatty(STDOUT_FILENO)) vexil_transfer_set_progress(&ProgressBar::on_progress, this);
}

ProgressBar::~ProgressBar() {
  vexil_transfer_set_progress(nullptr, nullptr);
  if (shown_ && !finished_) std::printf("\n");
}

void ProgressBar::on_progress(uint32_t done, uint32_t total, void *ctx) {
  auto *bar = static_cast<ProgressBar *>(ctx);
  const double part = total > 0 ? static_cast<double>(done) / total : 1.0;
  const int filled = static_cast<int>(part * kBarWidth);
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
