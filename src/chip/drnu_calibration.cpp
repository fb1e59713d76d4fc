// The DRNU calibration of one camera: the camera looks at the calibration
// box while the illumination delay is stepped; each step averages distance
// images and records the temperatures. Then the table, the best step and the
// calibration files. Also the bad-pixel search, which takes one gray frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <chip/calibration.h>
#include "chip/drnu_calibration.h"
#include "core/guard.h"
#include "core/log.h"
#include "depth/calib_files.h"
#include "depth/depth.h"
#include "platform/fs.h"

namespace vx::chip {
namespace {

namespace d = vx::depth;

constexpr uint8_t kRegBadPixelControl = 34;
constexpr uint8_t kRegGrayControl = 36;
constexpr uint8_t kRegDrnuA = 113, kRegDrnuB = 114, kRegDelayStep = 115;
constexpr uint8_t kRegIntegration = 160;
constexpr uint8_t kRegDrnuMode = 174;
constexpr uint8_t kRegDelayTrim = 233;
constexpr int kDiffTempSkip = 999;  // above: no measurement, the stored images serve
// Both ends count as good, so the accepted band is 2048 plus or minus 48.
constexpr int kGoodGrayLow = 2000, kGoodGrayHigh = 2096;

// Inclusive pixel bounds in the order x0, x1, y0, y1, the same order readOutSetROI takes. A width
// is therefore x1 - x0 + 1.
struct Window {
  unsigned x0, x1, y0, y1;
};

// Part types 4 and 5 get 4..163 by 6..65, which is 160 x 60 pixels; the others get 4..323 by
// 6..125, which is 320 x 120. The starts 4 and 6 come back as the offsets in the bad-pixel list,
// so the two places must change together.
Window active_area(const Chip &c) {
  const bool small = c.config.partType == 4 || c.config.partType == 5;
  return small ? Window{4, 163, 6, 65} : Window{4, 323, 6, 125};
}

// The chip layer's window setting: registers, image size, and what depends
// on the window.
void set_window(Chip &c, Window w) {
  // All three calls belong together: the chip's window, the image size of the depth state and the
  // values derived from the geometry must describe the same area, or captured frames no longer fit
  // it.
  c.readOutSetROI(w.x0, w.x1, w.y0, w.y1);
  d::pru_set_size(c.depth, w.x1 - w.x0 + 1, w.y1 - w.y0 + 1);
  c.geometryChanged();
}

// The config holds corners while Window holds ranges, so both x values come before both y values
// here.
Window current_window(const Chip &c) {
  return {c.config.topLeftX, c.config.bottomRightX, c.config.topLeftY, c.config.bottomRightY};
}

// In this file the mode value is 4 while measuring and 1 after a finished calibration. The two
// registers between are zeroed each time, so no earlier value adds to the delay step.
void set_drnu_registers(Chip &c, uint8_t mode_value, uint8_t step) {
  c.write1(kRegDrnuMode, mode_value);
  c.write1(kRegDrnuA, 0);
  c.write1(kRegDrnuB, 0);
  c.write1(kRegDelayStep, step);
}

// One captured frame as the pending image of the depth state; false when
// none came or it does not fit the geometry.
bool take_frame(Chip &c, std::vector<uint16_t> &frame, pruImage_t &img) {
  vexil_frame_info_t info{};
  if (!c.capture_frame(frame, info)) return false;
  img = pruImage_t{};
  img.info = info;
  // The image only borrows the vector's storage. The caller must keep both `frame` and `img` alive
  // until it detaches them with pru_set_image(nullptr), which the callers here also do when this
  // function fails.
  img.data = frame.data();
  return d::pru_set_image(c.depth, &img) != nullptr;
}

// The chip sensors' mean and the illumination reading of parameter 15.
bool read_temperatures(Chip &c, int &chip, int &illumination) {
  // Five 16-bit values, low byte first: the bytes 0x2C, 0x01 give 300. The cast to int16_t keeps
  // negative readings negative.
  std::array<uint8_t, 10> raw{};
  if (c.temperatureGetTemperatures(raw.data(), static_cast<int>(raw.size())) < 5) return false;
  const auto at = [&](std::size_t i) { return static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)); };
  // Integer mean of the four sensors, with the fraction dropped: 401, 402, 403 and 405 sum to 1611
  // and give 402. The outputs are left untouched when the read above fails.
  chip = (at(0) + at(1) + at(2) + at(3)) / 4;
  illumination = at(4);
  return true;
}

