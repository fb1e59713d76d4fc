// The calibration package of an EPC camera once it is on disk: unpacking
// "calibration.bin" (17-byte header and a zip archive) into the data
// folder, finding the packed calibration file among what came out and
// splitting it into the two DRNU files; and the lens description file.
// Nothing here talks to a camera, so the unpacking can be run on any bytes.
//
// Every file this writes or removes lies in the data folder it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexil.h"

namespace vx::driver::epc {

// The host's frame buffer for the upload frame; a package is never larger.
inline constexpr uint32_t kMaxPackageBytes = 12288000;
inline constexpr std::size_t kPackageHeaderBytes = 17;
// The distance-images file holds at most this many images.
inline constexpr int kMaxCalibrationImages = 30;

// What unpacking needs of the camera, and who hears of its progress.
struct Unpack {
  const char *folder = "";          // the data folder (path prefix)
  uint16_t chip_id = 0;             // names the packed file
  int image_width = 320;            // one calibration image of the sensor
  int image_height = 240;
  const char *param_name = nullptr; // the DRNU files of the set in use
  const char *dist_name = nullptr;
  vexil_calib_progress_cb_t progress = nullptr;
  void *ctx = nullptr;

  void report(int stage, uint32_t done, uint32_t total) const {
    if (progress != nullptr) progress(stage, done, total, ctx);
  }
};

// Unpacks "calibration.bin" of the folder and splits the packed file; every
// failure is logged. True when the set's DRNU files were written. Removes
// "calibration.bin" and "tmp.zip" whatever happens.
bool calib_pk_parse(const Unpack &u);
// Finds the packed file in the folder (the one named after the chip, else
// the first "calib_and_param*.bin") and splits it.
bool parase_file(const Unpack &u);
// Splits the packed file at `path` into the set's DRNU files; the packed
// file is removed once both are in place.
bool parse_file_ex(const Unpack &u, const char *path);

// The length of the parameter part of a packed file of `size` bytes: 16, 20
// or 24 when the rest is 1 to 30 whole images of width x height 16-bit
// values; 0 when the file does not split.
std::size_t parameter_part(uint64_t size, int width, int height);

// The lens the EPC cameras are built with, for 640 x 480 images.
extern const vx_lens_param_t kBuiltInLens;

// Reads "lens_param.txt" at `path` into `lens` line by line (values in the
// C locale); lines without a value, and values that do not fit their field,
// leave it as it was. True when each of the eleven fields got its value and
// no line more carried one.
bool read_lens_file(const char *path, vx_lens_param_t &lens);

// `lens` scaled to a width x height frame, when its size is a whole multiple
// of the frame's (false, logged, otherwise).
bool scale_lens(const vx_lens_param_t &lens, vx_lens_param_t &out, int width, int height);

}  // namespace vx::driver::epc
