// Loading and saving the DRNU calibration files on a depth state: distance
// images, parameters, per-step temperatures, the package and the bad
// pixels. Loaders change nothing unless the whole file serves; writers
// write through a temporary file so that a file is either whole or absent.
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <chip/calibration.h>
#include "core/arg_check.h"
#include "core/guard.h"
#include "core/log.h"
#include "depth/calib_files.h"
#include "depth/depth.h"
#include "platform/byte_order.h"
#include "platform/fs.h"

namespace vx::depth {
namespace {

// Used in both directions: used_ib_temp adds it on loading and ib_temp_for_file takes it off for
// saving, so a file value of 141 is used as 341 and saved as 141 again. Changing it would alter
// the meaning of existing files.
constexpr int32_t kIbFileOffset = 200;    // loading adds it to the file's illumination temperature
constexpr int32_t kIbFromChipOffset = 100;  // no illumination temperature: chip's plus this
// Divided by the range in cm it gives the start distance as a phase: 708 for a range of 1250 cm.
// set_drnu_mode derives the same default offset from a constant of its own, so the two values must
// stay equal.
constexpr double kStartOffsetPhaseCm = 885000.0;
constexpr size_t kCopyChunk = 4096;
constexpr size_t kTextLimit = 1u << 16;     // a temperature file: 30 short lines
constexpr size_t kBadPixelLimit = 4u << 20;  // a line per pixel of the whole array fits well

// Callers add in 64 bits and clamp here, because a damaged file can hold a temperature near the
// 32-bit limit, where a plain int addition would overflow. 2147483647 plus 200 stays 2147483647.
int32_t saturate32(long long v) {
  return static_cast<int32_t>(std::clamp<long long>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Low word first, whatever the byte order of the host. The high word is widened before the shift,
// since shifting a 32-bit value by 32 is undefined.
uint64_t get64(const uint8_t *p) { return le::get32(p) | static_cast<uint64_t>(le::get32(p + 4)) << 32; }
void put64(uint8_t *p, uint64_t v) {
  le::put32(p, static_cast<uint32_t>(v));
  le::put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// One integer as "%i" reads it: leading blanks, a sign, then hexadecimal
// after "0x", octal after a leading 0, else decimal. Trailing text is left.
bool scan_int(std::string_view text, long long &value) {
  // The newline is absent from the blanks because next_line has already cut it off; the "\r" of a
  // Windows line ending counts as blank. Text of blanks alone is a failure, not a zero.
  size_t i = text.find_first_not_of(" \t\r\v\f");
  if (i == std::string_view::npos) return false;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  // The prefix counts only with a hexadecimal digit behind it: "0x1F" gives 31, while a bare "0x"
  // falls to the octal branch and gives 0 with the "x" left over.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && i + 2 < text.size() &&
      std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
    base = 16;
    // std::from_chars does not accept a "0x" prefix itself, so it has to be stepped over.
    i += 2;
  } else if (i < text.size() && text[i] == '0') {
    // The leading zero stays in the text and is read as an octal digit, so "0" alone still gives 0
    // and "017" gives 15. "08" gives 0, as the 8 ends the number.
    base = 8;
  }
  // Read as unsigned, because from_chars then refuses a second sign: "--5" fails. A sign with
  // nothing after it fails too, on the empty range.
  unsigned long long magnitude = 0;
  const char *first = text.data() + i;
  const auto r = std::from_chars(first, text.data() + text.size(), magnitude, base);
  if (r.ec != std::errc() || r.ptr == first) return false;
  // Keeps the negation below from overflowing. The most negative 64-bit value is refused along
  // with the positive overflow.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
  value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
}

void append_int(std::string &out, long long v) {
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room and its error code needs no test.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
  out.push_back('\n');
}

// "%2.4f\n" in the C locale.
void append_fixed4(std::string &out, double v) {
  // The largest double has 309 digits before the point; with sign, point and four decimals it
  // fits. The width of 2 in the format needs no code, since the shortest number, "0.0000", is
  // already longer. 298.2 becomes "298.2000".
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  if (r.ec == std::errc()) out.append(buf, r.ptr);
  out.push_back('\n');
}

// The size of one calibration image in values; 0 when the size is unusable.
size_t plane_values(const Calibration &c) {
  // calibrateSetWidth and calibrateSetHeight store what they are given, so the size is checked
  // here, with the product in 64 bits so that two large values cannot overflow. Callers must stop
  // on 0 before they divide by the plane size.
  if (c.width <= 0 || c.height <= 0 || static_cast<long long>(c.width) * c.height > kArrayPixels) return 0;
  return static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
}

// Path of a binary file, chosen by calibration set. An empty result means that the name or the
// joined path did not fit. `set` must already be 0 or 1.
std::string set_path(DepthState &s, CalibFile kind, int set) {
  char name[kCalibNameSize];
  if (set_file_name(name, kind, calib_id(link(s).settings()), set) < 0) return {};
  return data_path(name);
}

// Path of a text file, chosen by the present modulation frequency and not by the set: 12000 kHz
// gives a name ending in "_10.csv". Saving and loading must therefore happen in the same frequency
// band to meet the same file.
std::string frequency_path(DepthState &s, CalibFile kind) {
  const ChipSettings cs = link(s).settings();
  char name[kCalibNameSize];
  if (calib_file_name(name, kind, calib_id(cs), frequency_suffix(cs.modulation_khz), "csv") < 0) return {};
  return data_path(name);
}

// A failed write skips the commit, and the destructor of AtomicFile then drops the temporary file,
// leaving an earlier target as it was.
bool write_whole(const std::string &path, std::string_view bytes) {
  if (path.empty()) return false;
  AtomicFile f(path);
  return f.write(bytes) && f.commit();
}

// Needs temp_calib decoded first, as the 16-byte form derives its value from it: a chip
// temperature of 361 gives 461. With a value in the file, 141 gives 341.
int32_t used_ib_temp(const ParamFile &p) {
  return p.has_ib ? saturate32(static_cast<long long>(p.file_ib) + kIbFileOffset)
                  : saturate32(static_cast<long long>(p.params.temp_calib) + kIbFromChipOffset);
}

// set_calibration has to run first: it replaces the parameters that the lines after it read. It
// refuses a step that is not positive and finite, so callers pass a step they have checked.
void take_params(DepthState &s, const CalibrationParams &p, bool measured, const ParamFile *file) {
  set_calibration(s, p, measured);
  Calibration &c = s.cal;
  // The raw file value is kept beside the one derived from it, so that ib_temp_for_file can hand
  // it back unchanged on the next save. Defaults and 16-byte files have none to keep.
  c.ib_temp_file_known = file != nullptr && file->has_ib;
  c.ib_temp_file = c.ib_temp_file_known ? file->file_ib : 0;
  c.ib_temp_from_file = c.params.ib_temp_calib;
  const Ranges rg = ranges(s, link(s).settings().modulation_khz);
  // Without a usable range the earlier default offset stays. For 1250 cm and an offset of 8364 the
  // result is 708 - 8364 = -7656; negative values are normal here. offset_phase is left alone
  // until calibrationEnableDefaultOffset or set_drnu_mode sets it.
  if (rg.range_cm > 0)
    c.default_offset_phase = saturate32(static_cast<long long>(kStartOffsetPhaseCm / rg.range_cm - c.params.offset_drnu));
}

}  // namespace

// Takes one line off the front of `text` and returns false once nothing is left. A last line
// without a newline still counts, and a final newline adds no empty line: "5\n6" and "5\n6\n" both
// give two lines. An empty line in the middle is returned as empty.
bool next_line(std::string_view &text, std::string_view &line) {
  if (text.empty()) return false;
  const size_t end = text.find('\n');
  line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return true;
}

// ---- distance images ----

int load_distance_images(DepthState &s, int set) {
  const char *fn = "calibrationLoadDistanceImages";
  // The set indexes two-element arrays further on, so any value but 0 is folded to 1.
  set = set != 0 ? 1 : 0;
  const std::string path = set_path(s, CalibFile::images, set);
  const size_t plane = plane_values(s.cal);
  if (path.empty() || plane == 0) return -1;
  const long long size = regular_file_size(path);
  const size_t plane_bytes = plane * 2;
  // No size to go by: as many images as the store holds, which then must be there.
  size_t n = kMaxDistances;
  // The division rounds down, so a file of two and a half images loads two, and one with more than
  // the store holds loads kMaxDistances. Less than one image gives 0, which the read below turns
  // into a failure.
  if (size > 0) n = std::min<size_t>(static_cast<size_t>(size) / plane_bytes, kMaxDistances);
  std::string why;
  std::FILE *f = platform::open_regular_file(path, platform::FileUse::read, why);
  if (f == nullptr) {
    VX_DBG("[%s] Can not open %s file\n", fn, path.c_str());
    return -1;
  }
  VX_DBG("[%s] %s\n", fn, path.c_str());
  std::vector<uint8_t> bytes(n * plane_bytes);
  // The test of n comes first because reading zero bytes into an empty buffer would otherwise
  // compare equal and pass as success.
  const bool whole = n > 0 && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  if (!whole) {
    // Less than one image, or fewer bytes than announced: the images and
    // the number of distances stay as they were.
    VX_ERR("[%s] Loading failed\n", fn);
    return -1;
  }
  // Decoded value by value, so the little-endian file reads alike on any host. The state is first
  // touched by set_distance_images, which also computes the bounds per pixel and sets the number
  // of distances.
  std::vector<uint16_t> images(n * plane);
  for (size_t i = 0; i < images.size(); ++i) images[i] = le::get16(&bytes[2 * i]);
  return set_distance_images(s, set, images, static_cast<int>(n)) ? 0 : -1;
}

int save_distance_images(DepthState &s) {
  const char *fn = "calibrationSaveDistanceImages";
  Calibration &c = s.cal;
  // The set the loaders read back, so that the images stay beside the
  // parameters of the same calibration.
  const int set = mode_set(link(s).settings());
  const std::string path = set_path(s, CalibFile::images, set);
  const size_t plane = plane_values(c);
  const size_t n = static_cast<size_t>(std::clamp(c.num_distances, 0, kMaxDistances));
  // num_distances is shared by both sets and calibrateSetNumDistances can change it without
  // loading anything, so the store of this set may be empty or too short. Without the size test
  // the loop would read past its end.
  if (path.empty() || plane == 0 || n == 0 || c.images[set].size() < n * plane) {
    VX_ERR("[%s] no distance images to save\n", fn);
    return -1;
  }
  VX_DBG("[%s] %s\n", fn, path.c_str());
  AtomicFile f(path);
  if (!f.is_open()) {
    VX_ERR("[%s] %s open failed\n", fn, path.c_str());
    return -1;
  }
  std::vector<uint8_t> bytes(plane * 2);
  for (size_t l = 0; l < n; ++l) {
    for (size_t j = 0; j < plane; ++j) le::put16(&bytes[2 * j], c.images[set][l * plane + j]);
    // The result is not tested here: AtomicFile remembers a failed write and commit() then returns
    // false.
    f.write(bytes.data(), bytes.size());
  }
  return f.commit() ? 0 : -1;
}

// ---- parameters ----

bool decode_params(std::span<const uint8_t> bytes, ParamFile &out) {
  const size_t n = bytes.size();
  // The 20-byte form is the 24-byte one without the leading frequency; the 16-byte form also lacks
  // the illumination temperature at the end.
  if (n != 16 && n != 20 && n != 24) return false;
  ParamFile p;
  const uint8_t *b = bytes.data();
  // Stepping over the frequency lets all three forms share the offsets below: step at 8,
  // illumination temperature at 16. The shorter forms leave frequency_khz at its initial value.
  if (n == 24) {
    p.params.frequency_khz = le::get32(b);
    b += 4;
  }
  p.params.offset_drnu = static_cast<int32_t>(le::get32(b));
  p.params.temp_calib = static_cast<int32_t>(le::get32(b + 4));
  // Any bit pattern is accepted, including NaN, zero and negative numbers; load_params decides
  // whether the step can serve.
  p.params.step_mm = std::bit_cast<double>(get64(b + 8));
  p.has_ib = n != 16;
  if (p.has_ib) p.file_ib = static_cast<int32_t>(le::get32(b + 16));
  p.params.ib_temp_calib = used_ib_temp(p);
  out = p;
  return true;
}

// A plain subtraction would not undo a saturated load: a file value of 2147483600 is used as
// 2147483647, and less 200 that is a different number. So the file's own value is returned while
// the one in use is unchanged; a new value of 400 is written as 200.
int32_t ib_temp_for_file(const Calibration &c) {
  if (c.ib_temp_file_known && c.params.ib_temp_calib == c.ib_temp_from_file) return c.ib_temp_file;
  return saturate32(static_cast<long long>(c.params.ib_temp_calib) - kIbFileOffset);
}

// The offsets must mirror the 24-byte branch of decode_params, where the step starts at byte 12,
// which is not a multiple of 8. It is therefore copied as two words, not through a double pointer.
void encode_params(const Calibration &c, std::span<uint8_t, 24> out) {
  le::put32(&out[0], c.params.frequency_khz);
  le::put32(&out[4], static_cast<uint32_t>(c.params.offset_drnu));
  le::put32(&out[8], static_cast<uint32_t>(c.params.temp_calib));
  put64(&out[12], std::bit_cast<uint64_t>(c.params.step_mm));
  le::put32(&out[20], static_cast<uint32_t>(ib_temp_for_file(c)));
}

// ib_temp_calib is the value in use, with the file offset already in it, so saving these defaults
// writes 141. load_params applies them as not measured, which keeps the temperature terms off.
CalibrationParams default_params() {
  CalibrationParams p;
  p.offset_drnu = 8364;
  p.temp_calib = 361;
  p.ib_temp_calib = 341;
  p.step_mm = 298.2;
  return p;
}

// Leaves usable parameters in the state in both outcomes; -1 tells that they are the defaults.
// set_calibration remembers measured values under the set of the current mode, so `set` should be
// that set, as in calibrationLoadDRNU_LUT.
int load_params(DepthState &s, int set) {
  const char *fn = "calibrationLoadDRNU_LUT";
  const std::string path = set_path(s, CalibFile::params, set != 0 ? 1 : 0);
  std::string bytes;
  ParamFile file;
  bool served = false;
  // One byte more than the longest form, so a 25-byte file is still read and then refused by
  // decode_params. Larger files fail here, and the size lookup tells them from a missing file.
  if (path.empty() || !read_file(path, bytes, kParamFileBytes + 1)) {
    const long long size = path.empty() ? -1 : regular_file_size(path);
    if (size < 0) VX_DBG("[%s] Can not open %s file\n", fn, path.c_str());
    else VX_WRN("[%s] %s: %lld bytes is not a parameter file, defaults used\n", fn, path.c_str(), size);
  } else if (!decode_params({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, file)) {
    // Only the 16-, 20- and 24-byte forms exist; anything else is damaged.
    VX_WRN("[%s] %s: %zu bytes is not a parameter file, defaults used\n", fn, path.c_str(), bytes.size());
  } else {
    const CalibrationParams &p = file.params;
    if (bytes.size() == 24) VX_DBG("[%s] Clib Freq:%d k\n", fn, static_cast<int>(p.frequency_khz));
    VX_DBG("[%s] gOffsetDRNU_Temp0:%d\n", fn, p.offset_drnu);
    VX_DBG("[%s] gTempCal0:%d\n", fn, p.temp_calib);
    VX_DBG("[%s] gTempCalIb0:%d\n", fn, p.ib_temp_calib);
    VX_DBG("[%s] gStepCalMM0:%2.4f\n", fn, p.step_mm);
    // The step divides every correction: a file cannot bring zero or less.
    served = std::isfinite(p.step_mm) && p.step_mm > 0.0;
    if (!served) VX_WRN("[%s] %s: step %g mm cannot serve, defaults used\n", fn, path.c_str(), p.step_mm);
  }
  if (served) take_params(s, file.params, true, &file);
  else take_params(s, default_params(), false, nullptr);
  return served ? 0 : -1;
}

int save_params(DepthState &s) {
  const char *fn = "calibrationSaveDRNU_LUT";
  Calibration &c = s.cal;
  const ChipSettings cs = link(s).settings();
  c.params.frequency_khz = cs.modulation_khz;
  // Taken once, before the record of the file value is renewed below, so that the text and the
  // binary file hold the same number.
  const int32_t file_ib = ib_temp_for_file(c);

  const std::string text_path = frequency_path(s, CalibFile::params_text);
  std::string text;
  // One value per line in the order of the binary form: frequency, offset, chip temperature, step,
  // illumination temperature.
  append_int(text, c.params.frequency_khz);
  append_int(text, c.params.offset_drnu);
  append_int(text, c.params.temp_calib);
  append_fixed4(text, c.params.step_mm);
  append_int(text, file_ib);
  // The text file goes first; when it fails, the binary file that load_params reads is not
  // touched.
  if (text_path.empty() || !write_whole(text_path, text)) {
    VX_ERR("[%s] %s open failed\n", fn, text_path.c_str());
    return -1;
  }

  const std::string path = set_path(s, CalibFile::params, mode_set(cs));
  if (path.empty()) {
    VX_ERR("[%s] %s open failed\n", fn, path.c_str());
    return -1;
  }
  AtomicFile f(path);
  if (!f.is_open()) {
    VX_ERR("[%s] %s open failed\n", fn, path.c_str());
    return -1;
  }
  std::array<uint8_t, kParamFileBytes> bytes{};
  encode_params(c, bytes);
  f.write(bytes.data(), 20);
  VX_TRC("[%s] save ib temperature:%d\n", fn, file_ib);
  // The last four bytes are the illumination temperature. Both writes go to the same temporary
  // file, so no reader finds the first 20 bytes alone under the final name.
  f.write(bytes.data() + 20, 4);
  if (!f.commit()) {
    VX_ERR("[%s] %s write failed\n", fn, path.c_str());
    return -1;
  }
  // The file now holds this value for the one in use.
  c.ib_temp_file_known = true;
  c.ib_temp_file = file_ib;
  c.ib_temp_from_file = c.params.ib_temp_calib;
  return 0;
}

// ---- per-step temperatures ----

const int16_t *load_step_temperatures(DepthState &s) {
  const char *fn = "calibrationLoadTemperatureDRNU";
  Calibration &c = s.cal;
  const std::string path = frequency_path(s, CalibFile::temperatures);
  std::string text;
  if (path.empty() || !read_file(path, text, kTextLimit)) {
    VX_DBG("[%s] Can not open %s file\n", fn, path.c_str());
    return nullptr;
  }
  // Zero distances are refused further down, which also protects the division for the mean.
  const int n = std::clamp(c.num_distances, 0, kMaxDistances);
  // Filled apart from the state, so a file that breaks off in the middle leaves the temperatures
  // in use untouched.
  std::array<int16_t, kMaxDistances> values{};
  int got = 0;
  std::string_view rest = text, line;
  // One value per step: no more than the steps, and never past the table.
  while (got < n && next_line(rest, line)) {
    long long v = 0;
    // A blank, unreadable or out-of-range line ends the reading instead of being skipped, because
    // skipping would shift later temperatures to the wrong step. Text after the number is ignored,
    // and so are lines beyond the number of steps.
    if (!scan_int(line, v) || v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max())
      break;
    values[static_cast<size_t>(got++)] = static_cast<int16_t>(v);
  }
  if (n == 0 || got < n) {
    VX_WRN("[%s] %s holds %d of %d temperatures: not taken\n", fn, path.c_str(), got, n);
    return nullptr;
  }
  long long sum = 0;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    sum += values[i];
    c.step_temp[i] = values[i];
  }
  // The mean is cut toward zero: 360, 361 and 363 give 361. It replaces the chip temperature that
  // came with the parameter file, so this loader has to run after load_params to take effect.
  c.params.temp_calib = static_cast<int32_t>(sum / n);
  VX_DBG("[%s] gTempCal= %d\n", fn, c.params.temp_calib);
  // Points into the state's own table: the caller must not free it, and a later load changes its
  // contents. Entries past the number of distances keep older values.
  return c.step_temp.data();
}

int save_step_temperatures(DepthState &s) {
  const char *fn = "calibrationSaveTemperatureDRNU";
  const Calibration &c = s.cal;
  const int n = std::clamp(c.num_distances, 0, kMaxDistances);
  int result = 0;
  // The two files are independent: when one fails the other is still attempted, and the result is
  // -1.
  for (const CalibFile kind : {CalibFile::temperatures, CalibFile::ib_temperatures}) {
    const auto &values = kind == CalibFile::temperatures ? c.step_temp : c.step_ib_temp;
    std::string text;
    for (int i = 0; i < n; ++i) append_int(text, values[static_cast<size_t>(i)]);
    const std::string path = frequency_path(s, kind);
    if (path.empty() || !write_whole(path, text)) {
      VX_ERR("[%s] %s open failed\n", fn, path.c_str());
      result = -1;
    }
  }
  return result;
}

// ---- package ----

int _construct_calib_param_pk(DepthState &s, int set) {
  const char *fn = "_construct_calib_param_pk";
  set = set != 0 ? 1 : 0;
  const ChipSettings cs = link(s).settings();
  char name[kCalibNameSize];
  // The name carries the chip ID but not the set, so packing one set replaces the package made
  // from the other.
  const std::string path = package_name(name, cs.chip_id) < 0 ? std::string() : data_path(name);
  VX_INF("[%s] Fname:%s\n", fn, path.c_str());
  if (path.empty()) return -1;
  std::string params;
  if (!read_file(set_path(s, CalibFile::params, set), params, 64)) {
    VX_ERR("[%s] open param failed\n", fn);
    return -1;
  }
  // Its reader takes the parameter part's length from the low byte of the
  // package size: 20 or 24 bytes ahead of whole images of 256-byte blocks.
  const size_t plane_bytes = plane_values(s.cal) * 2;
  const std::string images_path = set_path(s, CalibFile::images, set);
  const long long images = regular_file_size(images_path);
  // With planes of 38400 bytes, two images and 24 parameter bytes make 76824, which is 300 * 256 +
  // 24, so the low byte is 24. The plane size is tested for zero ahead of the divisions by it.
  if ((params.size() != 20 && params.size() != 24) || plane_bytes == 0 || plane_bytes % 256 != 0 || images <= 0 ||
      images % static_cast<long long>(plane_bytes) != 0 ||
      images / static_cast<long long>(plane_bytes) > kMaxDistances) {
    VX_ERR("[%s] parameters (%zu bytes) or distance images (%lld bytes) cannot be packed\n", fn, params.size(),
           images);
    return -1;
  }
  std::string why;
  std::FILE *in = platform::open_regular_file(images_path, platform::FileUse::read, why);
  if (in == nullptr) {
    VX_ERR("[%s] %s open failed\n", fn, images_path.c_str());
    return -1;
  }
  AtomicFile out(path);
  out.write(params);
  char chunk[kCopyChunk];
  long long copied = 0;
  size_t got;
  // fread returns 0 both at the end and on an error, so the bytes are counted and compared with
  // the size checked above.
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    out.write(chunk, got);
    copied += static_cast<long long>(got);
  }
  std::fclose(in);
  // On a mismatch commit() is not reached, and an earlier package stays in place.
  if (copied != images || !out.commit()) {
    VX_ERR("[%s] %s write failed\n", fn, path.c_str());
    return -1;
  }
  return 0;
}

// ---- bad pixels ----

int get_bad_pixels(DepthState &s, std::span<int16_t> out) {
  const char *fn = "calibrationGetBadPixels";
  char name[kCalibNameSize];
  const std::string path = bad_pixels_name(name, calib_id(link(s).settings())) < 0 ? std::string() : data_path(name);
  std::string text;
  if (path.empty() || !read_file(path, text, kBadPixelLimit)) {
    VX_DBG("[%s] Could not open %s file.\n", fn, path.c_str());
    return -1;
  }
  size_t count = 0;
  std::string_view rest = text, line;
  while (next_line(rest, line)) {
    // The third place lets a line with too many numbers be recognised. "1 2 3 4" stores three,
    // stops at the fourth and is refused for not having exactly two.
    int16_t pixel[3];
    int tokens = 0;
    size_t i = 0;
    bool number = true;
    while ((i = line.find_first_not_of(" \t\r\v\f", i)) != std::string_view::npos) {
      const size_t end = std::min(line.find_first_of(" \t\r\v\f", i), line.size());
      long long v = 0;
      number = scan_int(line.substr(i, end - i), v) && v >= std::numeric_limits<int16_t>::min() &&
               v <= std::numeric_limits<int16_t>::max();
      if (!number || tokens == 3) break;
      pixel[tokens++] = static_cast<int16_t>(v);
      i = end;
    }
    // `number` tells a blank line from one whose first word is not a number; both have no tokens,
    // but the second makes the file invalid.
    if (tokens == 0 && number) continue;  // a blank line
    // One pixel per line: anything else would pair columns with rows.
    if (!number || tokens != 2) {
      VX_DBG("[%s] File does not contain a proper calibration.\n", fn);
      return -1;
    }
    // The count grows by two and only with room for both, so the unsigned subtraction cannot wrap.
    // A buffer of five values takes two pixels.
    if (out.size() - count < 2) {
      VX_WRN("[%s] more bad pixels than room for %zu values: the rest is left out\n", fn, out.size());
      break;
    }
    out[count++] = pixel[0];
    out[count++] = pixel[1];
  }
  // Counts values, not pixels: three bad pixels give 6.
  return static_cast<int>(count);
}

}  // namespace vx::depth

using namespace vx::depth;

extern "C" {

int calibrationLoadDistanceImages(int set) {
  return VX_GUARDED(-1, { return load_distance_images(current(), set); });
}
int calibrationSaveDistanceImages(void) { return VX_GUARDED(-1, { return save_distance_images(current()); }); }
int calibrationSaveDistanceImagesTXT(void) { return VX_GUARDED(0, { return 0; }); }
// Returns 0 also when the defaults were taken, since the state is usable either way; the log tells
// which happened.
int calibrationLoadDRNU_LUT(void) {
  return VX_GUARDED(0, {
    DepthState &s = current();
    load_params(s, mode_set(link(s).settings()));
    return 0;
  });
}
int calibrationSaveDRNU_LUT(void) { return VX_GUARDED(-1, { return save_params(current()); }); }
const int16_t *calibrationLoadTemperatureDRNU(void) {
  return VX_GUARDED(static_cast<const int16_t *>(nullptr), { return load_step_temperatures(current()); });
}
int calibrationSaveTemperatureDRNU(void) { return VX_GUARDED(-1, { return save_step_temperatures(current()); }); }
// `capacity` counts int16_t values, two per pixel. It is checked before the cast, since a negative
// number would turn into a huge span.
int calibrationGetBadPixels(int16_t *out, int capacity) {
  return VX_GUARDED(-1, {
    const char *fn = "calibrationGetBadPixels";
    if (!vx::core::in_range(fn, "capacity", capacity, 0, std::numeric_limits<int>::max()) ||
        !vx::core::has_buffer(fn, "out", out, capacity))
      return -1;
    return get_bad_pixels(current(), std::span<int16_t>(out, static_cast<size_t>(capacity)));
  });
}

}  // extern "C"
