// Grayscale and FLIM flat-field correction of sorted gray images: the
// correction, the bright/dark mean calibrations with the chip I/O they need,
// and the table and temporary image files.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include <chip/calculation.h>
#include "core/guard.h"
#include "core/log.h"
#include "depth/depth.h"
#include "platform/fs.h"

namespace vx::depth {
namespace {

// The bright and the dark mean of a calibration both average this many captures, so one
// calibration step waits for a hundred frame readouts.
constexpr int kCalibrationFrames = 100;
constexpr const char *kGrayTempFile = "./grayscale_temp_image.txt";
// Neither FLIM gate is named in this path: the bright image of one gate overwrites that of the
// other. Finish the dark step of a gate before starting the bright step of the next.
constexpr const char *kFlimTempFile = "./flim_temp_image.txt";

// A table of the right size is left alone, so repeated calls keep loaded or calculated values. A
// table of another size, such as an empty one, is refilled in full, which makes every index below
// kArrayPixels valid.
std::vector<double> &neutral(std::vector<double> &v, double value) {
  if (v.size() != static_cast<size_t>(kArrayPixels)) v.assign(kArrayPixels, value);
  return v;
}

// Gain 1 and offset 0 leave a pixel unchanged. The functions here that index or replace a table
// call this first, so tables are allocated on first use.
void neutral_tables(GrayCorrection &g) {
  neutral(g.gain, 1.0);
  neutral(g.offset, 0.0);
  for (int k = 0; k < 2; ++k) {
    neutral(g.flim_gain[k], 1.0);
    neutral(g.flim_offset[k], 0.0);
  }
}

// Table index of sorted pixel (r, x) of the current window; -1 outside.
struct TableMap {
  // width is the row length of the calibration table, columns that of the current window. The two
  // differ when the window is smaller than the calibrated area.
  int x0 = 0, y0 = 0, width = 0, columns = 0;
  // Example: width 320, y0 2 and x0 10 put pixel (1, 5) at row 3, column 15, entry 975. Without
  // the column check, a pixel right of the table would wrap into the next table row.
  long at(int r, int x) const {
    const long row = y0 + r, col = x0 + x;
    if (row < 0 || col < 0 || col >= width) return -1;
    const long i = row * width + col;
    return i < kArrayPixels ? i : -1;
  }
  // Splits a running index of one sorted image by the window's columns, not by the table width.
  // The test keeps an unset geometry from dividing by zero.
  long at(int k) const { return columns > 0 ? at(k / columns, k % columns) : -1; }
};

// A window whose top left corner is (4, 6) starts at table entry 0; one further left or up gives
// negative origins, and its outer pixels map to -1. Settings are read on each call, so build a new
// map after the window changes.
TableMap table_map(DepthState &s) {
  const ChipSettings cs = link(s).settings();
  return TableMap{cs.roi_top_left_x - 4, cs.roi_top_left_y - 6, s.cal.width, s.geometry.columns};
}

// Counts one image over its halves. The number of DCS is not included, so this is less than a
// whole frame when there are several.
int image_pixels(const DepthState &s) { return s.geometry.columns * s.geometry.rows * s.geometry.halves; }

// FLIM samples are signed values kept in 16 bits: -1 is stored as 65535 and would pass for a code
// in a range test. FLIM therefore compares with the two exact codes, grayscale with the whole code
// range.
bool is_code(int32_t v, bool flim) {
  return flim ? v == kSaturated || v == kAdcOverflow : v >= kFirstCode;
}

// A file's row: at most `columns` blank-separated tokens, each read whole.
// False for a non-number, a non-finite value or a short row.
template <class T>
bool parse_row(std::string_view line, std::span<T> row) {
  size_t got = 0;
  size_t i = 0;
  // Stops once the row is full, so further tokens on the line are ignored. Values are stored as
  // they are read and a refused line leaves the row half written, which is why callers parse into
  // a scratch buffer.
  while (got < row.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) return false;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    const char *b = line.data() + i;
    const char *e = line.data() + j;
    // std::from_chars does not accept a leading plus sign.
    if (*b == '+') ++b;
    T v{};
    const auto [end, ec] = std::from_chars(b, e, v);
    // The end test refuses a token with a tail, such as "12abc", and a fraction such as "1.5" in
    // an integer row.
    if (ec != std::errc() || end != e) return false;
    if constexpr (std::is_floating_point_v<T>)
      if (!std::isfinite(v)) return false;
    row[got++] = v;
    i = j;
  }
  return true;
}

// True means only that the file could be opened. Whether the text holds a usable table is left to
// the parsers.
bool read_text(std::string_view path, std::string &text) {
  std::FILE *f = platform::open_file(path, "rb");
  if (f == nullptr) return false;
  char buf[8192];
  size_t got;
  // Text tables of the full array stay well under 4 MiB.
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (8u << 20)) text.append(buf, got);
  std::fclose(f);
  return true;
}

