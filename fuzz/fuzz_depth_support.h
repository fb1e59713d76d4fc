// What the depth fuzz targets share: an invariant check that stops the run,
// and a chip link with fixed settings and temperatures and no camera behind it.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "depth/depth.h"

namespace vx::depth::fuzz {

inline void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

class FuzzLink final : public ChipLink {
 public:
  ChipSettings cs;
  int chip_temp = 0;
  FrameTemperatures frame_temps{};
  ChipSettings settings() const override { return cs; }
  int chip_temperature() override { return chip_temp; }
  FrameTemperatures frame_temperatures() const override { return frame_temps; }
  void write_register(uint8_t, uint8_t) override {}
  bool capture_frame(std::span<uint16_t>, vexil_frame_info_t &) override { return false; }
  void console(std::string_view) override {}
};

}  // namespace vx::depth::fuzz
