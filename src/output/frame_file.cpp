// Distance and gray images to and from frame files on descriptors the
// application opened: a text header line, then raw little-endian frames.
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "core/arg_check.h"
#include "core/guard.h"
#include "core/log.h"
#include "output/float_to_int.h"
#include "output/vector_clones.h"
#include "platform/fs.h"

static_assert(std::endian::native == std::endian::little, "frame files are written in host byte order");

namespace {

constexpr std::size_t kHeaderMax = 256;
constexpr std::size_t kChunkSamples = 16384;
constexpr std::size_t kKeptFrameBytes = 4u << 20;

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
  std::vector<uint8_t> frame;   // the last frame read, kept for the next; guarded by mutex
};

LoaderState g_distance_loader;
LoaderState g_gray_loader;

bool at_start(int fd) { return ::lseek(fd, 0, SEEK_CUR) == 0; }

// The header is written and read at offset 0 only, which a pipe or a device
// does not have: frame files are regular files.
bool regular_fd(int fd, const char *name) {
  if (vx::platform::is_regular_fd(fd)) return true;
  VX_ERR("[%s] descriptor %d is not a regular file\n", name, fd);
  return false;
}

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

// A float truncated toward zero to 64 bits, saturating as trunc_to does;
// the common 32-bit range without the trip through double.
inline int64_t trunc_to_int64(float v) {
  if (v >= -2147483648.0f && v < 2147483648.0f) return static_cast<int32_t>(v);
  return vx::output::trunc_to<int64_t>(v);
}

// Encodes `values` into samples of type T, writing in chunks so that no
// frame-sized buffer is needed.
template <typename T, typename Encode>
bool write_samples(int fd, std::span<const float> values, Encode encode) {
  const std::unique_ptr<T[]> chunk(new T[kChunkSamples]);
  while (!values.empty()) {
    const std::size_t n = values.size() < kChunkSamples ? values.size() : kChunkSamples;
    encode(values.first(n), chunk.get());
    if (!write_all(fd, reinterpret_cast<const uint8_t *>(chunk.get()), n * sizeof(T))) return false;
    values = values.subspan(n);
  }
  return true;
}

// The low bits of each value (times `factor`) truncated toward zero to 64
// bits. While every product of the chunk lies in the 32-bit range, as
// distances and gray values do, the plain conversion gives the same bits in
// one pass the compiler vectorises (each lane's range test counted as it
// goes); otherwise the chunk is redone with the saturating conversion.
// Inlined into each build of its callers, to be vectorised there.
template <typename T>
[[gnu::always_inline]] inline void encode_low_bits(std::span<const float> values, float factor, T *out) {
  // A count, not a flag, and as wide as the lanes: the compiler vectorises
  // it (a chunk holds fewer than 2^32 values).
  uint32_t fitting = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float p = values[i] * factor;
    const bool fits = (p >= -2147483648.0f) & (p < 2147483648.0f);
    fitting += static_cast<uint32_t>(fits);
    out[i] = static_cast<T>(static_cast<int32_t>(fits ? p : 0.0f));
  }
  if (fitting == values.size()) return;
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<T>(trunc_to_int64(values[i] * factor));
}

// Distances in meters to integer millimetres (the single-precision product),
// gray values as they are; in the widest vectors the processor has.
VX_VECTOR_CLONES void encode_millimetres_u32(std::span<const float> values, uint32_t *out) {
  encode_low_bits(values, 1000.0f, out);
}
VX_VECTOR_CLONES void encode_millimetres_u16(std::span<const float> values, uint16_t *out) {
  encode_low_bits(values, 1000.0f, out);
}
VX_VECTOR_CLONES void encode_gray_u16(std::span<const float> values, uint16_t *out) {
  encode_low_bits(values, 1.0f, out);
}
VX_VECTOR_CLONES void encode_gray_u8(std::span<const float> values, uint8_t *out) { encode_low_bits(values, 1.0f, out); }

template <typename T>
T get(const uint8_t *in) {
  T v;
  std::memcpy(&v, in, sizeof v);
  return v;
}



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