void append_e4(std::string &out, double v) {
  char buf[40];
  // The leading blank separates the numbers of a row; parse_row skips it.
  buf[0] = ' ';
  // std::to_chars writes a decimal point whatever the locale, so std::from_chars can read the file
  // back. 1.0 becomes " 1.0000e+00".
  const auto r = std::to_chars(buf + 1, buf + sizeof buf, v, std::chars_format::scientific, 4);
  // Two exponent digits at least, as " %.4e" writes them.
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  // Three characters from the 'e' on mean a single exponent digit: "e-3" is then written as
  // "e-03".
  const size_t e = t.find('e');
  if (e != std::string_view::npos && t.size() - e == 3) {
    out.append(t.substr(0, e + 2));
    out.push_back('0');
    out.push_back(t.back());
  } else {
    out.append(t);
  }
}

// Replaces an existing file. Callers build the whole text first, so a table that fails its size
// check never gets as far as opening the file.
bool write_text(DepthState &, std::string_view path, const std::string &text, const char *fn) {
  std::FILE *f = platform::open_file(path, "wb");
  if (f == nullptr) {
    VX_DBG("[%s] Could not open %s file.\n", fn, std::string(path).c_str());
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that the file is closed after a short write too. Its result counts
  // because buffered data may fail to reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

// A negative gate names the grayscale table, 0 the mga table and any other value the mgb table.
// Wafer and chip number are part of the name, so each chip has its own file: wafer 7, chip 12 ends
// in "_W007_C012.txt".
std::string table_path(DepthState &s, int gate) {
  const ChipSettings cs = link(s).settings();
  const bool small = upper_aligned_part(cs.part_type);
  char name[96];
  if (gate < 0)
    std::snprintf(name, sizeof name, "./grayscale%s_gain_offset_W%03i_C%03i.txt", small ? "635" : "660", cs.wafer_id,
                  cs.chip_id);
  else
    std::snprintf(name, sizeof name, "./%s_%s_gain_offset_W%03i_C%03i.txt", small ? "epc503" : "epc502",
                  gate == 0 ? "mga" : "mgb", cs.wafer_id, cs.chip_id);
  return name;
}

// Restores the chip mode and FLIM flash settings on every path out.
struct ChipRestore {
  ChipLink &l;
  // Negative means there is nothing to restore. The owner stores the old value here when it
  // changes the chip.
  int mode = -1;
  // width is used only when repetitions is not negative, so both must be set together.
  int repetitions = -1, width = -1;
  ~ChipRestore() {
    if (mode >= 0) l.load_mode(mode);
    if (repetitions >= 0) l.set_flim_flash(repetitions, width);
  }
};

}  // namespace

// Corrects in place. The offset must come before the gain, because gain_offset derives the gains
// from differences to the dark level, which the offset moves to 2048.
void correct_gray(DepthState &s, std::span<uint16_t> image) {
  GrayCorrection &g = s.gray;
  neutral_tables(g);
  const TableMap m = table_map(s);
  const int columns = s.geometry.columns, rows = s.geometry.rows * s.geometry.halves;
  if (link(s).settings().print_level > 1)
    console_printf(s, "grayscale offsetX= %d offsetY=%d  width= %d  height = %d\n", m.x0, m.y0, columns, rows);
  // At most one image is corrected; samples of the span beyond the window's pixels stay as they
  // are.
  const size_t n = std::min(image.size(), static_cast<size_t>(columns) * static_cast<size_t>(rows));
  for (size_t k = 0; k < n; ++k) {
    const long t = m.at(static_cast<int>(k));
    // Codes such as saturation are not measurements and must reach the caller unchanged. Pixels
    // outside the table have no correction values.
    if (t < 0 || image[k] >= kFirstCode) continue;
    double v = image[k];
    // Example with offset 52 and gain 1.1: a value of 2500 becomes 2448 here, and the gain step
    // then scales its distance of 400 from 2048 to 440, giving 2488.
    if (g.offset_on) v = std::round(v - g.offset[t]);
    if (g.gain_on) v = std::round((v - 2048.0) * g.gain[t] + 2048.0);
    // A gray value stays a 12-bit value, never a code.
    image[k] = static_cast<uint16_t>(std::clamp(v, 0.0, 4095.0));
  }
}

// The first half of the span belongs to gate 0 and the second to gate 1, each with its own tables.
// With an odd size the last sample is not touched.
void correct_flim(DepthState &s, std::span<uint16_t> images) {
  GrayCorrection &g = s.gray;
  neutral_tables(g);
  const TableMap m = table_map(s);
  const bool print = link(s).settings().print_level > 1;
  const size_t half = images.size() / 2;
  for (int gate = 0; gate < 2; ++gate) {
    std::span<uint16_t> img = images.subspan(gate * half, half);
    for (size_t k = 0; k < half; ++k) {
      const long t = m.at(static_cast<int>(k));
      if (t < 0) continue;
      // Samples are read as signed, so 65535 counts as -1.
      double v = static_cast<int16_t>(img[k]);
      if (g.flim_offset_on) {
        // Truncates toward zero, unlike the gain step, which rounds: 10 with an offset of 2.4
        // gives 7, not 8.
        v = std::trunc(v - g.flim_offset[gate][t]);
        const int r = m.columns > 0 ? static_cast<int>(k) / m.columns : 0, x = m.columns > 0 ? static_cast<int>(k) % m.columns : 0;
        // Debug output for four fixed pixels only, showing the value after the offset and before
        // the gain.
        if (print && (r == 31 || r == 32) && (x == 81 || x == 82)) console_printf(s, "flimValue= %d\n", static_cast<int>(v));
      }
      if (g.flim_gain_on) v = std::round(v * g.flim_gain[gate][t]);
      // Clamping has to come first, as converting a double outside the int16_t range is undefined
      // behaviour.
      img[k] = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
  }
}

// In mode 2 without available FLIM tables the grayscale correction still runs if one of its
// switches is on. With FLIM tables the grayscale switches are not looked at.
void gray_corrections(DepthState &s, std::span<uint16_t> image) {
  const GrayCorrection &g = s.gray;
  if (link(s).settings().current_mode == 2 && g.flim_available)
    correct_flim(s, image);
  else if (g.offset_on || g.gain_on)
    correct_gray(s, image);
}

// Averages count captures per pixel into out; a negative gate selects the grayscale mean. Returns
// -1 on failure, 0 for grayscale and the sample count of the whole sorted frame, not of one gate,
// for FLIM. out is written only after all captures have succeeded.
int gray_mean(DepthState &s, int count, std::span<int32_t> out, int gate) {
  ChipLink &l = link(s);
  const bool flim = gate >= 0;
  const int pixels = flim ? s.geometry.samples() / 2 : image_pixels(s);
  if (count <= 0 || pixels <= 0 || out.size() < static_cast<size_t>(pixels)) return -1;
  console_printf(s, flim ? "calculationFlimMean: width= %d  height= %d\n" : "calculationGrayscaleMean: width= %d  height= %d\n",
                 s.geometry.columns, s.geometry.rows * s.geometry.halves);
  // Declared before the mode can change, so that each later return restores it.
  ChipRestore restore{l};
  if (!flim) {
    const int mode = l.settings().current_mode;
    if (mode != 0) {
      // The grayscale mean is taken in mode 0, whereas the FLIM mean captures in whatever mode the
      // chip is in. The old mode is recorded only after the switch has worked.
      if (!l.load_mode(0)) return -1;
      restore.mode = mode;
    }
  }
  // 64 bits, because count comes from the caller and a long series could overflow a 32-bit sum.
  std::vector<int64_t> sum(static_cast<size_t>(pixels), 0);
  std::vector<int32_t> valid(static_cast<size_t>(pixels), 0);
  std::vector<uint16_t> frame(kCaptureSamples);
  int samples = 0;
  for (int f = 0; f < count; ++f) {
    vexil_frame_info_t info{};
    // A frame of another geometry would be averaged in as zeros.
    if (!l.capture_frame(frame, info) || info.frame_size != 2u * static_cast<uint32_t>(s.geometry.samples())) return -1;
    pruImage_t img{};
    img.info = info;
    img.data = frame.data();
    // bw_sorted takes its input from pru_get_image, so the frame has to be set before it is
    // sorted. The last captured frame replaces the one that was current before the calibration.
    pru_set_image(s, &img);
    uint16_t *sorted = nullptr;
    // Sorts without gray_corrections: a mean of already corrected values would build the old table
    // into the new one.
    samples = bw_sorted(s, &sorted);
    // Gate 1 starts at the middle of the sorted frame: with 1000 samples, at 500.
    const int from = flim ? gate * (samples / 2) : 0;
    if (from + pixels > samples) return -1;
    for (int i = 0; i < pixels; ++i) {
      const uint16_t v = sorted[from + i];
      // Saturated or clipped samples say nothing of the pixel's response.
      if (is_code(v, flim)) continue;
      // FLIM samples are sign-extended before summing; added as unsigned, a small negative value
      // would count as more than 65000.
      sum[i] += flim ? static_cast<int16_t>(v) : v;
      ++valid[i];
    }
  }
  // Each pixel is divided by its own number of valid samples. A pixel without one gets kSaturated,
  // which makes gain_offset leave it out. The integer division drops the fraction.
  for (int i = 0; i < pixels; ++i)
    out[i] = valid[i] > 0 ? static_cast<int32_t>(sum[i] / valid[i]) : kSaturated;
  return flim ? samples : 0;
}

// Takes two passes: the first averages bright minus dark over the usable pixels, the second sets
// each gain to that average divided by the pixel's own difference. Differences of 900 and 1100
// average 1000 and give gains of about 1.111 and 0.909. Both means must be filled before; if
// either is empty the tables stay as they are.
void gain_offset(DepthState &s, int gate) {
  GrayCorrection &g = s.gray;
  neutral_tables(g);
  const bool flim = gate >= 0;
  const std::vector<int32_t> &bright = flim ? g.flim_bright : g.bright;
  const std::vector<int32_t> &dark = flim ? g.flim_dark : g.dark;
  std::vector<double> &gain = flim ? g.flim_gain[gate] : g.gain;
  std::vector<double> &offset = flim ? g.flim_offset[gate] : g.offset;
  const TableMap m = table_map(s);
  const bool print = link(s).settings().print_level > 1;
  const size_t n = std::min(bright.size(), dark.size());
  // Both passes use this same test, so the average covers exactly the pixels that receive a gain.
  auto usable = [&](size_t i) { return !is_code(bright[i], flim) && !is_code(dark[i], flim) && m.at(static_cast<int>(i)) >= 0; };
  double total = 0.0;
  long used = 0;
  for (size_t i = 0; i < n; ++i)
    if (usable(i)) {
      total += bright[i] - dark[i];
      ++used;
    }
  const double avr = used > 0 ? total / used : 0.0;
  if (!flim) VX_DBG("[%s] avr = %f ", "calculationGrayscaleGainOffset", avr);
  for (size_t i = 0; i < n; ++i) {
    // A skipped pixel keeps its earlier table values, which are neutral in a new table.
    if (!usable(i)) continue;
    const long t = m.at(static_cast<int>(i));
    // Grayscale is corrected toward a dark level of 2048 and FLIM toward 0. A dark mean of 2100
    // therefore gives a grayscale offset of 52, while FLIM stores the dark mean itself.
    offset[t] = flim ? dark[i] : dark[i] - 2048.0;
    const int d = bright[i] - dark[i];
    // A pixel with no difference between bright and dark would divide by zero and gets the neutral
    // gain.
    gain[t] = d == 0 ? 1.0 : avr / d;
    if (!print) continue;
    if (!flim && i < 10) console_printf(s, "grayScaleOffset[%d]= %.4e    %d\n", static_cast<int>(i), offset[t], dark[i]);
    if (!flim && i < 20) console_printf(s, "grayScaleGain[%d]= %.4e\n", static_cast<int>(i), gain[t]);
    if (flim && i < 4) {
      console_printf(s, "flimOffset[%d][%d]= %2.4f    %d\n", gate, static_cast<int>(i), offset[t], dark[i]);
      console_printf(s, "flimGain[%d][%d]= %2.4f  avr= %2.4f\n", gate, static_cast<int>(i), gain[t], avr);
    }
  }
}

// Writes all gain rows, then all offset rows, each as wide as the calibration table. parse_table
// depends on that order. Five significant digits are kept, so a reloaded table can differ slightly
// from the calculated one.
int save_table(DepthState &s, int gate) {
  GrayCorrection &g = s.gray;
  neutral_tables(g);
  const std::vector<double> &gain = gate < 0 ? g.gain : g.flim_gain[gate];
  const std::vector<double> &offset = gate < 0 ? g.offset : g.flim_offset[gate];
  const int w = s.cal.width, h = s.cal.height;
  // The product is formed as long so that large sizes cannot overflow int before the comparison.
  if (w <= 0 || h <= 0 || static_cast<long>(w) * h > kArrayPixels) return -1;
  std::string text;
  for (const std::vector<double> *t : {&gain, &offset})
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) append_e4(text, (*t)[static_cast<size_t>(r) * w + x]);
      text.push_back('\n');
    }
  const std::string path = table_path(s, gate);
  VX_DBG("[%s] %s\n", gate < 0 ? "calculateSaveGrayscaleGainOffset" : "calculateSaveFlimGainOffset", path.c_str());
  return write_text(s, path, text, gate < 0 ? "calculateSaveGrayscaleGainOffset" : "calculateSaveFlimGainOffset") ? 0 : -1;
}