// Runs the callback synchronously, so a slow callback lengthens the time between two calibration
// steps.
void progress(d::DepthState &s, int step, int steps, int pass, int temperature) {
  if (s.cal.progress != nullptr) s.cal.progress(s.cal.progress_context, step, steps, pass, temperature);
}

// The settings the procedure clears while it measures, and the chip mode.
struct Held {
  // True only for mode 0. It decides both whether the calibration switches to mode 1 and whether
  // the restore switches back.
  bool was_gray = false;
  int32_t min_amplitude = 0;
  int32_t offset_phase = 0;
  bool ambient = false;
  int32_t drnu_mode = 0;
  int32_t temperature = 0;
};

// The mode is reloaded first and the single settings are written over it afterwards. DRNU goes
// through set_drnu_mode instead of a plain assignment, because the offsets have to follow the
// switch.
void restore_settings(Chip &c, const Held &h) {
  d::DepthState &s = c.depth;
  if (h.was_gray) c.load_mode(0);
  s.geometry.min_amplitude = h.min_amplitude;
  s.cal.offset_phase = h.offset_phase;
  s.switches.ambient_light = h.ambient;
  d::set_drnu_mode(s, h.drnu_mode, true);
  s.cal.temperature_enabled = h.temperature;
}

// Calibration values changed outside a file load keep their set's record.
void keep_params(d::DepthState &s) { d::set_calibration(s, s.cal.params, s.cal.measured); }

}  // namespace

// Averages `frames` distance images and temperature readings into the entry of one step. It does
// not set the delay itself: measure() writes the delay register first, and a direct caller has to
// do the same. Returns 0, or -1 as soon as one frame, reading or size check fails; a step is not
// finished from fewer frames than asked for.
int create_drnu_step(Chip &c, int step, int frames) {
  const char *fn = "calibrationCreateDRNU_LUT";
  d::DepthState &s = c.depth;
  if (frames < 1 || step < 0 || step >= d::kMaxDistances) {
    VX_ERR("[%s] step %d with %d frames refused: steps 0..%d, at least one frame\n", fn, step, frames,
           d::kMaxDistances - 1);
    return -1;
  }
  VX_INF("[%s] calibrationCreateDRNU_LUT: %d  numAvrFrames= %d\n", fn, step, frames);
  // Zero pixels means there is no calibration image to average into, so the step ends before any
  // frame is captured.
  const std::size_t pixels = d::calibration_pixels(s);
  if (pixels == 0) {
    VX_ERR("[%s] Malloc failed\n", fn);
    return -1;
  }
  d::StepSums sums;
  sums.pixels.assign(pixels, 0);
  std::vector<uint16_t> frame(d::kCaptureSamples);
  pruImage_t img{};
  uint16_t *image = nullptr;
  int count = 0;
  for (int f = 0; f < frames; ++f) {
    // Waits before every frame, not just the first. A negative setting counts as 0; cast to
    // unsigned directly, -1 would become a wait of over 4 billion microseconds.
    wait_us(static_cast<unsigned>(std::max(0, s.cal.drnu_delay_us)));
    if (!take_frame(c, frame, img)) {
      VX_ERR("[%s] no frame at step %d\n", fn, step);
      d::pru_set_image(s, nullptr);
      return -1;
    }
    count = d::distance_sorted(s, d::Kind::distance, &image);
    // Detached before the temperature read, so that none of the later returns leaves the depth
    // state pointing at this function's local frame.
    d::pru_set_image(s, nullptr);
    int chip = 0, ib = 0;
    if (!read_temperatures(c, chip, ib)) {
      VX_ERR("[%s] no temperatures at step %d\n", fn, step);
      return -1;
    }
    // One temperature reading is added per frame, so the sums cover exactly as many readings as
    // images.
    sums.illumination += ib;
    sums.chip += chip;
    VX_INF("[%s] Tib:%d,%d\n", fn, ib, 4);
    VX_INF("[%s] Tsensor:%d\n", fn, chip);
    // The window must be the calibration image: a pixel is its own pixel.
    if (count != static_cast<int>(pixels) || !d::add_step_image(s, sums, step, {image, pixels})) {
      VX_ERR("[%s] the distance image (%d pixels) is not the calibration image (%d pixels)\n", fn, count,
             static_cast<int>(pixels));
      return -1;
    }
  }
  return d::finish_step(s, sums, step, {image, pixels}) ? 0 : -1;
}

