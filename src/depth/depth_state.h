// Everything the depth computation keeps between calls, for one camera: the
// frame geometry, the pending image, the iterators, the calculator and its
// checkers, the pipeline switches and buffers, and the DRNU / temperature /
// offset calibration. One DepthState per camera; two cameras never share one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <chip/calibration.h>
#include <chip/pru.h>
#include "depth/chip_link.h"

namespace vx::depth {

inline constexpr int kMaxColumns = 328;
inline constexpr int kMaxRows = 252;
inline constexpr int kArrayPixels = kMaxColumns * kMaxRows;  // 82656
inline constexpr int kMaxSamples = 4 * kArrayPixels;         // what the pipeline buffers hold
inline constexpr int kCaptureSamples = 16 * kArrayPixels;
inline constexpr int kMaxDistances = 30;

// Invalid-pixel codes; any value from kFirstCode up is a code and passes
// every later stage unchanged.
inline constexpr uint16_t kLowAmplitude = 65300;
inline constexpr uint16_t kSaturated = 65400;
inline constexpr uint16_t kAdcOverflow = 65500;
inline constexpr int kFirstCode = 65300;
inline constexpr int kPhaseRange = 30000;

struct Geometry {
  int halves = 2;
  int base_columns = 320;
  int columns = 320;
  int base_rows = 120;  // per half
  int rows = 120;       // per half
  int column_reduction = 1;
  int row_reduction = 1;
  int dcs = 4;
  int32_t min_amplitude = 0;

  int pixels() const { return columns * rows * halves; }
  int samples() const { return pixels() * dcs; }
};

// Raw readout order to sorted order (row 0 at the top). Two halves: each raw
// line holds one line of the top half (walking up from the middle) and then
// one of the bottom half (walking down); one half: bottom line first. In the
// dual-MGX readout consecutive raw lines carry the two samples of one output
// line, and the iteration visits the first line of each pair.
struct ReadoutIterator {
  uint32_t total = 0;
  int columns = 0;
  int rows = 0;
  int halves = 2;
  int column = 0;
  int line = 0;
  uint32_t raw = 0;
  int32_t output = 0;

  void init(uint32_t total_count, int cols, int rows_all, int number_of_halves) {
    *this = ReadoutIterator{};
    total = total_count;
    columns = cols;
    rows = rows_all;
    halves = number_of_halves;
  }
  bool has_next() const { return raw < total; }
};

struct Position {
  int x = 0;
  int y = 0;
  int32_t raw_index = 0;
  int32_t sorted_index = 0;
  int32_t output_index = 0;
  bool top_half = true;
};

struct Calculator {
  uint16_t pixel_dcs[4] = {0, 0, 0, 0};  // samples after the pixel mask
  int32_t arg1 = 0;
  int32_t arg2 = 0;
  int8_t amplitude_divider = 2;
  int32_t min_amplitude = 0;
  int32_t index_memory = 0;
  int32_t index_cal = 0;
  uint16_t pixel_mask = 0x0FFF;
  bool upper_aligned = false;  // part types 4 and 5: 12-bit value in the upper bits
};

struct Checkers {
  bool saturated = false;
  bool saturation_enabled = false;
  uint16_t adc_min = 1;
  uint16_t adc_max = 4094;
  bool adc_enabled = false;
  int32_t hysteresis_upper = 0;
  int32_t hysteresis_width = 0;
  int32_t hysteresis_lower = 0;
  std::vector<uint8_t> hysteresis_state = std::vector<uint8_t>(kArrayPixels, 0);
};

// The pipeline kinds and the eight calculation variants.
enum class Kind { distance = 0, amplitude = 1, both = 2 };

struct Switches {
  int pi_delay = 1;
  int dual_mgx = 0;
  int pn = 0;
  int hdr = 0;
  bool ambient_light = false;  // set by the ambient-light correction
};

// Values a calibration brings (the DRNU parameter file).
struct CalibrationParams {
  uint32_t frequency_khz = 0;  // 0: not recorded
  int32_t offset_drnu = 0;     // mean measured phase at step 0
  int32_t temp_calib = 0;
  double step_mm = 0.0;
  int32_t ib_temp_calib = 0;
};

struct Calibration {
  double speed_of_light_div2 = 149896229.0;
  double temp_coef[2] = {1.7, 1.56131};     // [0] part types other than 4/5, [1] part types 4/5
  double ib_temp_coef[2] = {1.29, 1.56131};
  CalibrationParams params;
  bool measured = false;  // params come from a calibration of this camera
  int32_t num_distances = kMaxDistances;
  int32_t width = 320;
  int32_t height = 240;
  int32_t drnu_delay_us = 150000;
  int32_t drnu_diff_temp = 7;
  int32_t drnu_average = 25;
  uint16_t columns_max = 320;
  uint16_t rows_max = 240;
  int32_t offset_phase = 0;
  int32_t default_offset_phase = 0;
  int32_t default_offset_enabled = 1;
  int32_t drnu_mode = 0;
  int32_t temperature_enabled = 0;
  int16_t diff_temp = 0;
  bool frequency_warned = false;

  // Mode 1: per-pixel error at each step, [step][row][column], row stride 328.
  std::vector<int32_t> lut;
  int lut_steps = 0;  // planes filled
  // Mode 2: per set, the images packed at width x height and per-pixel bounds.
  std::array<std::vector<uint16_t>, 2> images;
  std::array<int, 2> image_count = {0, 0};
  std::array<std::vector<uint16_t>, 2> bound_min;
  std::array<std::vector<uint16_t>, 2> bound_max;
  // Chip and illumination temperature at each calibration step.
  std::array<int16_t, kMaxDistances> step_temp{};
  std::array<int16_t, kMaxDistances> step_ib_temp{};
  // The illumination temperature as the parameter file held it, and the
  // value in use it gave (loading adds 200): saved back unchanged while
  // the value in use is still that one.
  bool ib_temp_file_known = false;
  int32_t ib_temp_file = 0;
  int32_t ib_temp_from_file = 0;
  // The values each set's calibration brought, when one did (a frequency
  // change makes the new mode's set current).
  std::array<CalibrationParams, 2> set_params{};
  std::array<bool, 2> set_params_known = {false, false};

