// Distance and gray images to and from frame files on descriptors the
// application opened: a text header line, then raw little-endian frames.
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "core/guard.h"
#include "core/log.h"
#include "output/float_to_int.h"

static_assert(std::endian::native == std::endian::little, "frame files are written in host byte order");

namespace {

constexpr std::size_t kHeaderMax = 256;
constexpr std::size_t kChunkSamples = 16384;

enum class Sample { f32, u32, u16, u8 };

std::size_t sample_bytes(Sample s) {
  switch (s) {
    case Sample::f32:
    case Sample::u32: return 4;
    case Sample::u16: return 2;
    case Sample::u8: return 1;
  }
  return 1;
}

// A header form the loaders accept: "<prefix><width>,<height>".
struct HeaderForm {
  std::string_view prefix;
  Sample sample;
};

constexpr HeaderForm kDistanceForms[] = {
    {"VX_DIST,F32,", Sample::f32}, {"VX_DIST,U32,", Sample::u32}, {"VX_DIST,U16,", Sample::u16}};
constexpr HeaderForm kGrayForms[] = {{"VX_GRAY,U8,", Sample::u8}, {"VX_GRAY,U16,", Sample::u16}};

// The last header a loader read; it describes every frame read after it.
struct LoaderState {
  std::mutex mutex;  // serialises loads of one kind
  Sample sample = Sample::f32;  // guarded by mutex
  int width = 0;                // guarded by mutex
  int height = 0;               // guarded by mutex
};

LoaderState g_distance_loader;
LoaderState g_gray_loader;

bool at_start(int fd) { return ::lseek(fd, 0, SEEK_CUR) == 0; }

bool write_all(int fd, const uint8_t *data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Bytes read until `len`, end of file or an error; -1 for an error before
// anything was read.
int64_t read_all(int fd, uint8_t *data, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, data + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got > 0 ? static_cast<int64_t>(got) : -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<int64_t>(got);
}

// Encodes `values` into samples of `bytes` each, writing in chunks so that
// no frame-sized buffer is needed.
template <typename Encode>
bool write_samples(int fd, std::span<const float> values, std::size_t bytes, Encode encode) {
  std::vector<uint8_t> chunk(kChunkSamples * bytes);
  while (!values.empty()) {
    const std::size_t n = values.size() < kChunkSamples ? values.size() : kChunkSamples;
    for (std::size_t i = 0; i < n; ++i) encode(values[i], chunk.data() + i * bytes);
    if (!write_all(fd, chunk.data(), n * bytes)) return false;
    values = values.subspan(n);
  }
  return true;
}

template <typename T>
void put(uint8_t *out, T v) {
  std::memcpy(out, &v, sizeof v);
}

template <typename T>
T get(const uint8_t *in) {
  T v;
  std::memcpy(&v, in, sizeof v);
  return v;
}

// Distances in meters to integer millimetres, as the C cast of the
// single-precision product would give; wider types keep the low bits.
int64_t millimetres(float meters) { return vx::output::trunc_to<int64_t>(meters * 1000.0f); }

// One decimal number as "%d" reads it: optional white space and sign, then
// digits. Magnitudes beyond 64 bits saturate (and are refused later).
bool parse_number(std::string_view &text, int64_t &out) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits = i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (text[i] - '0');
  if (i == digits) return false;
  out = negative ? -value : value;
  text.remove_prefix(i);
  return true;
}

// Matches one header form; the size must be sane before anything is
// allocated for it.
bool match_header(std::string_view line, const HeaderForm &form, int &width, int &height) {
  if (line.substr(0, form.prefix.size()) != form.prefix) return false;
  line.remove_prefix(form.prefix.size());
  int64_t w = 0, h = 0;
  if (!parse_number(line, w) || line.empty() || line.front() != ',') return false;
  line.remove_prefix(1);
  if (!parse_number(line, h)) return false;
  if (w < 0 || h < 0 || w > INT32_MAX || h > INT32_MAX || w * h > VEXIL_FRAME_MAX_SAMPLES) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

// Reads the header line at the start of the file into `state` and leaves
// the descriptor just past it.
bool read_header(int fd, std::span<const HeaderForm> forms, LoaderState &state, const char *name) {
  uint8_t buf[kHeaderMax];
  const int64_t got = read_all(fd, buf, sizeof buf);
  if (got <= 0) {
    VX_ERR("[%s] faile to load VX file header\n", name);
    return false;
  }
  const std::string_view bytes(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(got));
  const std::size_t lf = bytes.find('\n');
  const std::string_view line = bytes.substr(0, lf);
  for (const HeaderForm &form : forms) {
    if (!match_header(line, form, state.width, state.height)) continue;
    state.sample = form.sample;
    const std::size_t past = lf == std::string_view::npos ? line.size() : lf + 1;
    ::lseek(fd, static_cast<off_t>(past), SEEK_SET);
    return true;
  }
  VX_ERR("[%s] faile to load VX file header\n", name);
  state.width = 0;
  state.height = 0;
  return false;
}

float decode(Sample sample, const uint8_t *in, bool millimetres_to_meters) {
  double v = 0;
  switch (sample) {
    case Sample::f32: return get<float>(in);
    case Sample::u32: v = get<uint32_t>(in); break;
    case Sample::u16: v = get<uint16_t>(in); break;
    case Sample::u8: v = get<uint8_t>(in); break;
  }
  return static_cast<float>(millimetres_to_meters ? v / 1000.0 : v);
}

int load_frame(int fd, float *dst, int dst_len, int *width, int *height, std::span<const HeaderForm> forms,
               bool millimetres_to_meters, LoaderState &state, const char *name) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (at_start(fd) && !read_header(fd, forms, state, name)) return 0;
  if (state.width == 0 || state.height == 0) return 0;
  const auto samples = static_cast<std::size_t>(state.width) * static_cast<std::size_t>(state.height);
  const std::size_t bytes = samples * sample_bytes(state.sample);
  std::vector<uint8_t> frame;
  try {
    frame.resize(bytes);
  } catch (const std::bad_alloc &) {
    VX_ERR("[%s] malloc failed!\n", name);
    return 0;
  }
  const int64_t got = read_all(fd, frame.data(), bytes);
  if (got != static_cast<int64_t>(bytes)) {
    VX_ERR("[%s] read %d date failed: ret= %d\n", name, static_cast<int>(bytes), static_cast<int>(got));
    return 0;
  }
  std::size_t count = dst == nullptr || dst_len <= 0 ? 0 : static_cast<std::size_t>(dst_len);
  if (count > samples) count = samples;
  const std::size_t step = sample_bytes(state.sample);
  for (std::size_t i = 0; i < count; ++i) dst[i] = decode(state.sample, frame.data() + i * step, millimetres_to_meters);
  if (width != nullptr) *width = state.width;
  if (height != nullptr) *height = state.height;
  return static_cast<int>(count);
}

// Checks shared by both save calls; logs what it refuses.
bool save_args_ok(const float *values, int n, int width, int height, const char *name) {
  if (width <= 0 || height <= 0) {
    VX_ERR("[%s] wrong frame size: %dx%d\n", name, width, height);
    return false;
  }
  if (values == nullptr && n > 0) {
    VX_ERR("[%s] Wrong params\n", name);
    return false;
  }
  return true;
}

bool write_header(int fd, const char *kind, const char *format, int width, int height) {
  char header[kHeaderMax];
  const int len = std::snprintf(header, sizeof header, "%s,%s,%d,%d\n", kind, format, width, height);
  return write_all(fd, reinterpret_cast<const uint8_t *>(header), static_cast<std::size_t>(len));
}

}  // namespace