// Rebuilds the table from the distance images already held, without capturing anything. `step` is
// in tenths of a millimetre: 125 means 12.5 mm.
int drnu_from_file(Chip &c, int step) {
  const char *fn = "calibrationDRNU_FromFile";
  d::DepthState &s = c.depth;
  if (step <= 0) {
    VX_ERR("[%s] step %d refused: the step must be above 0\n", fn, step);
    return -1;
  }
  s.cal.params.step_mm = step / 10.0;
  d::load_step_temperatures(s);
  const d::Ranges r = d::ranges(s, c.settings().modulation_khz);
  // The range is the divisor below and is 0 when no modulation frequency is set.
  if (r.range_mm == 0) {
    VX_ERR("[%s] no modulation frequency\n", fn);
    return -1;
  }
  // Converts the step from millimetres to distance units, 30000 of which span the unambiguous
  // range. With a range of 12500 mm, a step of 12.5 mm is 12.5 * 30000 / 12500 = 30 units.
  const double lsb = s.cal.params.step_mm * 30000 / r.range_mm;
  if (c.config.gPrint > 1)
    VX_INF("[%s] gStepCalMM= %2.4f, stepLSB= %2.2f offsetDRNU= %d\n", fn, s.cal.params.step_mm, lsb,
           s.cal.params.offset_drnu);
  d::build_lut(s, d::current_set(s), lsb, false, true, fn);
  // The new step width is recorded with its set before the parameters are written to file.
  keep_params(s);
  d::save_params(s);
  return 0;
}

// Searches the stored images for the step width that suits them best and saves it. Returns 1 when
// a width was found and 0 otherwise, in which case the parameters stay as they were. The table is
// not rebuilt here; that is the work of drnu_from_file.
int auto_renew(Chip &c) {
  d::DepthState &s = c.depth;
  d::load_step_temperatures(s);
  const int best = d::search_best_step(s, d::current_set(s));
  if (best <= 0) return 0;
  s.cal.params.step_mm = best / 10.0;
  keep_params(s);
  d::save_params(s);
  return 1;
}

// Only reports: it compares the delay trim in the chip with the one the measured step width
// implies, and changes neither.
int test_step(Chip &c) {
  d::DepthState &s = c.depth;
  const int t = c.read1(kRegDelayTrim);
  const uint32_t khz = c.settings().modulation_khz;
  if (khz == 0) return 0;
  // The same conversion as in drnu_from_file, with the range written out as speed_of_light_div2 /
  // khz.
  const double lsb = s.cal.params.step_mm * 30000 * khz / s.cal.speed_of_light_div2;
  const double delay = d::implied_delay(s, khz);
  // Trim and delay convert both ways around 128, which stands for 1.8, with 0.003 per count. A
  // trim of 228 gives 100 * 0.003 + 1.8 = 2.1.
  VX_INF("[%s] orgDelCal= %d  newDelCal= %d  delayCalOrg= %2.4f  delayCalNew= %2.4f  gStepCalMM= %2.4f  stepLSB= %2.4f\n",
         "calibrationTestStep", t, static_cast<int>((delay - 1.8) / 0.003 + 128), (t - 128) * 0.003 + 1.8, delay,
         s.cal.params.step_mm, lsb);
  return 0;
}