// Expects twice the table height in lines, gains before offsets; text after them is ignored.
int parse_table(DepthState &s, std::string_view text, int gate) {
  const int w = s.cal.width, h = s.cal.height;
  // Keeps the row writes below inside the scratch tables.
  if (w <= 0 || h <= 0 || static_cast<long>(w) * h > kArrayPixels) return -1;
  // Read in full before anything changes: a refused file keeps the table.
  std::vector<double> gain(kArrayPixels, 1.0), offset(kArrayPixels, 0.0);
  const char *fn = gate < 0 ? "calculateLoadGrayscaleGainOffset" : "calculateLoadFlimGainOffset";
  int missing = 0;
  for (std::vector<double> *t : {&gain, &offset})
    for (int r = 0; r < h; ++r) {
      std::string_view line;
      if (!next_line(text, line)) {
        ++missing;
        VX_DBG(t == &gain ? "[%s] error gain: %d\n" : "[%s] error offset: %d\n", fn, missing);
        return -1;
      }
      if (!parse_row(line, std::span<double>(t->data() + static_cast<size_t>(r) * w, static_cast<size_t>(w)))) {
        VX_WRN("[%s] row %d of %s is not %d finite values: file refused\n", fn, r, t == &gain ? "gains" : "offsets", w);
        return -1;
      }
    }
  GrayCorrection &g = s.gray;
  // Sizes the other tables as well before this one is replaced.
  neutral_tables(g);
  (gate < 0 ? g.gain : g.flim_gain[gate]) = std::move(gain);
  (gate < 0 ? g.offset : g.flim_offset[gate]) = std::move(offset);
  // One gate is enough to set the flag. The other gate then works with its earlier table or with
  // neutral values.
  if (gate >= 0) g.flim_available = true;
  return 0;
}

