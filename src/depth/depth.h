// The depth computation as functions over an explicit state: the scalar
// reference that turns DCS images into phase codes, amplitudes and gray
// images. The flat chip-layer functions wrap these on current().
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "depth/depth_state.h"

namespace vx::depth {

// ---- sensor image buffer ----
int pru_init(DepthState &s);
int pru_set_size(DepthState &s, uint32_t width, uint32_t height);
int pru_set_column_reduction(DepthState &s, int n);
int pru_set_row_reduction(DepthState &s, int n);
int pru_set_dcs(DepthState &s, int n);
pruImage_t *pru_set_image(DepthState &s, pruImage_t *image);
// The current raw frame, geometry's sample count long (see pruGetImage).
std::span<uint16_t> pru_get_image(DepthState &s);

void next_default(ReadoutIterator &it, Position &p);
void next_mgx(ReadoutIterator &it, Position &p);

// ---- calculator and checkers ----
bool upper_aligned_part(int part_type);
void calculator_init(DepthState &s, int divider);
void calculator_set_args_2dcs(DepthState &s, uint16_t d0, uint16_t d1, int32_t memory_index,
                              int32_t cal_index);
void calculator_set_args_4dcs(DepthState &s, uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3,
                              int32_t memory_index, int32_t cal_index);
uint16_t calculator_amp_sine(DepthState &s);
uint32_t calculator_dist_amp_sine(DepthState &s);
uint16_t calculator_amp_pn(DepthState &s);
uint32_t calculator_dist_amp_pn(DepthState &s);

bool saturation_set(DepthState &s, std::span<const uint16_t> raw);
bool saturation_check(const DepthState &s);
bool adc_overflow_check(const DepthState &s, std::span<const uint16_t> samples);
int hysteresis_set_thresholds(DepthState &s, int32_t upper, int32_t width);
int hysteresis_update_thresholds(DepthState &s, int32_t upper);
int hysteresis_update(DepthState &s, int32_t index, int16_t amplitude);

// atan2 over a 30000-step turn from the 4096-entry table.
int32_t atan2_lut(int32_t y, int32_t x);
std::span<const uint16_t, 4096> atan2_table();

// ---- pipelines ----
enum Variant : int {
  kDefNoPiDelay = 0,
  kDefPiDelay,
  kMgxNoPiDelay,
  kMgxPiDelay,
  kPnDefNoPiDelay,
  kPnDefPiDelay,
  kPnMgxNoPiDelay,
  kPnMgxPiDelay,
};
Variant selected_variant(const DepthState &s);
// Runs one calculation variant on `samples` into the variant's buffer.
int run_variant(DepthState &s, Variant v, Kind kind, std::span<const uint16_t> samples,
                uint16_t **out);
int distance_sorted(DepthState &s, Kind kind, uint16_t **out);
int amplitude_sorted(DepthState &s, uint16_t **out);
int bw_sorted(DepthState &s, uint16_t **out);
int bw_in_place(DepthState &s, uint16_t **out);
// Gray pipeline: the sorting, then the grayscale or FLIM correction.
int gray_pipeline(DepthState &s, uint16_t **out);
// DCS pipeline: the gray pipeline and the ambient correction.
int dcs_sorted(DepthState &s, uint16_t **out);
double variance(DepthState &s, double x, int n, int index);
// Rows and columns of a distance image of the current switches.
int output_rows(const DepthState &s);

// ---- DRNU, temperature, offset ----
struct Ranges {
  uint32_t range_mm = 0;  // 0: no usable modulation frequency
  uint32_t range_cm = 0;
  double step_lsb = 0.0;
};
Ranges ranges(const DepthState &s, uint32_t frequency_khz);
// The DRNU mode in force for this frame: the configured one, or 0 while no
// calibration of this camera is loaded or the frequency differs from its own.
int effective_drnu_mode(DepthState &s, uint32_t frequency_khz);
void correct_drnu_lut(DepthState &s, std::span<uint16_t> image, int rows, int columns);
void correct_drnu_images(DepthState &s, std::span<uint16_t> dst, std::span<const uint16_t> src,
                         int rows, int columns);
void temperature_compensation(DepthState &s, std::span<uint16_t> image);
// The offset the distance pipeline adds for this frame (not yet wrapped).
long long frame_offset(DepthState &s, uint32_t frequency_khz);
void add_offset(DepthState &s, std::span<uint16_t> image);
struct TempTerms {
  bool on = false;
  double dt = 0.0;
  double dt_ib = 0.0;
};
// The frame's temperature differences, when temperature terms apply.
TempTerms frame_temp_terms(DepthState &s);
int set_drnu_mode(DepthState &s, int mode, bool write_registers);
int set_temperature_enabled(DepthState &s, int flag, bool write_registers);
int interpolate(double a, double b, double c, double d, double e);

// Calibration data: false (nothing changed) when the values cannot serve.
bool set_calibration(DepthState &s, const CalibrationParams &p, bool measured);
bool set_distance_images(DepthState &s, int set, std::span<const uint16_t> images, int count);
bool set_lut_plane(DepthState &s, int step, std::span<const int32_t> plane);

// ---- ambient light, Kalman ----
// One sample less its ambient part (part types 4/5: `upper`), saturated to
// the sample's range. `factor` > 0.
uint16_t ambient_pixel(uint16_t dcs, uint16_t gray, double factor, bool upper);
// Per frame: the temperature difference, and (copy_gray) the chip's gray
// image into the ambient buffer.
void ambient_prepare(DepthState &s, bool copy_gray);
// DCS0 and DCS1 of sorted gray images (per_dcs samples each) less their
// ambient part; codes are left alone.
void ambient_dcs_images(DepthState &s, std::span<uint16_t> images, int per_dcs);
bool set_ambient_factor(DepthState &s, double factor);
void kalman_init(DepthState &s);
int kalman_enable(DepthState &s, int mode);
double kalman_simple(DepthState &s, double x, int i, double gain);
double kalman_filter(DepthState &s, int z, int i, double q, double r);
void kalman_filtering(DepthState &s, std::span<uint16_t> image);

// ---- image filters (bad pixels, neighbourhood, temporal, difference) ----
// The filters of the distance pipeline, in their order, on `image`.
void image_filters(DepthState &s, std::span<uint16_t> image);
// Parses the text of a correction file into the bad-pixel list.
void load_corrections(DepthState &s, std::string_view text);
int load_corrections_file(DepthState &s, std::string_view path);
unsigned transform_corrections(DepthState &s);
void correct_bad_pixels(DepthState &s, std::span<uint16_t> image);
bool copy_pixel(int columns, int index, int neighbour, std::span<uint16_t> image);
int average_pixel(DepthState &s, int index, std::span<uint16_t> image);
void average_four(DepthState &s, std::span<uint16_t> image);
void average_eight(DepthState &s, std::span<uint16_t> image);
void process(DepthState &s, std::span<uint16_t> image);
void temporal_average(DepthState &s, std::span<uint16_t> image);
void difference(DepthState &s, std::span<uint16_t> image);
bool init_picture_ring(DepthState &s);
// False before the ring is initialised.
bool average_picture(DepthState &s, std::span<uint16_t> image);

// ---- grayscale / FLIM correction of sorted gray images ----
void gray_corrections(DepthState &s, std::span<uint16_t> image);
void correct_gray(DepthState &s, std::span<uint16_t> image);
void correct_flim(DepthState &s, std::span<uint16_t> images);
// Mean of `count` captured gray images (gate < 0: grayscale mode, restored
// after; else that FLIM gate). Saturated samples are left out; a pixel
// with none left is 65400. -1 when a frame does not come; else 0, or the
// FLIM frame's sample count.
int gray_mean(DepthState &s, int count, std::span<int32_t> out, int gate);
void gain_offset(DepthState &s, int gate);  // gate < 0: grayscale
int save_table(DepthState &s, int gate);
int load_table(DepthState &s, int gate);
// The text of a table file; -1 (table kept) unless it is whole and finite.
int parse_table(DepthState &s, std::string_view text, int gate);
int save_temp_image(DepthState &s, bool flim);
int load_temp_image(DepthState &s, bool flim);
int parse_temp_image(DepthState &s, std::string_view text, bool flim);
int calibrate_gray(DepthState &s, int step);
int calibrate_flim_half(DepthState &s, int gate, bool bright);
int calibrate_flim(DepthState &s, int gate);

// Takes the next line of `text` (without its newline) off its front;
// false when nothing is left.
bool next_line(std::string_view &text, std::string_view &line);

// ---- DRNU calibration: measurement arithmetic, table, step search ----
inline constexpr int kCoarseFirstStep = 2700;  // 0.1 mm
inline constexpr int kCoarseLastStep = 3400;
// Nanoseconds of illumination delay per delay step, from trim register 233.
double delay_calibration(uint8_t trim);
// A + the temperature term: the delay per step at a chip temperature.
double delay_at(double delay_cal, int chip_temperature);
// Delay step in phase units at a chip temperature (0 without a frequency).
double step_phase_units(const DepthState &s, double delay_cal, int chip_temperature, uint32_t khz);
// Delay step in mm at a chip temperature (0 without a frequency).
double step_millimetres(const DepthState &s, double delay_cal, int chip_temperature, uint32_t khz);
// The set of the current modulation-frequency mode.
int current_set(DepthState &s);
// Calibration-image pixels, 0 when the size cannot be a calibration image.
size_t calibration_pixels(const DepthState &s);
// One step of the measurement: sums of the distance images.
struct StepSums {
  std::vector<int64_t> pixels;
  int frames = 0;
  int64_t chip = 0;
  int64_t illumination = 0;
};
// Adds one distance image (calibration size, sorted order) to the sums,
// unwrapping against the step before for steps above 0. False when the image
// is smaller than a calibration image.
bool add_step_image(DepthState &s, StepSums &sums, int step, std::span<const uint16_t> image);
// The step's means into image `step` of the current set, the step before,
// the result image `out` (when not empty), the temperatures and table plane.
bool finish_step(DepthState &s, const StepSums &sums, int step, std::span<uint16_t> out);
// Table from the images of `set` at `step_lsb`; with `set_offset`, the offset
// DRNU becomes the mean of image 0 first. Single precision as the search
// uses it, or double as the rebuild does. The per-step mean errors are kept;
// returns their variance (-1 for no steps).
float build_lut(DepthState &s, int set, double step_lsb, bool single, bool set_offset, const char *fn);
// The variance at `step` (0.1 mm) from `set`'s images, table built at it.
float calc_drnu_std(DepthState &s, int step_tenths, int set);
// Coarse then fine search; the best step in 0.1 mm, or 0 when it lies at an
// end of the range. The table is left built at the best step.
int search_best_step(DepthState &s, int set);
// Per-step mean errors of the current table into the summary (with the
// recorded chip temperatures).
void fill_summary(DepthState &s, bool from_table);
double find_line(DepthState &s, int step);
bool linear_regression(DepthState &s, double &slope, double &intercept);
void correct_lut_line(DepthState &s, double slope, double intercept);
int error_curve_end_index(const DepthState &s);
void correct_drnu_error(DepthState &s);
// New offsets after a frequency change; false when DRNU is off.
bool update_frequency(DepthState &s);
bool change_set(DepthState &s, int set);
// The delay per step the current step implies (for the trim check).
double implied_delay(const DepthState &s, uint32_t khz);

// Wraps a phase into 0 .. 29999 (Euclidean); codes are not phases.
inline uint16_t wrap_phase(long long v) {
  long long m = v % kPhaseRange;
  if (m < 0) m += kPhaseRange;
  return static_cast<uint16_t>(m);
}

}  // namespace vx::depth