extern "C" {

VEXIL_API uint8_t vexil_frame_save_distance(int fd, int format, const float *dist, int n, int width, int height) {
  static const char *const kName = "vexil_frame_save_distance";
  return VX_GUARDED(uint8_t{0}, {
    static const char *const kFormats[] = {"F32", "U32", "U16"};
    if (format < VEXIL_FRAME_F32 || format > VEXIL_FRAME_U16) {
      VX_ERR("[%s] wrong distance save format: %d\n", kName, format);
      return 0;
    }
    if (!save_args_ok(dist, n, width, height, kName)) return 0;
    if (at_start(fd) && !write_header(fd, "VX_DIST", kFormats[format], width, height)) {
      VX_ERR("[%s] faile to save VX_DIST header\n", kName);
      return 0;
    }
    const int64_t frame = static_cast<int64_t>(width) * height;
    const int64_t samples = n > 0 ? frame * (n / frame) : 0;
    const std::span<const float> values(dist, static_cast<std::size_t>(samples));
    bool ok = false;
    std::size_t bytes = 4;
    switch (format) {
      case VEXIL_FRAME_F32: ok = write_samples(fd, values, 4, [](float d, uint8_t *o) { put(o, d); }); break;
      case VEXIL_FRAME_U32:
        ok = write_samples(fd, values, 4, [](float d, uint8_t *o) { put(o, static_cast<uint32_t>(millimetres(d))); });
        break;
      default:
        bytes = 2;
        ok = write_samples(fd, values, 2, [](float d, uint8_t *o) { put(o, static_cast<uint16_t>(millimetres(d))); });
    }
    if (!ok) {
      VX_ERR("[%s] faile to save VX_DIST %s data: %d bytes\n", kName, kFormats[format],
             static_cast<int>(samples * static_cast<int64_t>(bytes)));
      return 0;
    }
    return 1;
  });
}

VEXIL_API uint8_t vexil_frame_save_gray(int fd, int format, const float *gray, int n, int width, int height) {
  static const char *const kName = "vexil_frame_save_gray";
  return VX_GUARDED(uint8_t{0}, {
    if (format != VEXIL_FRAME_U8 && format != VEXIL_FRAME_U16) {
      VX_ERR("[%s] wrong gray save format: %d\n", kName, format);
      return 0;
    }
    if (!save_args_ok(gray, n, width, height, kName)) return 0;
    const char *format_name = format == VEXIL_FRAME_U8 ? "U8" : "U16";
    if (at_start(fd) && !write_header(fd, "VX_GRAY", format_name, width, height)) {
      VX_ERR("[%s] faile to save VX_GRAY header\n", kName);
      return 0;
    }
    const int64_t frame = static_cast<int64_t>(width) * height;
    const int64_t samples = n <= 0 ? 0 : (n < frame ? n : frame);
    const std::span<const float> values(gray, static_cast<std::size_t>(samples));
    const std::size_t bytes = format == VEXIL_FRAME_U8 ? 1 : 2;
    const bool ok =
        format == VEXIL_FRAME_U8
            ? write_samples(fd, values, 1,
                            [](float v, uint8_t *o) { put(o, static_cast<uint8_t>(vx::output::trunc_to<int64_t>(v))); })
            : write_samples(fd, values, 2, [](float v, uint8_t *o) {
                put(o, static_cast<uint16_t>(vx::output::trunc_to<int64_t>(v)));
              });
    if (!ok) {
      VX_ERR("[%s] faile to save VX_GRAY %s data: %d bytes\n", kName, format_name,
             static_cast<int>(samples * static_cast<int64_t>(bytes)));
      return 0;
    }
    return 1;
  });
}

VEXIL_API int vexil_frame_load_distance(int fd, float *dst, int dst_len, int *width, int *height) {
  return VX_GUARDED(0, {
    return load_frame(fd, dst, dst_len, width, height, kDistanceForms, true, g_distance_loader,
                      "vexil_frame_load_distance");
  });
}

VEXIL_API int vexil_frame_load_gray(int fd, float *dst, int dst_len, int *width, int *height) {
  return VX_GUARDED(0, {
    return load_frame(fd, dst, dst_len, width, height, kGrayForms, false, g_gray_loader, "vexil_frame_load_gray");
  });
}

}  // extern "C"