int load_table(DepthState &s, int gate) {
  // Sizes the tables even when the file cannot be read; values already in them survive a failed
  // load.
  neutral_tables(s.gray);
  const std::string path = table_path(s, gate);
  std::string text;
  if (!read_text(path, text)) {
    VX_DBG("[%s] Could not open %s file.\n", gate < 0 ? "calculateLoadGrayscaleGainOffset" : "calculateLoadFlimGainOffset",
           path.c_str());
    return -1;
  }
  return parse_table(s, text, gate);
}

// Only the bright mean is saved, since the dark one is used in the step that measures it.
int save_temp_image(DepthState &s, bool flim) {
  const std::vector<int32_t> &img = flim ? s.gray.flim_bright : s.gray.bright;
  const int w = s.geometry.columns;
  if (w <= 0 || img.empty()) return -1;
  std::string text;
  char buf[16];
  for (size_t i = 0; i < img.size(); ++i) {
    text.push_back(' ');
    const auto r = std::to_chars(buf, buf + sizeof buf, img[i]);
    text.append(buf, r.ptr);
    // Ends a line after each full window row: with 3 columns, after the values at index 2 and 5.
    if ((i + 1) % static_cast<size_t>(w) == 0) text.push_back('\n');
  }
  const char *fn = flim ? "calculateSaveFlimImage" : "calculateSaveGrayscaleImage";
  return write_text(s, flim ? kFlimTempFile : kGrayTempFile, text, fn) ? 0 : -1;
}

