// The calibration package in the camera's flash. The factory calibration
// is what the DRNU procedure measures on this camera in the calibration
// box: at every delay step of the DLL, each pixel's phase distance
// (30000ths of the unambiguous range, unwrapped across steps as the
// procedure unwraps it) for the module's signal delay, the camera's own
// pixel delays, periodic phase error and temperature drift, noise-free. The package is the 17-byte
// header and a zip archive holding the packed calibration file
// ("calib_and_param_NNN.bin") and the lens file ("lens_param.txt").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vcam/camera_options.h"
#include "vcam/tof_model.h"

namespace vexil::vcam {

// Every pixel of the calibration box sees its target at this distance
// along its ray: the path the procedure takes for delay step 0.
inline constexpr double kBoxDistance = 0.295;
// The die temperature of the factory, at which the drift is (nearly) zero.
inline constexpr double kFactoryDieCelsius = TofModel::kReferenceChip;
// The parameter file holds the illumination temperature this far (tenths)
// below the reading: its loader adds it back.
inline constexpr int32_t kStoredIlluminationBias = 200;
// A pixel that does not respond gives four equal samples: half a period.
inline constexpr uint16_t kNoPhase = 15000;
// The package travels as one frame into the host's frame buffer.
inline constexpr std::size_t kMaxCalibrationPackage = 12288000;
inline constexpr std::size_t kPackageHeaderSize = 17;
inline constexpr std::size_t kParameterPartSize = 24;

struct FactoryCalibration {
  uint32_t frequency_khz = 0;
  int32_t offset = 0;                    // integer mean of image 0
  int32_t temperature = 0;               // mean chip reading, tenths of a degree
  double step_mm = 0;                    // apparent distance of one delay step
  int32_t illumination_reading = 0;      // tenths of a degree
  uint16_t width = 0, height = 0;        // the active area
  int steps = 0;
  std::vector<uint16_t> images;          // steps images, row-major, row 0 at the top

  uint16_t at(int step, int column, int row) const {
    return images[(static_cast<std::size_t>(step) * height + row) * width + column];
  }
};

FactoryCalibration measure_factory_calibration(const CameraOptions& o, const TofModel& tof);
// The 24-byte parameter part (frequency kHz, offset, temperature, step mm,
// illumination temperature as stored) followed by the images.
std::vector<uint8_t> packed_calibration_file(const FactoryCalibration& c);
std::string packed_file_name(uint16_t chip_id);  // "calib_and_param_%03i.bin"
// "lens_param.txt": eleven lines, each value followed by a space and its name.
std::string lens_file_text(const Lens& lens = kCameraLens);

struct CalibrationPackage {
  std::vector<uint8_t> bytes;  // empty: none
  uint8_t valid = 1;           // byte 0 of parameter 8
};
// What o.calibration asks for (Default must be resolved by the caller).
CalibrationPackage build_calibration_package(const CameraOptions& o, const TofModel& tof);

}  // namespace vexil::vcam