// The measurement with its temperature check: false when a step failed or
// the temperature never held; `chip_sum` and `ib_sum` are the steps' sums.
namespace {
// Steps the delay from 0 to steps - 1 and starts over from step 0 when the chip temperature
// drifts. The caller guarantees at least 2 steps, which also keeps the divisions by `steps` valid.
bool measure(Chip &c, int steps, int64_t &chip_sum, int64_t &ib_sum) {
  const char *fn = "calibrationDRNU";
  d::DepthState &s = c.depth;
  const int diff = s.cal.drnu_diff_temp;
  // The bound is inclusive: the first measurement plus VX_DRNU_MAX_RESTARTS repeats.
  for (int pass = 0; pass <= VX_DRNU_MAX_RESTARTS; ++pass) {
    // Cleared for each pass, so steps of an abandoned pass do not count in the mean temperatures.
    chip_sum = 0;
    ib_sum = 0;
    bool drifted = false;
    for (int l = 0; l < steps; ++l) {
      c.write1(kRegDelayStep, static_cast<uint8_t>(l));
      // A failed step ends the whole calibration; only temperature drift leads to another pass.
      if (create_drnu_step(c, l, s.cal.drnu_average) < 0) return false;
      VX_INF("[%s] gTemperatureDRNU[i]= %d\n", fn, s.cal.step_temp[l]);
      VX_INF("[%s] gIbTemperatureDRNU[i]= %d\n", fn, s.cal.step_ib_temp[l]);
      chip_sum += s.cal.step_temp[l];
      ib_sum += s.cal.step_ib_temp[l];
      progress(s, l, steps, pass, s.cal.step_temp[l]);
      // Drift is measured against step 0, not the previous step, so a slow creep is caught too.
      // With a limit of 20 and 400 at step 0, 420 still passes and 421 starts a new pass.
      if (std::abs(s.cal.step_temp[l] - s.cal.step_temp[0]) > diff) {
        VX_INF("[%s] chip temperature %d at step %d, %d at step 0: measuring again\n", fn, s.cal.step_temp[l], l,
               s.cal.step_temp[0]);
        drifted = true;
        break;
      }
    }
    if (!drifted) {
      const int temp_calib = static_cast<int>(chip_sum / steps);
      VX_INF("[%s] tempDiff= %d  gTempCal= %d  count= %d, gIbTemp:%d\n", fn,
             s.cal.step_temp[steps - 1] - s.cal.step_temp[0], temp_calib, pass, static_cast<int>(ib_sum / steps));
      return true;
    }
  }
  VX_ERR("[%s] the chip temperature moved more than %d in each of %d measurements: calibration abandoned\n", fn, diff,
         VX_DRNU_MAX_RESTARTS + 1);
  return false;
}
}  // namespace

