// The chip as the depth computation sees it: settings, temperatures,
// register writes and the console of this camera.
#include <atomic>
#include <string>

#include "chip/capture_hook.h"
#include "chip/chip.h"
#include "depth/depth.h"

namespace vx::chip {
namespace {
constinit std::atomic<CaptureOne> capture_hook{nullptr};
}  // namespace

void install_capture(CaptureOne hook) { capture_hook.store(hook); }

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
  s.roi_bottom_right_x = config.bottomRightX;
  s.roi_bottom_right_y = config.bottomRightY;
  s.wafer_id = config.waferID;
  s.chip_id = config.chipID;
  return s;
}

vx::depth::FrameTemperatures Chip::frame_temperatures() const {
  return {temps.headerChip.load(), temps.headerIb.load()};
}

bool Chip::capture_frame(std::span<uint16_t> samples, vexil_frame_info_t &info) {
  const CaptureOne hook = capture_hook.load();
  return hook != nullptr && dev_ != nullptr && hook(dev_, samples, info);
}

void Chip::console(std::string_view text) { emit(std::string(text).c_str()); }

// Zero until the first pixel-based readout, as the layer's own accessor
// hands it out.
std::span<const uint16_t> Chip::grayscale_image() { return temps.grayscale; }

// The DCS count goes with the mode: one gray image, two FLIM gates, or the
// time-of-flight count last programmed into the sequencer.
bool Chip::load_mode(int mode) {
  if (mode < 0 || mode > 2) return false;
  if (mode == 2) {
    vx::depth::pru_set_dcs(depth, 2);
    configLoad(2);
  } else {
    load_mode(mode, config.nDCSTOF);
  }
  return config.currentMode == mode;
}

int Chip::flim_repetitions() { return timing.flimRepetitions; }
int Chip::flim_flash_width() { return timing.flimFlashWidth; }

// Width first: a width of 0 that the chip cannot skip is refused before
// the repetitions change, and the stored width then stays what the chip holds.
bool Chip::set_flim_flash(int repetitions, int width) {
  if (repetitions < 0 || repetitions > 0xFFFF || width < 0 || width > 0xFFFF) return false;
  const uint16_t previous = timing.flimFlashWidth;
  if (flimSetDelay(1, static_cast<unsigned>(width)) < 0) {
    timing.flimFlashWidth = previous;
    return false;
  }
  flimSetRepetitions(static_cast<unsigned>(repetitions));
  return true;
}

}  // namespace vx::chip
