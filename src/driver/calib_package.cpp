/*
 * Turns a "calibration.bin" in the data folder into one file of parameters and one of distance
 * images. calib_pk_parse copies the archive behind the header to "tmp.zip", extracts it and calls
 * parase_file, which picks a packed file and gives its path to parse_file_ex for the split. One
 * Unpack travels through these steps by reference and carries the folder, the output names and the
 * progress callback. A step that fails returns false and the later ones are not run. Independent
 * of that chain, read_lens_file fills a lens record from text and scale_lens fits one to a frame
 * size.
 */
#include "driver/calib_package.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "depth/calib_files.h"
#include "platform/fs.h"
#include "platform/zip_extract.h"

namespace vx::driver::epc {
namespace {

using vx::depth::kCalibPathSize;

// unique_ptr calls its deleter for a non-null pointer only, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The reason text of a failed open is dropped; callers test the result and log the path
// themselves.
File open_read(const char *path) {
  std::string why;
  return File(platform::open_regular_file(path, platform::FileUse::read, why));
}

// The result is ignored, so a file that is already gone is not an error.
void remove_file(const char *path) { std::remove(platform::native_path(path).c_str()); }

// Leaves the file at its start, which copy_archive and parse_file_ex rely on for their first read.
// A failed seek gives -1, and so does a failed ftell, so callers must test the sign before going
// unsigned.
long long size_of(std::FILE *f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long long size = std::ftell(f);
  if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
  return size;
}

// The widening before each shift keeps a top byte of 0x80 or more out of the sign bit. Bytes 10 27
// 00 00 give 0x2710, which is 10000.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Copies `n` bytes from `in` to `out` (an open writer) in pieces of 4096;
// false on a short read or a failed write.
template <typename Sink>
bool copy_bytes(std::FILE *in, uint64_t n, Sink &&write) {
  std::array<uint8_t, 4096> buf;
  while (n > 0) {
    // The last piece is the remainder: 10000 bytes go as 4096, 4096 and 1808. With `n` 0 the loop
    // is skipped and the copy counts as done.
    const std::size_t want = n < buf.size() ? static_cast<std::size_t>(n) : buf.size();
    if (std::fread(buf.data(), 1, want, in) != want) return false;
    if (!write(buf.data(), want)) return false;
    n -= want;
  }
  return true;
}

// Reaches the extraction callback through its void pointer. `u` has to be set before the
// extraction starts, because the callback dereferences it.
struct ExtractCount {
  int count = 0;
  int total = 1;
  const Unpack *u = nullptr;
};

int on_extract_to_folder_entry(const char *path, void *arg) {
  auto *c = static_cast<ExtractCount *>(arg);
  ++c->count;
  VX_DBG("[%s] Extracted: %s (%d of %d)\n", "on_extract_to_folder_entry", path, c->count, c->total);
  // Progress counts entries here, not bytes, and the total is passed as 0, so a listener cannot
  // work out a percentage for this stage.
  c->u->report(VEXIL_CALIB_STAGE_UNPACK, static_cast<uint32_t>(c->count), 0);
  return 0;
}

// Copies the archive that follows the header of `pkg` into `zip_path`.
bool copy_archive(std::FILE *pkg, const char *zip_path) {
  static const char *const kName = "_calib_pk_parse";
  const long long size = size_of(pkg);
  std::array<uint8_t, kPackageHeaderBytes> header{};
  // Reading all 17 bytes also proves that the package is at least that long, so the subtraction in
  // the length check below cannot wrap around.
  if (size < 0 || std::fread(header.data(), 1, header.size(), pkg) != header.size() || header[0] == 0) {
    VX_DBG("[%s] Data not valid\n", kName);
    return false;
  }
  if (header[2] != 1) {
    VX_WRN("[%s] No zip used\n", kName);
    return false;
  }
  const uint32_t length = le32(&header[11]);
  // A package of 1017 bytes has room for an archive of 1000: a length of 1000 passes and 1001 is
  // refused. A smaller length is accepted and the bytes after it are not copied.
  if (length == 0 || length > static_cast<unsigned long long>(size) - kPackageHeaderBytes) {
    VX_ERR("[%s] archive length %u does not fit the package of %lld bytes\n", kName, length, size);
    return false;
  }
  std::string why;
  File zip(platform::open_regular_file(zip_path, platform::FileUse::write, why));
  if (!zip) {
    VX_ERR("[%s] %s open failed\n", kName, zip_path);
    return false;
  }
  // The header read left `pkg` at byte 17, so the copy begins with the first byte of the archive.
  const bool copied = copy_bytes(pkg, length, [&](const uint8_t *p, std::size_t n) {
    return std::fwrite(p, 1, n, zip.get()) == n;
  });
  // Closed by hand because buffered data may fail to reach the disk only now, and FileCloser would
  // discard that result. release() keeps the file from being closed twice.
  const bool closed = std::fclose(zip.release()) == 0;
  if (!copied || !closed) VX_ERR("[%s] %s: archive short or not written\n", kName, zip_path);
  return copied && closed;
}

// A lens file value: the first token of the line, read in the C locale.
std::string_view first_token(std::string_view line) {
  // "  640 px" gives "640" and a blank line gives an empty view. The result points into `line`, so
  // it is valid only until that text changes.
  std::size_t b = 0;
  while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
  std::size_t e = b;
  while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r' && line[e] != '\n') ++e;
  return line.substr(b, e - b);
}

bool parse_double(std::string_view t, double &out) {
  // from_chars does not accept a leading plus, so it is taken off first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The number need not fill the token: "0.5mm" is read as 0.5. "inf" and "nan" do parse, and the
  // isfinite test refuses them. `out` keeps its value on each failure.
  if (r.ec != std::errc() || r.ptr == t.data() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Decimal, 0x-hexadecimal or 0-octal, with an optional sign (as "%i").
bool parse_int(std::string_view t, int32_t &out) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // "0x1E0" and "0740" both give 480, by base 16 and base 8. The length tests leave a lone "0"
  // decimal and a bare "0x" to base 8, where it reads as 0.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
  }
  // One sign is already gone, but from_chars would accept another minus, so "--5" would pass
  // without this test.
  if (t.empty() || t.front() == '+' || t.front() == '-') return false;
  long long v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (r.ec != std::errc() || r.ptr == t.data()) return false;
  if (negative) v = -v;
  // The range is tested after the sign is applied, in 64 bits: -2147483648 fits and 2147483648
  // does not.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Stores the value of line `k` into `lens`; false when it carries none.
bool store_lens_value(vx_lens_param_t &lens, int k, std::string_view token) {
  static const char *const kName = "_vx_update_len_param";
  if (token.empty()) return false;
  if (k < 9) {
    double v = 0;
    if (!parse_double(token, v)) return false;
    static const char *const kFormats[4] = {"[%s] Cx:%3.5f\n", "[%s] Cy:%3.5f\n", "[%s] Fx:%3.5f\n",
                                            "[%s] Fy:%3.5f\n"};
    double *fields[4] = {&lens.cx, &lens.cy, &lens.fx, &lens.fy};
    if (k < 4) {
      *fields[k] = v;
      VX_DBG(kFormats[k], kName, v);
    } else {
      lens.dcoeff[k - 4] = v;
      VX_DBG("[%s] dcoeff[%d]:%3.5f\n", kName, k - 4, v);
    }
    return true;
  }
  int32_t v = 0;
  // A size of 0 or below would divide by zero when scaling.
  if (!parse_int(token, v) || v <= 0) return false;
  if (k == 9) {
    lens.img_w = v;
    VX_DBG("[%s] img_w = %d\n", kName, v);
  } else {
    lens.img_h = v;
    VX_DBG("[%s] img_h = %d\n", kName, v);
  }
  return true;
}

}  // namespace

const vx_lens_param_t kBuiltInLens = {
    324.00744, 220.10985, 638.66337, 638.51692, {-0.27313, 0.14523, -0.00099, 0.00032, 0.0}, 640, 480,
};

std::size_t parameter_part(uint64_t size, int width, int height) {
  // An image of 320x240 takes 153600 bytes, exactly 600 times 256, so whole images add nothing to
  // this remainder and it is the parameter length. A file of 1382420 bytes gives 20, and the
  // 1382400 left are 9 images.
  const std::size_t n = static_cast<std::size_t>(size % 256);
  if (n != 16 && n != 20 && n != 24) return 0;
  if (width <= 0 || height <= 0) return 0;
  // Widened before multiplying, so large dimensions do not overflow int. `image` is at least 2
  // after the check above, so the divisions below are defined.
  const uint64_t image = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 2;
  const uint64_t rest = size - n;
  if (rest == 0 || rest % image != 0 || rest / image > kMaxCalibrationImages) return 0;
  return n;
}

bool parse_file_ex(const Unpack &u, const char *path) {
  static const char *const kName = "_parse_file_ex";
  File in = open_read(path);
  if (!in) {
    VX_ERR("[%s] %s open failed\n", kName, path);
    return false;
  }
  const long long size = size_of(in.get());
  const std::size_t n = size > 0 ? parameter_part(static_cast<uint64_t>(size), u.image_width, u.image_height) : 0;
  if (n == 0) {
    // Checked before anything is written: a file that does not split must
    // not leave DRNU files that later opens would take as present.
    VX_ERR("[%s] %s does not split into parameters and %dx%d images (%lld bytes)\n", kName, path, u.image_width,
           u.image_height, size);
    return false;
  }
  char param_path[kCalibPathSize];
  char dist_path[kCalibPathSize];
  if (u.param_name == nullptr || u.dist_name == nullptr ||
      vx::depth::join_path(param_path, u.folder, u.param_name) < 0 ||
      vx::depth::join_path(dist_path, u.folder, u.dist_name) < 0) {
    VX_ERR("[%s] output path too long\n", kName);
    return false;
  }
  // Both outputs are opened before the first byte is copied, so if either cannot be opened,
  // neither is committed.
  vx::depth::AtomicFile param(param_path);
  vx::depth::AtomicFile dist(dist_path);
  if (!param.is_open() || !dist.is_open()) {
    VX_ERR("[%s] %s open failed\n", kName, param.is_open() ? dist_path : param_path);
    return false;
  }
  const uint64_t images = static_cast<uint64_t>(size) - n;
  uint64_t done = 0;
  u.report(VEXIL_CALIB_STAGE_SPLIT, 0, static_cast<uint32_t>(images));
  // The order matters: the first copy leaves the input at byte `n`, where the images begin. If it
  // fails, the second copy is not started.
  const bool copied =
      copy_bytes(in.get(), n, [&](const uint8_t *p, std::size_t k) { return param.write(p, k); }) &&
      copy_bytes(in.get(), images, [&](const uint8_t *p, std::size_t k) {
        done += k;
        // True when this piece reached or crossed a multiple of 1 MiB: at 1048576 the remainder 0
        // is below 4096, at 1052672 it is 4096 and is not. This limits the callbacks to about one
        // per MiB, plus one at the end.
        if (done % (uint64_t{1} << 20) < k || done == images)
          u.report(VEXIL_CALIB_STAGE_SPLIT, static_cast<uint32_t>(done), static_cast<uint32_t>(images));
        return dist.write(p, k);
      });
  // The parameters first: present distance images mean both are in place.
  if (!copied || !param.commit() || !dist.commit()) {
    VX_ERR("[%s] %s: split failed\n", kName, path);
    return false;
  }
  // Closed before the removal, since some platforms refuse to delete an open file.
  in.reset();
  remove_file(path);
  return true;
}

bool parase_file(const Unpack &u) {
  static const char *const kName = "_parase_file";
  const std::vector<std::string> names = platform::list_dir(u.folder, "calib_and_param*.bin");
  if (names.empty()) {
    VX_ERR("[%s] cann't find file in %s\\calib_and_param*.bin\n", kName, u.folder);
    VX_DBG("[%s] _parase_file failed\n", "_calib_pk_parse");
    return false;
  }
  // The file of this chip; another one (left from another camera) only
  // when this chip's is missing.
  char expected[vx::depth::kCalibNameSize];
  std::string chosen;
  // When no name can be built for the chip, the search is skipped and `chosen` stays empty, which
  // leads to the fallback below.
  if (vx::depth::package_name(expected, u.chip_id) >= 0)
    for (const std::string &n : names)
      if (n == expected) chosen = n;
  if (chosen.empty()) {
    // front() is valid here because an empty list has already returned.
    chosen = names.front();
    VX_WRN("[%s] %s not found, taking %s\n", kName, expected, chosen.c_str());
  }
  VX_DBG("[%s] find:%s\n", kName, chosen.c_str());
  VX_DBG("[%s] parse...\n", kName);
  char path[kCalibPathSize];
  if (vx::depth::join_path(path, u.folder, chosen) < 0 || !parse_file_ex(u, path)) {
    VX_DBG("[%s] parse fail: %s\n", kName, chosen.c_str());
    return false;
  }
  return true;
}

bool calib_pk_parse(const Unpack &u) {
  static const char *const kName = "_calib_pk_parse";
  char pkg_path[kCalibPathSize];
  char zip_path[kCalibPathSize];
  if (vx::depth::join_path(pkg_path, u.folder, "calibration.bin") < 0 ||
      vx::depth::join_path(zip_path, u.folder, "tmp.zip") < 0) {
    VX_ERR("[%s] data path too long\n", kName);
    return false;
  }
  bool ok = false;
  File pkg = open_read(pkg_path);
  if (!pkg) {
    VX_ERR("[%s] %s open failed\n", kName, pkg_path);
  } else {
    // A false result may leave a partial "tmp.zip" behind, which is why its removal below does not
    // depend on `copied`.
    const bool copied = copy_archive(pkg.get(), zip_path);
    // The package is no longer needed once copied, and it has to be closed before it is removed at
    // the end.
    pkg.reset();
    if (copied) {
      ExtractCount count;
      count.u = &u;
      if (platform::zip_extract(zip_path, u.folder, on_extract_to_folder_entry, &count) != 0) {
        VX_ERR("[%s] %s zip failed\n", kName, zip_path);
      } else {
        VX_DBG("[%s] unzip %s OK\n", kName, zip_path);
        ok = parase_file(u);
      }
    }
    remove_file(zip_path);
  }
  remove_file(pkg_path);
  return ok;
}

bool read_lens_file(const char *path, vx_lens_param_t &lens) {
  static const char *const kName = "_vx_update_len_param";
  File f = open_read(path);
  if (!f) {
    VX_DBG("[%s] %s Open failed, use default param\n", kName, path);
    return false;
  }
  int line_no = 0;
  int values = 0;
  unsigned filled = 0;  // bit k: line k gave its field a value
  std::string line;
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
      // Characters past 4096 are read but dropped, which bounds the memory while keeping the line
      // count right.
      if (line.size() < 4096) line.push_back(static_cast<char>(c));
    }
    // A final newline does not add an empty line, while a last line without a newline is still
    // handled.
    if (c == EOF && line.empty()) break;
    const std::string_view token = first_token(line);
    if (line_no < 11) {
      if (store_lens_value(lens, line_no, token)) {
        filled |= 1u << line_no;
        ++values;
      }
    } else if (!token.empty()) {
      ++values;  // a value past the eleven fields
    }
    ++line_no;
  }
  // 0x7FF has bits 0 to 10 set, one for each field. The count alone would accept ten good fields
  // plus a stray value on a twelfth line; the mask alone would accept all eleven with extra values
  // after them.
  if (values == 11 && filled == 0x7FF) {
    VX_DBG("[%s] Reload lens param ok\n", kName);
    return true;
  }
  VX_WRN("[%s] Param number maybe not right\n", kName);
  // Values stored before this point stay in `lens`, so a false result can mean a partly updated
  // record.
  return false;
}

bool scale_lens(const vx_lens_param_t &lens, vx_lens_param_t &out, int width, int height) {
  // The tests for positive sizes come first so that the remainders never divide by zero. A frame
  // larger than the lens image fails too: 320 % 640 is 320.
  if (width <= 0 || height <= 0 || lens.img_w <= 0 || lens.img_h <= 0 || lens.img_w % width != 0 ||
      lens.img_h % height != 0) {
    VX_WRN("[%s] lens param not match the frame size: lens: %dx%d, frame: %dx%d\n", "epc_lens_param_get", lens.img_w,
           lens.img_h, width, height);
    return false;
  }
  // The axes scale separately. A 640x480 lens on a 160x60 frame gives 4 and 8, so cx and fx are
  // divided by 4, cy and fy by 8. The dcoeff values are copied as they are.
  const int rw = lens.img_w / width;
  const int rh = lens.img_h / height;
  out.cx = lens.cx / rw;
  out.cy = lens.cy / rh;
  out.fx = lens.fx / rw;
  out.fy = lens.fy / rh;
  std::memcpy(out.dcoeff, lens.dcoeff, sizeof out.dcoeff);
  out.img_w = width;
  out.img_h = height;
  return true;
}

}  // namespace vx::driver::epc