// The window must have the size it had at saving: missing lines or short rows are refused. The
// bright mean is replaced only after all rows have been read.
int parse_temp_image(DepthState &s, std::string_view text, bool flim) {
  const int w = s.geometry.columns;
  const int pixels = flim ? s.geometry.samples() / 2 : image_pixels(s);
  if (w <= 0 || pixels <= 0 || pixels % w != 0) return -1;
  std::vector<int32_t> img(static_cast<size_t>(pixels));
  const bool print = link(s).settings().print_level > 1;
  for (int r = 0; r < pixels / w; ++r) {
    std::string_view line;
    std::span<int32_t> row(img.data() + static_cast<size_t>(r) * w, static_cast<size_t>(w));
    if (!next_line(text, line) || !parse_row(line, row)) return -1;
    if (!print) continue;
    for (int x = 0; x < std::min(w, 10); ++x) console_printf(s, "%d\t", row[x]);
    console_printf(s, "\n");
  }
  (flim ? s.gray.flim_bright : s.gray.bright) = std::move(img);
  return 0;
}

int load_temp_image(DepthState &s, bool flim) {
  std::string text;
  if (!read_text(flim ? kFlimTempFile : kGrayTempFile, text)) return -1;
  return parse_temp_image(s, text, flim);
}

// Step 1 measures the bright mean, any other step the dark one and then the tables; the light has
// to be changed between them. The correction switches are not set here.
int calibrate_gray(DepthState &s, int step) {
  GrayCorrection &g = s.gray;
  const int pixels = image_pixels(s);
  if (pixels <= 0) return -1;
  if (step == 1) {
    VX_DBG("[%s] save bright averaged %d images\n", "calculationCalibrateGrayscale", kCalibrationFrames);
    g.bright.assign(static_cast<size_t>(pixels), 0);
    if (gray_mean(s, kCalibrationFrames, g.bright, -1) < 0) return -1;
    // The result is ignored because the mean also stays in memory for the second step.
    save_temp_image(s, false);
    return 0;
  }
  VX_DBG("[%s] save dark averaged %d images and calculate offset and gain\n", "calculationCalibrateGrayscale",
         kCalibrationFrames);
  // The file takes precedence over memory, so the second step can follow a restart. It fails only
  // if the file is unusable and the mean in memory does not fit the window.
  if (load_temp_image(s, false) < 0 && g.bright.size() != static_cast<size_t>(pixels)) return -1;
  g.dark.assign(static_cast<size_t>(pixels), 0);
  if (gray_mean(s, kCalibrationFrames, g.dark, -1) < 0) return -1;
  gain_offset(s, -1);
  // If saving fails, -1 is returned but the new tables remain in use.
  return save_table(s, -1);
}