// Runs the whole calibration: save the settings, switch to the full active area with corrections
// off, measure, derive the step width, then build and save the table. Every failure before the
// table is built leaves through `fail`, which undoes the changes in a fixed order.
int calibrate_drnu(Chip &c) {
  const char *fn = "calibrationDRNU";
  d::DepthState &s = c.depth;
  d::Calibration &cal = s.cal;
  // A failed calibration leaves the one in force as it was.
  const d::Calibration before = cal;
  const Window window = current_window(c);
  Held held;
  held.was_gray = c.config.currentMode == 0;
  held.min_amplitude = s.geometry.min_amplitude;
  held.offset_phase = cal.offset_phase;
  held.ambient = s.switches.ambient_light;
  held.drnu_mode = cal.drnu_mode;
  held.temperature = cal.temperature_enabled;
  // Registers, settings and window go back first, the calibration data last. Each early return
  // below must go through this lambda, or the chip stays in its measuring state.
  const auto fail = [&] {
    set_drnu_registers(c, held.drnu_mode != 0 ? 4 : 1, 0);
    restore_settings(c, held);
    set_window(c, window);
    // Last: switching DRNU back recomputes the offsets from the calibration.
    const d::Calibration kept = cal;
    cal = before;
    // The callback and its context are taken from the present state, not the snapshot, so one
    // installed during the run survives the rollback.
    cal.progress = kept.progress;
    cal.progress_context = kept.progress_context;
    return -1;
  };

  if (held.was_gray && !c.load_mode(1)) return fail();
  set_window(c, active_area(c));
  // From here the measurement sees distances without amplitude limit, phase offset, ambient light
  // or DRNU correction, and without temperature compensation. The previous values are in `held`,
  // so a setting added here needs a field there and a line in restore_settings.
  s.geometry.min_amplitude = 0;
  cal.offset_phase = 0;
  s.switches.ambient_light = false;
  cal.drnu_mode = 0;
  cal.temperature_enabled = 0;
  c.write1(kRegDrnuMode, 4);
  c.write1(kRegDrnuA, 0);
  c.write1(kRegDrnuB, 0);
  // Read from the chip before measuring, because the step width is computed from this delay
  // further down.
  cal.delay_cal = d::delay_calibration(c.read1(kRegDelayTrim));
  VX_INF("[%s] gDelayCal: %3.2f \n", fn, cal.delay_cal);
  const uint32_t khz = c.settings().modulation_khz;
  // At 36 MHz the step count is fixed at 20, whatever was configured, and a successful run keeps
  // that value.
  if (khz == 36000) cal.num_distances = 20;
  // Keeps the step index inside the per-step arrays, whatever num_distances holds.
  const int steps = std::clamp(cal.num_distances, 0, d::kMaxDistances);
  const int set = d::current_set(s);

  // A limit above 999 skips the measurement; the table is then built from the images and step
  // width already present.
  if (cal.drnu_diff_temp <= kDiffTempSkip) {
    if (steps < 2) {
      VX_ERR("[%s] %d calibration steps: at least 2 are needed\n", fn, steps);
      return fail();
    }
    int64_t chip_sum = 0, ib_sum = 0;
    if (!measure(c, steps, chip_sum, ib_sum)) return fail();
    // Works on a copy, so cal.params changes only when set_calibration accepts the complete set.
    d::CalibrationParams p = cal.params;
    p.frequency_khz = khz;
    // Mean over the steps, truncated to a whole number. The step width below depends on this
    // temperature, so it has to be set first.
    p.temp_calib = static_cast<int32_t>(chip_sum / steps);
    p.ib_temp_calib = static_cast<int32_t>(ib_sum / steps);
    p.step_mm = d::step_millimetres(s, cal.delay_cal, p.temp_calib, khz);
    // The images were written step by step; their bounds follow them now.
    const std::size_t pixels = d::calibration_pixels(s);
    // Takes `steps` images of `pixels` values each, one after another. The copy is needed because
    // the source is the storage of the very set that is handed over in the next call.
    const std::vector<uint16_t> images(cal.images[set].begin(),
                                       cal.images[set].begin() + static_cast<std::ptrdiff_t>(pixels * steps));
    if (!d::set_calibration(s, p, true) || !d::set_distance_images(s, set, images, steps)) {
      VX_ERR("[%s] no usable step (%.4f mm)\n", fn, p.step_mm);
      return fail();
    }
    d::save_distance_images(s);
    test_step(c);
  }
  // Must come before drnu_from_file, which reloads the step temperatures from file and would
  // otherwise replace the ones just measured.
  d::save_step_temperatures(s);
  // The cast drops everything below a tenth of a millimetre: a computed 12.57 mm is passed on as
  // 125, and drnu_from_file stores 12.5 mm.
  drnu_from_file(c, static_cast<int>(cal.params.step_mm * 10));
  if (auto_renew(c) == 1) VX_INF("[%s] Find best step value : OK\n", fn);
  set_drnu_registers(c, 1, 0);
  restore_settings(c, held);
  // Built last, when the step width, the table and the restored DRNU mode are all final.
  d::_construct_calib_param_pk(s, set);
  return 0;
}

