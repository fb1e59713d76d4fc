// The DRNU calibration files of one camera: their names, their place in the
// data folder, and their loading and saving on a depth state.
//
// Every builder writes into a caller buffer of known size and never past it:
// it returns the length written, or -1 (and an empty text) when the result
// does not fit. Every calibration file lives in the data folder
// (vexil_path_get); the prefix may be Windows-style (".\"), which the
// platform layer accepts as a separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "depth/depth_state.h"

namespace vx::depth {

// Size of every name buffer (the public name functions write into one).
inline constexpr size_t kCalibNameSize = 256;
// Size of a joined path buffer: a data path of 255 characters and a name.
inline constexpr size_t kCalibPathSize = 512;

// The files of one calibration set.
enum class CalibFile {
  images,           // distance images, binary
  params,           // parameters, binary
  params_text,      // parameters, text
  temperatures,     // chip temperature per step, text
  ib_temperatures,  // illumination temperature per step, text
};

// What names a camera's files.
struct CalibId {
  int part_type = 2;
  int wafer_id = 0;
  int chip_id = 0;
};
CalibId calib_id(const ChipSettings &cs);

// "epc635" for part types 4 and 5, "rvk_ex" for every other.
const char *calib_family(int part_type);
// "_20." for set 0, "_10." for any other set.
const char *set_suffix(int set);
// "_20." above 19999 kHz, "_10." above 9999 kHz, else "_5.".
const char *frequency_suffix(uint32_t khz);
// The set of the modulation-frequency mode: 1 for mode 2, else 0.
int mode_set(const ChipSettings &cs);
// The set a camera uses: 0 with external modulation, 1 without.
inline int ext_mod_set(bool ext_mod) { return ext_mod ? 0 : 1; }

// "<family>_<kind>_W%03i_C%03i" + suffix + extension.
int calib_file_name(std::span<char> out, CalibFile kind, const CalibId &id, const char *suffix,
                    const char *extension);
// The images or parameter file of a set: set suffix and "bin".
int set_file_name(std::span<char> out, CalibFile kind, const CalibId &id, int set);
// The calibration package, "calib_and_param_%03i.bin" of the chip ID.
int package_name(std::span<char> out, int chip_id);
// "calibration/PT%02i_W%03i_C%03i_bad_pixels.txt" (a folder of the data folder).
int bad_pixels_name(std::span<char> out, const CalibId &id);

// The names of both sets at once, as the calibration loading needs them.
struct CalibSetNames {
  char images[2][kCalibNameSize] = {};
  char params[2][kCalibNameSize] = {};
};
bool calib_set_names(const CalibId &id, CalibSetNames &out);

// `folder` followed by `name`, with a "/" between them unless `folder` is
// empty or already ends in "/" or "\".
int join_path(std::span<char> out, std::string_view folder, std::string_view name);
// `name` in the data folder.
int data_path(std::span<char> out, std::string_view name);
// The same as a string; empty when it does not fit.
std::string data_path(std::string_view name);

// Size of the regular file at `path`, or -1 when it cannot be opened.
long long regular_file_size(std::string_view path);
// Reads the whole regular file at `path` when it holds at most `limit`
// bytes. False when it cannot be read or is larger.
bool read_file(std::string_view path, std::string &bytes, size_t limit);

// A file that appears under its name only once it is whole: the bytes go to
// a temporary name beside it ("<path>.tmp") and commit() renames it over
// the target. Destroyed uncommitted, the temporary file is removed and the
// target is left as it was.
class AtomicFile {
 public:
  explicit AtomicFile(std::string_view path);
  ~AtomicFile();
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;

  bool is_open() const { return file_ != nullptr; }
  // False once any write failed.
  bool write(const void *data, size_t size);
  bool write(std::string_view text) { return write(text.data(), text.size()); }
  // Flushes, closes and renames; false (target untouched) when anything
  // failed on the way.
  bool commit();

 private:
  std::string path_;
  std::string temp_;
  std::FILE *file_ = nullptr;
  bool ok_ = true;
};

// ---- the files on a depth state (the camera's settings through its link) ----

// 0 when the set's distance images open for reading in the data folder.
int data_file_check(DepthState &s, int set);
// Loads the set's distance images; -1, with the store and the number of
// distances as they were, when the file is missing, holds less than one
// image or is short.
int load_distance_images(DepthState &s, int set);
// Writes the distance images of the current mode's set; -1 on failure.
int save_distance_images(DepthState &s);

// The values of a parameter file of 16, 20 or 24 bytes (false for any
// other length). `file_ib` receives the illumination temperature as the
// file holds it (absent in 16 bytes: `has_ib` false).
struct ParamFile {
  CalibrationParams params;
  bool has_ib = false;
  int32_t file_ib = 0;
};
bool decode_params(std::span<const uint8_t> bytes, ParamFile &out);
// The 24-byte form of the current calibration values.
void encode_params(const Calibration &c, std::span<uint8_t, 24> out);
// The illumination temperature as the parameter file holds it: the file's
// own value while the one in use is what it gave, else the value in use
// less the 200 that loading adds.
int32_t ib_temp_for_file(const Calibration &c);
inline constexpr int kParamFileBytes = 24;

// The built-in values when no parameter file serves.
CalibrationParams default_params();
// Loads the set's parameter file, or the defaults; 0 when the file served,
// -1 when the defaults were taken.
int load_params(DepthState &s, int set);
// Writes the text and the binary parameter files (current mode's set) with
// the current frequency as the calibration frequency; -1 on failure.
int save_params(DepthState &s);

// Per-step temperatures: loading sets the chip temperatures per step and
// the calibration temperature (their mean); null, with nothing changed,
// when the file is missing or holds fewer values than the number of
// distances.
const int16_t *load_step_temperatures(DepthState &s);
int save_step_temperatures(DepthState &s);

// The package of a set: its parameter file followed by its distance images.
// -1 when either is missing or malformed or the package cannot be written.
int _construct_calib_param_pk(DepthState &s, int set);

// The bad pixels found by the search, two values (column, row) per pixel,
// into `out`; the count stored, or -1 when the file is missing or a line
// does not hold one pixel. Stops when `out` is full.
int get_bad_pixels(DepthState &s, std::span<int16_t> out);

}  // namespace vx::depth