// Does for one gate what calibrate_gray does for grayscale. It does not touch the flash, so the
// caller sets the lighting for each half.
int calibrate_flim_half(DepthState &s, int gate, bool bright) {
  GrayCorrection &g = s.gray;
  const int pixels = s.geometry.samples() / 2;
  if (pixels <= 0) return -1;
  if (bright) {
    g.flim_bright.assign(static_cast<size_t>(pixels), 0);
    if (gray_mean(s, kCalibrationFrames, g.flim_bright, gate) < 0) return -1;
    save_temp_image(s, true);
    return 0;
  }
  if (load_temp_image(s, true) < 0 && g.flim_bright.size() != static_cast<size_t>(pixels)) return -1;
  g.flim_dark.assign(static_cast<size_t>(pixels), 0);
  if (gray_mean(s, kCalibrationFrames, g.flim_dark, gate) < 0) return -1;
  gain_offset(s, gate);
  const int r = save_table(s, gate);
  // Set even if the save failed, because the tables in memory are complete by now.
  g.flim_available = true;
  return r;
}

// Measures bright with the current flash settings and dark with the flash turned down, so both
// halves run without the caller stepping in.
int calibrate_flim(DepthState &s, int gate) {
  ChipLink &l = link(s);
  const char *name = gate == 0 ? "mga" : "mgb";
  VX_DBG("[%s] calibrate flim %s\n", "calculationFlimCalibration", name);
  VX_DBG("[%s] save bright %s averaged %d images\n", "calculationFlimCalibration", name, kCalibrationFrames);
  if (calibrate_flim_half(s, gate, true) < 0) return -1;
  ChipRestore restore{l};
  // Read before the change, so that the old settings are also written back if the change itself
  // fails.
  restore.repetitions = l.flim_repetitions();
  restore.width = l.flim_flash_width();
  VX_DBG("[%s] %s flashWidth= %d  repetitions= %d\n", "calculationFlimCalibration", name, restore.width,
         restore.repetitions);
  // One repetition of zero width makes the following captures the dark ones.
  if (!l.set_flim_flash(1, 0)) return -1;
  VX_DBG("[%s] save dark %s averaged %d images and calculate offset and gain\n", "calculationFlimCalibration", name,
         kCalibrationFrames);
  return calibrate_flim_half(s, gate, false);
}

}  // namespace vx::depth

