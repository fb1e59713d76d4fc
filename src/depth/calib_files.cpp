// Names, paths and the atomic writer of the DRNU calibration files.
#include "depth/calib_files.h"

#include <cstdarg>
#include <cstring>

#include <chip/calibration.h>
#include "core/arg_check.h"
#include "core/data_path.h"
#include "core/guard.h"
#include "core/log.h"
#include "depth/depth.h"
#include "platform/fs.h"

namespace vx::depth {
namespace {

// snprintf into `out`: the length, or -1 and an empty text when it does not fit.
int format(std::span<char> out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int format(std::span<char> out, const char *fmt, ...) {
  // With no room even for a terminator, nothing may be written.
  if (out.empty()) return -1;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, so a value equal to the size already means a cut text:
  // 8 bytes hold 7 characters.
  if (n < 0 || static_cast<size_t>(n) >= out.size()) {
    // Emptied so that a caller ignoring the result cannot open a file under a truncated name.
    out[0] = '\0';
    return -1;
  }
  return n;
}

const char *kind_word(CalibFile kind) {
  switch (kind) {
    case CalibFile::images: return "images_drnu";
    case CalibFile::params: return "drnu_param";
    case CalibFile::params_text: return "drnu";
    case CalibFile::temperatures: return "temperature_drnu";
    case CalibFile::ib_temperatures: return "ibtemperature_drnu";
  }
  return "drnu";
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

CalibId calib_id(const ChipSettings &cs) { return {cs.part_type, cs.wafer_id, cs.chip_id}; }

const char *calib_family(int part_type) { return part_type == 4 || part_type == 5 ? "epc635" : "rvk_ex"; }

// The suffix brings the dot, so extensions are passed without one. Every set other than 0 counts
// as the second.
const char *set_suffix(int set) { return set == 0 ? "_20." : "_10."; }

// Picks the highest step reached: 20000 and up, 10000 and up, or the rest; 12000 kHz gives "_10.".
const char *frequency_suffix(uint32_t khz) {
  if (khz > 19999) return "_20.";
  if (khz > 9999) return "_10.";
  return "_5.";
}

int mode_set(const ChipSettings &cs) { return cs.mod_freq_mode == 2 ? 1 : 0; }

// Null suffix or extension counts as empty. Wafer 12, chip 3, set 0 and the images kind end in
// "images_drnu_W012_C003_20.bin". The widths are minimums, so larger ids lengthen the name.
int calib_file_name(std::span<char> out, CalibFile kind, const CalibId &id, const char *suffix,
                    const char *extension) {
  return format(out, "%s_%s_W%03i_C%03i%s%s", calib_family(id.part_type), kind_word(kind), id.wafer_id, id.chip_id,
                suffix != nullptr ? suffix : "", extension != nullptr ? extension : "");
}

int set_file_name(std::span<char> out, CalibFile kind, const CalibId &id, int set) {
  return calib_file_name(out, kind, id, set_suffix(set), "bin");
}

int package_name(std::span<char> out, int chip_id) { return format(out, "calib_and_param_%03i.bin", chip_id); }

// Includes its folder, so the buffer must allow for more than the bare name.
int bad_pixels_name(std::span<char> out, const CalibId &id) {
  return format(out, "calibration/PT%02i_W%03i_C%03i_bad_pixels.txt", id.part_type, id.wafer_id, id.chip_id);
}

bool calib_set_names(const CalibId &id, CalibSetNames &out) {
  bool ok = true;
  for (int set = 0; set < 2; ++set) {
    // The call stands before "&& ok" so that it still runs after a failure and every buffer gets
    // defined content.
    ok = set_file_name(out.images[set], CalibFile::images, id, set) >= 0 && ok;
    ok = set_file_name(out.params[set], CalibFile::params, id, set) >= 0 && ok;
  }
  return ok;
}

// The views need not be terminated, hence the explicit lengths. "data" and "a.bin" give
// "data/a.bin"; an empty folder or one ending in a separator gets no extra slash.
int join_path(std::span<char> out, std::string_view folder, std::string_view name) {
  const bool bare = folder.empty() || is_separator(folder.back());
  return format(out, "%.*s%s%.*s", static_cast<int>(folder.size()), folder.data(), bare ? "" : "/",
                static_cast<int>(name.size()), name.data());
}

int data_path(std::span<char> out, std::string_view name) {
  const char *prefix = core::path_prefix();
  // A null prefix must become "" first, since a string_view cannot be built from null.
  return join_path(out, prefix != nullptr ? prefix : "", name);
}

// An empty string means the path did not fit.
std::string data_path(std::string_view name) {
  char buf[kCalibPathSize];
  return data_path(buf, name) < 0 ? std::string() : std::string(buf);
}

// -1 covers both a failed open and a failed seek; an empty file gives 0.
long long regular_file_size(std::string_view path) {
  std::string why;
  std::FILE *f = platform::open_regular_file(path, platform::FileUse::read, why);
  if (f == nullptr) return -1;
  long long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fclose(f);
  return size;
}

// The limit is enforced on the bytes really read, so a file that grows meanwhile cannot exceed it.
// Exactly limit bytes are accepted, an empty file succeeds, and a failure leaves bytes empty.
bool read_file(std::string_view path, std::string &bytes, size_t limit) {
  bytes.clear();
  std::string why;
  std::FILE *f = platform::open_regular_file(path, platform::FileUse::read, why);
  if (f == nullptr) return false;
  char buf[4096];
  size_t got;
  bool ok = true;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (bytes.size() + got > limit) {
      ok = false;
      break;
    }
    bytes.append(buf, got);
  }
  if (std::ferror(f) != 0) ok = false;
  std::fclose(f);
  if (!ok) bytes.clear();
  return ok;
}

// The temporary file sits beside the target, so the final rename stays within one folder. A failed
// open shows up later as false from write and commit.
AtomicFile::AtomicFile(std::string_view path) : path_(path), temp_(std::string(path) + ".tmp") {
  std::string why;
  file_ = platform::open_regular_file(temp_, platform::FileUse::write, why);
}

// Without a commit the temporary file is dropped and the target stays as it was. commit clears
// file_, so nothing happens here afterwards.
AtomicFile::~AtomicFile() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  std::remove(platform::native_path(temp_).c_str());
}

// A failure sticks: later writes are refused and commit will not replace the target.
bool AtomicFile::write(const void *data, size_t size) {
  if (file_ == nullptr || !ok_) return false;
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) ok_ = false;
  return ok_;
}

// Flush and close come before the rename and both results count, since buffered data may fail only
// then. They are evaluated separately so the file is closed even after a failed flush.
bool AtomicFile::commit() {
  if (file_ == nullptr) return false;
  const bool flushed = std::fflush(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  const std::string temp = platform::native_path(temp_);
  if (!ok_ || !flushed || !closed || std::rename(temp.c_str(), platform::native_path(path_).c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// Tests only that the set's image file can be opened; neither its content nor the parameter file
// is looked at.
int data_file_check(DepthState &s, int set) {
  char name[kCalibNameSize];
  char path[kCalibPathSize];
  if (set_file_name(name, CalibFile::images, calib_id(link(s).settings()), set) < 0 || data_path(path, name) < 0)
    return -1;
  std::string why;
  std::FILE *f = platform::open_regular_file(path, platform::FileUse::read, why);
  if (f == nullptr) return -1;
  std::fclose(f);
  return 0;
}

}  // namespace vx::depth

using namespace vx::depth;

namespace {

// The public name calls write into a buffer of kCalibNameSize bytes.
int public_set_name(const char *fn, char *name, int set, CalibFile kind) {
  if (name == nullptr) {
    vx::core::has_buffer(fn, "name", name, kCalibNameSize);
    return -1;
  }
  // The buffer size is taken on trust from the caller. Success returns the set number, not 0.
  if (set_file_name(std::span<char>(name, kCalibNameSize), kind, calib_id(link(current()).settings()), set) < 0)
    return -1;
  return set;
}

}  // namespace

extern "C" {

int calibrationGetDistanceImagesName(char *name, int set) {
  return VX_GUARDED(-1, { return public_set_name("calibrationGetDistanceImagesName", name, set, CalibFile::images); });
}

int calibrationGetParamName(char *name, int set) {
  return VX_GUARDED(-1, { return public_set_name("calibrationGetParamName", name, set, CalibFile::params); });
}

int calibrationDataFileCheck(int set) { return VX_GUARDED(-1, { return data_file_check(current(), set); }); }

// The terminator is searched only within kCalibNameSize bytes, so an unterminated name is refused.
// The length test uses >= to leave room for the terminator: 10 + 4 + 3 characters need 18 bytes.
// The suffix follows the current modulation frequency, not a set number.
int configAddEndFileName(char *name, const char *extension) {
  return VX_GUARDED(-1, {
    if (!vx::core::has_buffer("configAddEndFileName", "name", name, kCalibNameSize)) return -1;
    const void *end = std::memchr(name, '\0', kCalibNameSize);
    if (end == nullptr) return -1;
    const size_t used = static_cast<size_t>(static_cast<const char *>(end) - name);
    const char *suffix = frequency_suffix(link(current()).settings().modulation_khz);
    const char *ext = extension != nullptr ? extension : "";
    // Nothing is appended unless suffix and extension fit whole.
    if (used + std::strlen(suffix) + std::strlen(ext) >= kCalibNameSize) return -1;
    std::strcat(name, suffix);
    std::strcat(name, ext);
    return 0;
  });
}

}  // extern "C"
