// What the depth computation needs from the chip layer: a snapshot of the
// chip configuration, temperatures, register writes, one-frame capture and the
// chip layer's console. The chip layer implements it per camera; the depth
// code never reaches the chip layer any other way.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vexil.h"

namespace vx::depth {

// The chip configuration as the depth computation reads it. Pipelines take
// one snapshot per frame.
struct ChipSettings {
  int part_type = 2;                  // 4 and 5: 160 x 60 sensors, 12-bit value in the upper bits
  bool flim = false;                  // FLIM part: two DCS per frame
  int current_mode = 1;               // 0 grayscale, 1 time of flight, 2 FLIM
  uint32_t modulation_khz = 12000;    // current modulation frequency
  int mod_freq_mode = 0;              // 2 selects the second calibration set
  bool add_arg_enabled = false;       // DCS-sum plausibility filter
  int add_arg_threshold = 0;
  int print_level = 0;                // chip layer console verbosity
  int roi_top_left_x = 4;             // readout window corner on the sensor array
  int roi_top_left_y = 6;
  int roi_bottom_right_x = 323;
  int roi_bottom_right_y = 125;
  int wafer_id = 0;                   // names the per-chip table files
  int chip_id = 0;
};

struct FrameTemperatures {
  int chip = 0;          // signed, as carried by the frame header
  int illumination = 0;
};

class ChipLink {
 public:
  virtual ~ChipLink() = default;

  virtual ChipSettings settings() const = 0;
  // Current chip temperature; may read the camera.
  virtual int chip_temperature() = 0;
  // Temperatures carried by the header of the frame being decoded.
  virtual FrameTemperatures frame_temperatures() const = 0;
  virtual void write_register(uint8_t address, uint8_t value) = 0;
  // Captures exactly one raw frame into `samples` (starting and stopping
  // capture as needed). False when no frame arrived; `info` describes it.
  virtual bool capture_frame(std::span<uint16_t> samples, vexil_frame_info_t &info) = 0;
  // The chip layer's console (standard output unless redirected).
  virtual void console(std::string_view text) = 0;

  // The gray image of the chip's last pixel-based readout (raw readout
  // order, up to the full array); empty when there is none.
  virtual std::span<const uint16_t> grayscale_image() { return {}; }
  // Switches the chip to `mode` (0 grayscale, 1 time of flight, 2 FLIM) as
  // the chip configuration's mode loading does. False when refused.
  virtual bool load_mode(int mode) { return mode == settings().current_mode; }
  // FLIM illumination: repetitions and flash width; the setter is false when
  // refused.
  virtual int flim_repetitions() { return 0; }
  virtual int flim_flash_width() { return 0; }
  virtual bool set_flim_flash(int repetitions, int width) { return repetitions == 0 && width == 0; }
};

}  // namespace vx::depth