// Rebuilds the table from the distance images on file. A positive `step` is used as given in
// tenths of a millimetre, 0 takes the stored width, and a negative value searches for the best
// width first. The result belongs to the depth state and must not be freed; null means the images
// could not be loaded or the table could not be built.
drnuSummary_t *renew_drnu(Chip &c, int step) {
  const char *fn = "calibrateRenewDRNU";
  d::DepthState &s = c.depth;
  if (step < 0) auto_renew(c);
  // Also reached after the search above, so a negative request ends up with the found width, or
  // with the stored one when the search found none.
  if (step <= 0) step = static_cast<int>(s.cal.params.step_mm * 10);
  const int set = d::current_set(s);
  if (d::load_distance_images(s, set) < 0) {
    VX_ERR("[%s] no distance images of set %d\n", fn, set);
    return nullptr;
  }
  if (drnu_from_file(c, step) < 0) return nullptr;
  d::load_step_temperatures(s);
  d::fill_summary(s, false);
  test_step(c);
  d::_construct_calib_param_pk(s, set);
  return &s.cal.summary;
}

// Reports on the calibration in force without rebuilding it. Like renew_drnu, it returns a summary
// that stays owned by the depth state.
drnuSummary_t *show_drnu(Chip &c) {
  d::load_step_temperatures(c.depth);
  d::fill_summary(c.depth, true);
  return &c.depth.cal.summary;
}

namespace {

// What the bad-pixel search switches, put back by its destructor.
class GrayFrameSetup {
 public:
  // The initialisers read every old value before the body changes the first one, so a newly
  // switched setting must be captured up here and not in the body.
  explicit GrayFrameSetup(Chip &c)
      : c_(c),
        small_(c.config.partType == 4 || c.config.partType == 5),
        h_binning_(c.readOutIsHorizontalBinning()),
        v_binning_(c.readOutIsVerticalBinning()),
        column_code_(c.depth.geometry.column_reduction > 1 ? 1 : 0),
        row_code_(code_of(c.depth.geometry.row_reduction)),
        freq_(c.config.currentFreq),
        abs_(c.configIsABS()),
        pi_delay_(c.depth.switches.pi_delay),
        dual_mgx_(c.depth.switches.dual_mgx),
        tof_dcs_(c.config.nDCSTOF),
        dcs_(c.depth.geometry.dcs),
        tof_(c.config.currentMode == 1),
        window_(current_window(c)) {
    d::DepthState &s = c.depth;
    // Each readout setting is changed twice, in the chip and in the depth state, because the depth
    // computation keeps its own idea of the geometry.
    c.readOutEnableVerticalBinning(0);
    c.readOutEnableHorizontalBinning(0);
    d::pru_set_column_reduction(s, 0);
    c.readOutSetRowReduction(0);
    d::pru_set_row_reduction(s, 0);
    c.configSetModulationFrequency(1);
    d::update_frequency(s);
    c.configEnableABS(1);
    s.switches.pi_delay = 1;
    // The readout's phase registers are only touched when MGX was on.
    if (dual_mgx_ != 0) c.readOutEnableDualMGX(0);
    s.switches.dual_mgx = 0;
    c.configSetDCS(4);
    d::pru_set_dcs(s, 4);
    if (tof_) c.load_mode(0);
    if (small_) {
      reg34_ = c.read1(kRegBadPixelControl);
      // Clears bits 4 and 5 and leaves the others: 0x3F becomes 0x0F.
      c.write1(kRegBadPixelControl, static_cast<uint8_t>(reg34_ & ~0x30));
    }
    set_window(c, active_area(c));
    // All four bytes are saved before the fixed integration setting overwrites them.
    c.read(kRegIntegration, integration_);
    c.write(kRegIntegration, std::array<uint8_t, 4>{0, 1, 0, 4});
    reg36_ = c.read1(kRegGrayControl);
    // Sets the two lowest bits on top of the present value; the untouched original goes back in
    // the destructor.
    c.write1(kRegGrayControl, static_cast<uint8_t>(reg36_ | 0x03));
  }
  // Runs on every way out of the search, including its error returns. The directly written
  // registers go back first, then the mode, then the readout settings, and the window last, once
  // binning and reduction are back.
  ~GrayFrameSetup() {
    d::DepthState &s = c_.depth;
    c_.write1(kRegGrayControl, reg36_);
    c_.write(kRegIntegration, integration_);
    if (small_) c_.write1(kRegBadPixelControl, reg34_);
    if (tof_) c_.load_mode(1);
    // Mirrors the constructor: switched back on only if it was on before.
    if (dual_mgx_ != 0) c_.readOutEnableDualMGX(1);
    s.switches.dual_mgx = dual_mgx_;
    s.switches.pi_delay = pi_delay_;
    c_.configSetDCS(tof_dcs_);
    d::pru_set_dcs(s, dcs_);
    c_.configEnableABS(abs_);
    c_.configSetModulationFrequency(freq_);
    d::update_frequency(s);
    c_.readOutSetRowReduction(row_code_);
    d::pru_set_row_reduction(s, row_code_);
    c_.readOutEnableHorizontalBinning(h_binning_);
    d::pru_set_column_reduction(s, column_code_);
    c_.readOutEnableVerticalBinning(v_binning_);
    set_window(c_, window_);
  }
  // A copy would put the settings back a second time when it is destroyed, so copying is ruled
  // out.
  GrayFrameSetup(const GrayFrameSetup &) = delete;
  GrayFrameSetup &operator=(const GrayFrameSetup &) = delete;

