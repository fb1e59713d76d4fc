// The chip as the depth computation sees it: settings, temperatures,
// register writes and the console of this camera.
#include <string>

#include "chip/chip.h"

namespace vx::chip {

vx::depth::ChipSettings Chip::settings() const {
  vx::depth::ChipSettings s;
  s.part_type = config.partType;
  s.flim = config.isFLIM != 0;
  s.current_mode = config.currentMode;
  s.modulation_khz = static_cast<uint32_t>(config.modulationFrequency);
  s.mod_freq_mode = config.currentFreq;
  s.add_arg_enabled = config.addArgEnabled != 0;
  s.add_arg_threshold = config.dcsAddThreshold;
  s.print_level = config.gPrint;
  s.roi_top_left_x = config.topLeftX;
  s.roi_top_left_y = config.topLeftY;
  return s;
}

vx::depth::FrameTemperatures Chip::frame_temperatures() const {
  return {temps.headerChip.load(), temps.headerIb.load()};
}

// The chip layer takes no frames of its own: the capture belongs to the
// application (and the driver), so a pipeline that would need one fails.
bool Chip::capture_frame(std::span<uint16_t>, vexil_frame_info_t &) { return false; }

void Chip::console(std::string_view text) { emit(std::string(text).c_str()); }

}  // namespace vx::chip
