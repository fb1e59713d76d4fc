// What the depth fuzz targets share: an invariant check that stops the run,
// and a chip link with fixed settings and temperatures and no camera behind it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "depth/depth.h"
#include "vexil.h"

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

// A scratch folder made the data folder for the whole run, removed at exit.
inline const std::string &data_folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/vexil-fuzz-XXXXXX";
    const char *made = ::mkdtemp(tmpl);
    check(made != nullptr, "scratch folder");
    std::string f = std::string(made) + "/";
    check(vexil_path_cfg(f.c_str()) == 0, "data path");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(vexil_path_get(), ec);
    });
    return f;
  }();
  return folder;
}

// Writes `bytes` as `name` in the data folder.
inline void put_file(const std::string &name, std::string_view bytes) {
  std::ofstream out(data_folder() + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good(), "file written");
}

// A depth state of wafer 7, chip 42 at `khz`, logging nothing, whose files
// go to the data folder.
struct CalibFixture {
  DepthState s;
  FuzzLink link;
  explicit CalibFixture(uint32_t khz) {
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    data_folder();
    s.chip = &link;
    link.cs.wafer_id = 7;
    link.cs.chip_id = 42;
    link.cs.modulation_khz = khz;
  }
};

}  // namespace vx::depth::fuzz