 private:
  // Turns a reduction factor into its power-of-two code, rounded up and capped at 3: 1 gives 0, 2
  // gives 1, 3 and 4 give 2, 8 gives 3.
  static int code_of(int factor) {
    int code = 0;
    while (code < 3 && (1 << code) < factor) ++code;
    return code;
  }
  Chip &c_;
  bool small_;
  int h_binning_, v_binning_, column_code_, row_code_, freq_, abs_, pi_delay_, dual_mgx_, tof_dcs_, dcs_;
  bool tof_;
  Window window_;
  // reg34_ holds a chip value only when small_ is set; the destructor tests the same flag before
  // writing it.
  uint8_t reg34_ = 0, reg36_ = 0;
  std::array<uint8_t, 4> integration_{};
};

}  // namespace

// Takes one gray frame and lists each pixel outside the good band as an "x y" line. Returns the
// number of pixels listed, or -1 on failure.
int search_bad_pixels(Chip &c) {
  const char *fn = "calibrationSearchBadPixelsWithMin";
  d::DepthState &s = c.depth;
  char name[d::kCalibNameSize];
  // The name is settled before GrayFrameSetup runs, since that changes mode, frequency and window,
  // which settings() reports as well.
  if (d::bad_pixels_name(name, d::calib_id(c.settings())) < 0) return -1;
  const std::string path = d::data_path(name);
  int count = 0;
  {
    // Lives in its own block so that the chip is back in its former state, and the file object
    // gone, before the result is checked below.
    GrayFrameSetup setup(c);
    std::vector<uint16_t> frame(d::kCaptureSamples);
    pruImage_t img{};
    if (!take_frame(c, frame, img)) {
      VX_ERR("[%s] no frame\n", fn);
      d::pru_set_image(s, nullptr);
      return -1;
    }
    uint16_t *gray = nullptr;
    const int n = d::bw_sorted(s, &gray);
    d::pru_set_image(s, nullptr);
    d::AtomicFile file(path);
    if (!file.is_open()) {
      VX_ERR("[%s] Could not open %s file.\n", fn, path.c_str());
      return -1;
    }
    const int columns = s.geometry.columns;
    // Rows come from the pixels actually delivered, limited to the calibration size; the test
    // avoids a division by zero columns.
    const int rows = std::min<int>(s.cal.rows_max, columns > 0 ? n / columns : 0);
    const int cols = std::min<int>(s.cal.columns_max, columns);
    char line[32];
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        const int v = gray[static_cast<std::size_t>(i) * columns + j];
        if (v >= kGoodGrayLow && v <= kGoodGrayHigh) continue;
        // Image positions become chip coordinates by adding the window start: the first pixel of
        // the frame is written as "4 6". Two ints with separators and terminator need at most 25
        // bytes, so `line` holds them.
        const int len = std::snprintf(line, sizeof line, "%i %i\n", j + 4, i + 6);
        file.write(line, static_cast<std::size_t>(len));
        ++count;
      }
    if (!file.commit()) {
      VX_ERR("[%s] %s could not be written\n", fn, path.c_str());
      return -1;
    }
  }
  const long long size = d::regular_file_size(path);
  // An empty file is a valid result only when no bad pixel was found. With a count above 0 it
  // means the lines were lost, so the file is removed and the search fails.
  if (size < 0 || (size == 0 && count > 0)) {
    std::remove(platform::native_path(path).c_str());
    return -1;
  }
  return count;
}

}  // namespace vx::chip