using namespace vx::depth;

namespace {
// Maps any value to a valid index of the two gate tables. Without it a negative gate would select
// the grayscale table.
int gate_of(int gate) { return gate == 0 ? 0 : 1; }
}  // namespace

extern "C" {

// Returns the flag as given, not reduced to 0 or 1. Takes effect from the next correction on.
int setCorrectGrayscaleOffset(int flag) {
  return VX_GUARDED(-1, {
    current().gray.offset_on = flag != 0;
    return flag;
  });
}
int setCorrectGrayscaleGain(int flag) {
  return VX_GUARDED(-1, {
    current().gray.gain_on = flag != 0;
    return flag;
  });
}
int calculationCorrectFlimOffset(int flag) {
  return VX_GUARDED(-1, {
    current().gray.flim_offset_on = flag != 0;
    return flag;
  });
}
int calculationCorrectFlimGain(int flag) {
  return VX_GUARDED(-1, {
    current().gray.flim_gain_on = flag != 0;
    return flag;
  });
}
// Setting the flag without tables is possible: correct_flim then fills in neutral ones. Clearing
// it keeps the tables but stops gray_corrections from using them.
int calculateSetFlimCorrectionAvailable(int flag) {
  return VX_GUARDED(-1, {
    current().gray.flim_available = flag != 0;
    return flag;
  });
}
int calculateIsFlimCorrectionAvailable(void) {
  return VX_GUARDED(0, { return current().gray.flim_available ? 1 : 0; });
}
// The image must hold one full window of samples, since its length cannot be checked here.
int calculateGrayscaleCorrection(uint16_t *image) {
  return VX_GUARDED(-1, {
    if (image == nullptr) return -1;
    DepthState &s = current();
    correct_gray(s, std::span<uint16_t>(image, static_cast<size_t>(image_pixels(s))));
    return 0;
  });
}
// Corrects the samples behind *out in place and leaves the pointer itself unchanged. samples
// covers both gates together.
int calculationFlimCorrection(uint16_t **out, int samples) {
  return VX_GUARDED(-1, {
    if (out == nullptr || *out == nullptr || samples < 0) return -1;
    correct_flim(current(), std::span<uint16_t>(*out, static_cast<size_t>(samples)));
    return 0;
  });
}
// out needs room for one image of the window. The limit at 0 keeps a negative size from becoming a
// huge one; gray_mean then refuses it.
int calculationGrayscaleMean(int count, int32_t *out) {
  return VX_GUARDED(-1, {
    if (out == nullptr) return -1;
    DepthState &s = current();
    return gray_mean(s, count, std::span<int32_t>(out, static_cast<size_t>(std::max(image_pixels(s), 0))), -1);
  });
}
// out receives one gate, which is half the samples of a frame.
int calculationFlimMean(int count, int32_t *out, int gate) {
  return VX_GUARDED(-1, {
    if (out == nullptr) return -1;
    DepthState &s = current();
    const size_t n = static_cast<size_t>(std::max(s.geometry.samples() / 2, 0));
    return gray_mean(s, count, std::span<int32_t>(out, n), gate_of(gate));
  });
}
// Works on the means kept by the calibration steps or loaded from the temporary image, not on
// results that calculationGrayscaleMean wrote to a caller's array.
int calculationGrayscaleGainOffset(void) {
  return VX_GUARDED(-1, {
    gain_offset(current(), -1);
    return 0;
  });
}
int calculationFlimGainOffset(int gate) {
  return VX_GUARDED(-1, {
    gain_offset(current(), gate_of(gate));
    return 0;
  });
}
int calculationCalibrateGrayscale(int step) { return VX_GUARDED(-1, { return calibrate_gray(current(), step); }); }
// Step 1 is bright and 0 dark for gate 0, step 3 is bright and any other value dark for gate 1. A
// full run is therefore 1, 0, 3, 2.
int calculationCalibrateFlim(int step) {
  return VX_GUARDED(-1, {
    const bool bright = step == 1 || step == 3;
    const int gate = step == 1 || step == 0 ? 0 : 1;
    return calibrate_flim_half(current(), gate, bright);
  });
}
// Only the exact text "mga" selects gate 0; null and anything else select gate 1.
int calculationFlimCalibration(const char *gate) {
  return VX_GUARDED(-1, {
    return calibrate_flim(current(), gate != nullptr && std::string_view(gate) == "mga" ? 0 : 1);
  });
}
int calculateSaveGrayscaleImage(void) { return VX_GUARDED(-1, { return save_temp_image(current(), false); }); }
int calculateLoadGrayscaleImage(void) { return VX_GUARDED(-1, { return load_temp_image(current(), false); }); }
int calculateSaveFlimImage(void) { return VX_GUARDED(-1, { return save_temp_image(current(), true); }); }
int calculateLoadFlimImage(void) { return VX_GUARDED(-1, { return load_temp_image(current(), true); }); }
int calculateSaveGrayscaleGainOffset(void) { return VX_GUARDED(-1, { return save_table(current(), -1); }); }
int calculateLoadGrayscaleGainOffset(void) { return VX_GUARDED(-1, { return load_table(current(), -1); }); }
int calculateSaveFlimGainOffset(int gate) { return VX_GUARDED(-1, { return save_table(current(), gate_of(gate)); }); }
int calculateLoadFlimGainOffset(int gate) { return VX_GUARDED(-1, { return load_table(current(), gate_of(gate)); }); }

}  // extern "C"
