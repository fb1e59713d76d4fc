// The current depth state and the link used when no chip layer is bound.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "depth/depth_state.h"

namespace vx::depth {
namespace {

// No camera: the built-in chip defaults, no temperatures, no frames.
class DefaultLink final : public ChipLink {
 public:
  ChipSettings settings() const override { return {}; }
  int chip_temperature() override { return 0; }
  FrameTemperatures frame_temperatures() const override { return {}; }
  void write_register(uint8_t, uint8_t) override {}
  // Returning false makes pru_get_image deliver a frame of zeros, so the depth code also runs
  // without a camera.
  bool capture_frame(std::span<uint16_t>, vexil_frame_info_t &) override { return false; }
  void console(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

DefaultLink &default_link() {
  static DefaultLink l;
  return l;
}

// Built on first use, so it is ready even for calls made during static initialisation.
DepthState &default_state() {
  static DepthState s;
  return s;
}

std::atomic<DepthState *> g_current{nullptr};

}  // namespace

ChipLink &link(DepthState &s) { return s.chip != nullptr ? *s.chip : default_link(); }

void console_printf(DepthState &s, const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // vsnprintf returns the full length even when it cut the text: 300 characters give n = 300, but
  // only 255 are in the buffer.
  if (n > 0) link(s).console(std::string_view(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1)));
}

DepthState &current() {
  DepthState *s = g_current.load(std::memory_order_acquire);
  return s != nullptr ? *s : default_state();
}

// The chip is set before the release store, so a thread that loads the state in current() also
// sees its link. A null state brings back the default one.
void bind(DepthState *state, ChipLink *chip) {
  if (state != nullptr) state->chip = chip;
  g_current.store(state, std::memory_order_release);
}

DepthState *bound_state() { return g_current.load(std::memory_order_acquire); }

}  // namespace vx::depth