// Samples of one type to floats, millimetres to meters where asked.
template <typename T>
[[gnu::always_inline]] inline void decode_samples(const uint8_t *in, std::size_t count, float *dst, bool millimetres_to_meters) {
  if (millimetres_to_meters)
    for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(get<T>(in + i * sizeof(T)) / 1000.0);
  else
    for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(get<T>(in + i * sizeof(T)));
}

// The division per sample in the widest vectors the processor has; each
// lane rounds as the scalar division does. A 16-bit sample divides in
// single precision: the double quotient rounded to float is the correctly
// rounded float quotient (double carries more than twice float's digits),
// which the float division gives directly.
VX_VECTOR_CLONES void decode_u16(const uint8_t *in, std::size_t count, float *dst, bool millimetres_to_meters) {
  if (millimetres_to_meters)
    for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(get<uint16_t>(in + 2 * i)) / 1000.0f;
  else
    decode_samples<uint16_t>(in, count, dst, false);
}
VX_VECTOR_CLONES void decode_u32(const uint8_t *in, std::size_t count, float *dst, bool millimetres_to_meters) {
  decode_samples<uint32_t>(in, count, dst, millimetres_to_meters);
}

void decode(Sample sample, const uint8_t *in, std::size_t count, float *dst, bool millimetres_to_meters) {
  switch (sample) {
    case Sample::f32: std::memcpy(dst, in, count * sizeof(float)); return;
    case Sample::u32: decode_u32(in, count, dst, millimetres_to_meters); return;
    case Sample::u16: decode_u16(in, count, dst, millimetres_to_meters); return;
    case Sample::u8: decode_samples<uint8_t>(in, count, dst, millimetres_to_meters); return;
  }
}

int load_frame(int fd, float *dst, int dst_len, int *width, int *height, std::span<const HeaderForm> forms,
               bool millimetres_to_meters, LoaderState &state, const char *name) {
  if (!vx::core::in_range(name, "dst_len", dst_len, 0, INT_MAX) || !regular_fd(fd, name)) return 0;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (at_start(fd) && !read_header(fd, forms, state, name)) return 0;
  if (state.width == 0 || state.height == 0) return 0;
  const auto samples = static_cast<std::size_t>(state.width) * static_cast<std::size_t>(state.height);
  const std::size_t bytes = samples * sample_bytes(state.sample);
  std::vector<uint8_t> &frame = state.frame;
  // Camera-sized frames stay for the next load; a huge one is not held on to.
  struct ReleaseLarge {
    std::vector<uint8_t> &buffer;
    ~ReleaseLarge() {
      if (buffer.capacity() > kKeptFrameBytes) std::vector<uint8_t>().swap(buffer);
    }
  } release{frame};
  try {
    if (frame.size() < bytes) frame.resize(bytes);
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
  decode(state.sample, frame.data(), count, dst, millimetres_to_meters);
  if (width != nullptr) *width = state.width;
  if (height != nullptr) *height = state.height;
  return static_cast<int>(count);
}

// Checks shared by both save calls; logs what it refuses.
bool save_args_ok(int fd, const float *values, int n, int width, int height, const char *name) {
  if (!vx::core::in_range(name, "n", n, 0, INT_MAX) || !regular_fd(fd, name)) return false;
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
    if (!save_args_ok(fd, dist, n, width, height, kName)) return 0;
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
      case VEXIL_FRAME_F32:  // the floats as they are, straight from the caller's image
        ok = write_all(fd, reinterpret_cast<const uint8_t *>(values.data()), values.size_bytes());
        break;
      case VEXIL_FRAME_U32:
        ok = write_samples<uint32_t>(fd, values, encode_millimetres_u32);
        break;
      default:
        bytes = 2;
        ok = write_samples<uint16_t>(fd, values, encode_millimetres_u16);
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
    if (!save_args_ok(fd, gray, n, width, height, kName)) return 0;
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
            ? write_samples<uint8_t>(fd, values, encode_gray_u8)
            : write_samples<uint16_t>(fd, values, encode_gray_u16);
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
