// vexil calibrate: the DRNU calibration of a camera looking at the
// calibration box; vexil calib show: the calibration the camera started with.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "chip/calibration.h"
#include "chip/chip_config.h"
#include "chip/epc_adapter.h"
#include "device_arg.h"

namespace vexil_cli {
namespace {

// Runs the DRNU calibration of an EPC camera, or prints the calibration it started with. Both
// commands first call bind(), which ties the chip layer to the device; the configGet and calibrate
// calls that follow take no device and work on that shared state, so they belong before
// epc_adapter_uninit(). Results go to stdout, while progress and the chip layer's text go to
// stderr, so results can be redirected on their own.
void to_stderr(void *, const char *text) { std::fputs(text, stderr); }

// Only an EPC sensor can be calibrated; the chip layer serves it once bound.
bool bind(vexil_dev_t *dev) {
  const vexil_drv_t *drv = vexil_dev_get_drv(dev);
  if (drv == nullptr || drv->ops != &g_vexil_driver_op_epc) {
    std::fprintf(stderr, "vexil: %s has no epc660/epc635 sensor\n", dev->product);
    return false;
  }
  // Installed before the adapter starts, so that text written during the start goes to stderr too.
  vexil_chip_set_output(to_stderr, nullptr);
  return epc_adapter_init(dev) != 0;
}

// Each default is repeated in the help text of its option below; change both together.
struct CalibrateOptions {
  std::string where;
  int average = 25;
  int delay_us = 150000;
  int diff_temp = 7;
};

// Progress on stderr: a bar redrawn in place on a terminal, a line per step
// otherwise.
struct Progress {
  bool terminal = false;
  static void on_step(void *ctx, int step, int steps, int pass, int temperature) {
    const auto *p = static_cast<const Progress *>(ctx);
    const double celsius = temperature / 10.0;
    if (!p->terminal) {
      std::fprintf(stderr, "step %d/%d measured (pass %d, %.1f degC)\n", step + 1, steps, pass + 1, celsius);
      return;
    }
    constexpr int kWidth = 30;
    // Steps count from 0: step 14 of 50 is the 15th, so 15 * 30 / 50 fills 9 of the 30 places.
    // Without steps the bar is full, which avoids a division by zero.
    const int done = steps > 0 ? (step + 1) * kWidth / steps : kWidth;
    std::string bar(static_cast<std::size_t>(done), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r[%s] step %2d/%d  pass %d  %.1f degC", bar.c_str(), step + 1, steps, pass + 1, celsius);
    // Earlier steps leave the cursor on the line for the next \r to overwrite.
    if (step + 1 == steps) std::fputc('\n', stderr);
    std::fflush(stderr);
  }
};

// A null or empty folder leaves the name relative to the current directory. Backslashes are turned
// first, so one test finds a trailing separator of either kind: "data\" becomes "data/" and gets
// no second slash.
std::string in_data_folder(const std::string &name) {
  const char *prefix = vexil_path_get();
  std::string folder = prefix != nullptr ? prefix : "";
  for (char &c : folder)
    if (c == '\\') c = '/';
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + name;
}

// Wafer 12 and chip 7 with kind "drnu" give "rvk_ex_drnu_W012_C007" before the ending is added, or
// the epc635 prefix for part types 4 and 5. The numbers come from the chip layer, so it must be
// bound.
std::string frequency_name(const char *kind) {
  const int part = configGetPartType();
  char name[VX_CALIB_NAME_SIZE];
  std::snprintf(name, sizeof name, "%s_%s_W%03u_C%03u", part == 4 || part == 5 ? "epc635" : "rvk_ex", kind,
                configGetWaferID(), configGetChipID());
  // The second letter matters: "ibtemperature_drnu" also starts with i but is a csv file.
  configAddEndFileName(name, kind[0] == 'i' && kind[1] == 'm' ? "bin" : "csv");
  return name;
}

void print_steps(const drnuSummary_t *summary) {
  const int steps = calibrateGetNumDistances();
  std::printf("%-24s %d\n", "steps", steps);
  std::printf("  step  mean error (phase)  chip temperature (degC)\n");
  // The table stops at VX_DRNU_MAX_STEPS rows even when the step count is larger. Temperatures are
  // in tenths: 412 prints as 41.2.
  for (int l = 0; l < steps && l < VX_DRNU_MAX_STEPS; ++l)
    std::printf("  %4d  %18d  %23.1f\n", l, summary->meanError[l], summary->temperature[l] / 10.0);
}

void print_values() {
  std::printf("%-24s %d kHz\n", "modulation frequency", configGetModulationFrequency());
  std::printf("%-24s %.4f mm\n", "step", calibrateGetStepCalMM());
  std::printf("%-24s %.1f degC\n", "chip temperature", calibrateGetTempCalib() / 10.0);
  std::printf("%-24s %.1f degC\n", "illumination", calibrateGetIbTempCalib() / 10.0);
  std::printf("%-24s %d\n", "offset (phase)", calibrationGetOffsetDRNU());
}

// Mode 2 uses calibration set 1, every other mode set 0. The parameter file's name and the check
// for stored images both take the set from here, so they agree.
int set_of_mode() { return configGetModFreqMode() == 2 ? 1 : 0; }

bool calibrate(vexil_dev_t *dev, const CalibrateOptions &o) {
  if (!bind(dev)) return false;
  // Frames for the procedure come through the capture engine.
  if (vexil_cap_set_frame_buffer(dev, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT) == 0) return false;
  calibrateSetDRNUAverage(o.average);
  calibrateSetDRNUCalibrateDelay(o.delay_us);
  calibrateSetDRNUDiffTemp(o.diff_temp);
  // Tests stderr, where the bar is drawn, so redirecting stdout does not turn it off.
  Progress progress{::isatty(2) == 1};
  calibrationSetDRNUProgress(&Progress::on_step, &progress);
  const int result = calibrationDRNU();
  // The callback's context is a local of this function, so it is withdrawn before either return.
  calibrationSetDRNUProgress(nullptr, nullptr);
  if (result != 0) {
    epc_adapter_uninit();
    return false;
  }
  std::printf("%-24s %s\n", "product", dev->product);
  print_values();
  const drnuSummary_t *summary = apiShowDRNU();
  if (summary != nullptr) print_steps(summary);
  char params[VX_CALIB_NAME_SIZE];
  calibrationGetParamName(params, set_of_mode());
  char package[64];
  std::snprintf(package, sizeof package, "calib_and_param_%03u.bin", configGetChipID());
  for (const std::string &name : {frequency_name("images_drnu"), std::string(params), frequency_name("drnu"),
                                  frequency_name("temperature_drnu"), frequency_name("ibtemperature_drnu"),
                                  std::string(package)}) {
    const std::string path = in_data_folder(name);
    // A missing file is only marked in the list; the command still succeeds.
    std::printf("%-24s %s%s\n", "file", path.c_str(), std::filesystem::exists(path) ? "" : " (not written)");
  }
  epc_adapter_uninit();
  return true;
}

bool show(vexil_dev_t *dev) {
  if (!bind(dev)) return false;
  std::printf("%-24s %s\n", "product", dev->product);
  std::printf("%-24s wafer %u, chip %u, part type %d\n", "sensor", configGetWaferID(), configGetChipID(),
              configGetPartType());
  print_values();
  const int set = set_of_mode();
  if (calibrationDataFileCheck(set) != 0) {
    std::printf("%-24s none\n", "distance images");
  } else {
    // The table of the images the start-up loaded, at the stored step.
    _calibrationCalcDRNUStd(static_cast<int>(calibrateGetStepCalMM() * 10), set);
    // Read after the call above has rebuilt the table. That call got the step times ten, cut to an
    // integer: 12.57 mm goes in as 125.
    const drnuSummary_t *summary = apiShowDRNU();
    if (summary != nullptr) print_steps(summary);
  }
  epc_adapter_uninit();
  return true;
}

}  // namespace

void add_calibrate_commands(Tool &tool, CLI::App &app) {
  // The options bind to this struct, and both lambdas hold a copy of the pointer, so it lives
  // until the device action has run.
  auto o = std::make_shared<CalibrateOptions>();
  CLI::App *cmd = tool.command(app, "calibrate", "DRNU calibration of a camera looking at the calibration box", [o] {
    return run_on_device(o->where, "calibrate", [o](vexil_dev_t *dev) { return calibrate(dev, *o); });
  });
  add_device_option(*cmd, o->where);
  cmd->add_option("--average", o->average, "distance images averaged per step (default 25)")
      ->transform(number_in(1, 10000))
      ->type_name("N");
  cmd->add_option("--delay", o->delay_us, "microseconds between frames (default 150000)")
      ->transform(number_in(0, 10000000))
      ->type_name("US");
  cmd->add_option("--diff-temp", o->diff_temp,
                  "tenths of a degree the chip may drift during a measurement (default 7; above 999: no measurement, "
                  "the stored images serve)")
      ->transform(number_in(0, 100000))
      ->type_name("TENTHS");

  auto where = std::make_shared<std::string>();
  CLI::App *show_cmd = tool.command(*calib_group(tool, app), "show",
                                    "identity, frequency, step, temperatures and per-step errors of the calibration",
                                    [where] { return run_on_device(*where, "calib show", show); });
  add_device_option(*show_cmd, *where);
}

}  // namespace vexil_cli