using vx::chip::current;
namespace d = vx::depth;

extern "C" {

// Applies to the calibration of the current chip. Null turns reporting off; otherwise `context`
// must stay valid as long as the callback is installed, as it is passed back after each measured
// step.
VEXIL_API void calibrationSetDRNUProgress(drnuProgress_t callback, void *context) {
  VX_GUARDED_VOID({
    d::Calibration &cal = current().depth.cal;
    cal.progress = callback;
    cal.progress_context = context;
  });
}
VEXIL_API int calibrationDRNU(void) { return VX_GUARDED(-1, { return vx::chip::calibrate_drnu(current()); }); }
// Same operation as calibrationDRNU under a second exported name; a change in calibrate_drnu
// reaches both.
VEXIL_API int apiCalibrateDRNU(void) { return VX_GUARDED(-1, { return vx::chip::calibrate_drnu(current()); }); }
VEXIL_API int calibrationCreateDRNU_LUT(int step, int frames) {
  return VX_GUARDED(-1, { return vx::chip::create_drnu_step(current(), step, frames); });
}
VEXIL_API int calibrationDRNU_FromFile(int step) {
  return VX_GUARDED(-1, { return vx::chip::drnu_from_file(current(), step); });
}
VEXIL_API int calibrationAutoRenew(void) { return VX_GUARDED(0, { return vx::chip::auto_renew(current()); }); }
VEXIL_API drnuSummary_t *calibrateRenewDRNU(int step) {
  return VX_GUARDED(static_cast<drnuSummary_t *>(nullptr), { return vx::chip::renew_drnu(current(), step); });
}
// `value` follows the rules of renew_drnu: negative searches, 0 keeps the stored width, and 125
// means 12.5 mm.
VEXIL_API drnuSummary_t *apiRenewDRNU(int value) {
  return VX_GUARDED(static_cast<drnuSummary_t *>(nullptr), { return vx::chip::renew_drnu(current(), value); });
}
VEXIL_API drnuSummary_t *calibrateShowDRNU(void) {
  return VX_GUARDED(static_cast<drnuSummary_t *>(nullptr), { return vx::chip::show_drnu(current()); });
}
VEXIL_API drnuSummary_t *apiShowDRNU(void) {
  return VX_GUARDED(static_cast<drnuSummary_t *>(nullptr), { return vx::chip::show_drnu(current()); });
}
VEXIL_API int calibrationTestStep(void) { return VX_GUARDED(0, { return vx::chip::test_step(current()); }); }
VEXIL_API const int16_t *apiLoadTemperatureDRNU(void) {
  return VX_GUARDED(static_cast<const int16_t *>(nullptr), { return d::load_step_temperatures(current().depth); });
}
VEXIL_API int calibrationSearchBadPixelsWithMin(void) {
  return VX_GUARDED(-1, { return vx::chip::search_bad_pixels(current()); });
}

}  // extern "C"