  // The DRNU calibration's records: delay per step (ns), the mean table
  // error of each step, the unwrapped mean of the step before,
  // and the summary handed to the application.
  double delay_cal = 1.8;
  std::array<int16_t, kMaxDistances> step_error{};
  std::vector<int32_t> previous_step;
  drnuSummary_t summary{};
  drnuProgress_t progress = nullptr;  // the application's, with its context
  void *progress_context = nullptr;
  // Three planes of the full array that calibrationCorrectDRNU_Error works on.
  std::vector<int32_t> error_planes;
};

struct Buffers {
  std::array<std::vector<uint16_t>, 8> results;  // one per calculation variant
  std::vector<uint16_t> work;                    // DCS work copy of the default sine variants
  std::vector<uint16_t> bw_work;
  std::vector<uint16_t> bw_result;
  std::vector<uint16_t> capture;
  std::vector<double> variance_sum;
  std::vector<double> variance_squares;
};

// Ambient-light correction. The ambient buffer holds the chip layer's gray
// image of its last pixel-based readout in raw readout order, the order the
// frame's own samples have; both the per-pixel path (by raw index) and the
// DCS image path (through the readout iterator) read it that way.
struct Ambient {
  double factor = 250.0;
  double factor_org = 250.0;
  std::vector<uint16_t> gray;
};

// Kalman filtering; per-pixel state by sorted index, full array. The running
// sums of mode 2 are Buffers::variance_sum / variance_squares, shared with
// the variance calculation: the one called last for a pixel wins.
struct Kalman {
  int mode = 0;
  double k = 0.1;        // mode 1 gain
  double k_limit = 0.1;  // mode 3 gain limit
  double kdiff = 0.1;
  double q = 2.0;
  int32_t threshold1 = 500;
  int32_t threshold2 = 500;
  int32_t num_check = 0;
  std::vector<double> last_input, estimate, last_valid, p, prev_input;
  std::vector<int32_t> check, count;
  std::vector<uint8_t> seen;  // mode 3: the pixel has had its first frame
};

// One bad pixel: its sensor place, the replacing neighbour's direction code
// and, once mapped onto the window, its index in the result image. Columns
// are 16 bits wide: the array has 328 of them.
struct BadPixel {
  uint16_t column = 0;
  uint16_t row = 0;
  int32_t result_index = 0;
  uint8_t neighbour = 0;
};

inline constexpr int kMaxBadPixels = 1024;
inline constexpr int kPictureRing = 5;

// The image filters of the distance image.
struct Filters {
  std::array<BadPixel, kMaxBadPixels> bad{};  // as loaded
  unsigned bad_count = 0;
  std::vector<BadPixel> transformed;  // the entries of the current window
  bool correction = false;
  int processing = 0;
  unsigned pictures = 0;
  std::vector<uint16_t> average;  // running average per sample
  int difference_threshold = 0;
  bool reference_taken = false;
  std::vector<uint16_t> reference;
  std::vector<uint16_t> copy;  // the neighbourhood filters' snapshot
  std::vector<std::vector<uint16_t>> ring;  // empty until initialised
  int ring_position = 0;
};

// Grayscale and FLIM flat-field correction. Tables are indexed by the
// pixel's place in the calibration image (row Y0 - 6 + r, column X0 - 4 + x,
// calibration width), by the correction and the calibration alike; the table
// files hold the whole calibration image. Mean images are in sorted order of
// the window they were taken with.
struct GrayCorrection {
  bool offset_on = false;
  bool gain_on = false;
  bool flim_offset_on = false;
  bool flim_gain_on = false;
  bool flim_available = false;
  std::vector<double> gain, offset;  // neutral (1, 0) until a table loads
  std::array<std::vector<double>, 2> flim_gain, flim_offset;
  std::vector<int32_t> bright, dark, flim_bright, flim_dark;
};

struct DepthState {
  ChipLink *chip = nullptr;  // null: the built-in defaults, no camera
  bool reference = false;    // scalar code only, for checking the fast paths
  int fast_isa = 2;          // widest build of the fast paths: 0 baseline, 1 AVX2, 2 AVX-512
  Geometry geometry;
  pruImage_t *pending = nullptr;
  ReadoutIterator default_iterator;
  ReadoutIterator mgx_iterator;
  Calculator calc;
  Checkers check;
  Switches switches;
  Calibration cal;
  Buffers buffers;
  Ambient ambient;
  Kalman kalman;
  Filters filters;
  GrayCorrection gray;
};

// The link of `s`, or one that answers the built-in defaults.
ChipLink &link(DepthState &s);

// Formats one message for the chip layer's console.
void console_printf(DepthState &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The state the flat functions act on.
DepthState &current();
// Makes `state` current with `chip` as its link; null restores the default
// state. The chip layer binds the camera it serves, and unbinds a state
// before destroying it. The flat functions run on one thread at a time.
void bind(DepthState *state, ChipLink *chip);
// The state bound last, or null while the default state serves.
DepthState *bound_state();

// Grows `v` to `n` elements on first use; the large tables and buffers are
// only allocated by the calls that need them.
template <class T>
std::span<T> sized(std::vector<T> &v, size_t n) {
  if (v.size() < n) v.resize(n);
  return std::span<T>(v.data(), n);
}

}  // namespace vx::depth
