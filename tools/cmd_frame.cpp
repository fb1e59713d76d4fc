// vexil frame info | convert | synth: inspect frame files, turn distance
// files into colour PNGs or PLY point clouds, and write synthetic ones.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

// The camera's built-in lens, for 640 x 480; scaled to other sizes.
constexpr float kLensCx = 324.00744f, kLensCy = 220.10985f, kLensFx = 638.66337f, kLensFy = 638.51692f;
constexpr float kLensWidth = 640.0f, kLensHeight = 480.0f;
constexpr float kLowAmplitude = 65.3f;  // the depth pipeline's "no usable signal" code, in meters

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool usable(float d) { return d > 0.0f && d < 60.0f; }

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool parse_int(const std::string &text, int &out) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < 1 || v > 4096) return false;
  out = static_cast<int>(v);
  return true;
}

// Exactly `count` floats separated by `sep`.
bool parse_floats(const std::string &text, char sep, std::size_t count, std::vector<float> &out) {
  out.clear();
  const char *p = text.c_str();
  for (;;) {
    char *end = nullptr;
    const float v = std::strtof(p, &end);
    if (end == p || !std::isfinite(v)) return false;
    out.push_back(v);
    if (*end == '\0') return out.size() == count;
    if (*end != sep) return false;
    p = end + 1;
  }
}

// What the header line of a frame file says.
struct FileHeader {
  std::string line;
  bool distance = false;
  std::string format;
  int width = 0, height = 0;
  std::size_t sample_bytes = 0;
};

bool read_header(const std::string &path, FileHeader &h) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[257] = {};
  const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (!got) return false;
  h.line = buf;
  if (!h.line.empty() && h.line.back() == '\n') h.line.pop_back();
  char kind[8] = {}, format[4] = {};
  if (std::sscanf(h.line.c_str(), "VX_%4[A-Z],%3[A-Z0-9],%d,%d", kind, format, &h.width, &h.height) != 4) return false;
  h.distance = std::strcmp(kind, "DIST") == 0;
  h.format = format;
  h.sample_bytes = h.format == "U8" ? 1 : h.format == "U16" ? 2 : 4;
  return (h.distance || std::strcmp(kind, "GRAY") == 0) && h.width > 0 && h.height > 0 &&
         static_cast<long long>(h.width) * h.height <= VEXIL_FRAME_MAX_SAMPLES;
}

long long file_size(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Reads up to `frames` frames of the file; returns how many were read.
int load_frames(const std::string &path, const FileHeader &h, int frames, std::vector<float> &all) {
  Fd fd(::open(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return 0;
  const int n = h.width * h.height;
  std::vector<float> frame(static_cast<std::size_t>(n));
  int got = 0;
  while (got < frames) {
    const int floats = h.distance ? vexil_frame_load_distance(fd.get(), frame.data(), n, nullptr, nullptr)
                                  : vexil_frame_load_gray(fd.get(), frame.data(), n, nullptr, nullptr);
    if (floats != n) break;
    all.insert(all.end(), frame.begin(), frame.end());
    ++got;
  }
  return got;
}

int open_frame_file(const std::string &path, FileHeader &h) {
  if (!read_header(path, h)) {
    std::fprintf(stderr, "vexil frame: %s: not a frame file\n", path.c_str());
    return 1;
  }
  return 0;
}

int cmd_info(const Args &args) {
  if (args.size() != 1) return 2;
  const std::string &path = args[0];
  FileHeader h;
  if (int rc = open_frame_file(path, h)) return rc;
  const long long size = file_size(path);
  const long long frame_bytes = static_cast<long long>(h.width) * h.height * static_cast<long long>(h.sample_bytes);
  const long long payload = std::max(0LL, size - static_cast<long long>(h.line.size()) - 1);
  const int whole = static_cast<int>(payload / frame_bytes);
  std::vector<float> all;
  const int frames = load_frames(path, h, whole, all);
  std::printf("file:   %s (%lld bytes)\n", path.c_str(), size);
  std::printf("header: %s\n", h.line.c_str());
  std::printf("image:  %s %s, %d x %d, %d frame(s)", h.distance ? "distance" : "gray", h.format.c_str(), h.width,
              h.height, frames);
  if (payload % frame_bytes != 0) std::printf(", %lld trailing bytes", payload % frame_bytes);
  std::printf("\n");
  if (frames == 0) return frames == whole ? 0 : 1;
  double sum = 0;
  float lo = all[0], hi = all[0];
  long long valid = 0;
  for (float v : all) {
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    valid += usable(v);
  }
  const char *unit = h.distance ? " m" : "";
  std::printf("min:    %.4f%s\nmax:    %.4f%s\nmean:   %.4f%s\n", lo, unit, hi, unit, sum / static_cast<double>(all.size()),
              unit);
  if (h.distance) std::printf("valid:  %lld of %zu pixels (0 < d < 60 m)\n", valid, all.size());
  return frames == whole ? 0 : 1;
}

bool write_png(const std::string &path, const std::vector<uint8_t> &rgb, int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  if (!ok) std::fprintf(stderr, "vexil frame: %s: %s\n", path.c_str(), image.message);
  png_image_free(&image);
  return ok;
}

bool write_ply(const std::string &path, const std::string &source, const std::vector<float> &points, int count,
               const std::vector<float> &dist, const std::vector<uint8_t> &rgb) {
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "vexil frame: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::fprintf(f, "ply\nformat ascii 1.0\ncomment from %s\nelement vertex %d\n", source.c_str(), count);
  std::fprintf(f, "property float x\nproperty float y\nproperty float z\n");
  std::fprintf(f, "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n");
  // Points are packed in pixel order, one per usable pixel.
  std::size_t pixel = 0;
  for (int i = 0; i < count; ++i) {
    while (!usable(dist[pixel])) ++pixel;
    const uint8_t *c = &rgb[3 * pixel++];
    std::fprintf(f, "%.6f %.6f %.6f %u %u %u\n", points[3 * i], points[3 * i + 1], points[3 * i + 2], c[0], c[1], c[2]);
  }
  return std::fclose(f) == 0;
}

int cmd_convert(Args args) {
  std::string range_text, intrinsics_text;
  const bool has_range = take_option(args, "--range", range_text);
  const bool has_intrinsics = take_option(args, "--intrinsics", intrinsics_text);
  if (args.size() != 2) return 2;
  const std::string &in = args[0], &out = args[1];
  const bool png = ends_with(out, ".png"), ply = ends_with(out, ".ply");
  std::vector<float> range, intr;
  if ((!png && !ply) || (has_range && !parse_floats(range_text, ':', 2, range)) ||
      (has_intrinsics && !parse_floats(intrinsics_text, ',', 4, intr))) {
    std::fprintf(stderr, "vexil frame convert: bad arguments\n");
    return 2;
  }
  FileHeader h;
  if (int rc = open_frame_file(in, h)) return rc;
  if (!h.distance) {
    std::fprintf(stderr, "vexil frame convert: %s is not a distance file\n", in.c_str());
    return 1;
  }
  std::vector<float> dist;
  if (load_frames(in, h, 1, dist) != 1) {
    std::fprintf(stderr, "vexil frame convert: %s: no whole frame\n", in.c_str());
    return 1;
  }
  if (!has_range) {  // default: the span of the usable distances
    range = {0.0f, 1.0f};
    bool first = true;
    for (float d : dist) {
      if (!usable(d)) continue;
      range[0] = first ? d : std::min(range[0], d);
      range[1] = first ? d : std::max(range[1], d);
      first = false;
    }
  }
  const int n = h.width * h.height;
  std::vector<uint8_t> rgb(3 * static_cast<std::size_t>(n));
  vexil_cmap_float(rgb.data(), static_cast<int>(rgb.size()), dist.data(), n, VEXIL_CMAP_RGB, range[0], range[1]);
  if (png) {
    if (!write_png(out, rgb, h.width, h.height)) return 1;
    std::printf("wrote %s: %d x %d, range %.3f to %.3f m\n", out.c_str(), h.width, h.height, range[0], range[1]);
    return 0;
  }
  vexil_cam_param_t cam{kLensCx * h.width / kLensWidth, kLensCy * h.height / kLensHeight,
                        kLensFx * h.width / kLensWidth, kLensFy * h.height / kLensHeight, 1.0f};
  if (has_intrinsics) cam = {intr[0], intr[1], intr[2], intr[3], 1.0f};
  std::vector<float> points(3 * static_cast<std::size_t>(n));
  const int count = vexil_depth_to_pcl(points.data(), static_cast<int>(points.size()), dist.data(), h.height,
                                       h.width, &cam);
  if (!write_ply(out, in, points, count, dist, rgb)) return 1;
  std::printf("wrote %s: %d points (cx %.2f cy %.2f fx %.2f fy %.2f)\n", out.c_str(), count, cam.cx, cam.cy, cam.fx,
              cam.fy);
  return 0;
}

// A tilted plane from 2 m (left) to 4 m (right and down), a sphere bulging
// towards the camera in the middle, and a corner without signal.
std::vector<float> synthetic_scene(int w, int h) {
  std::vector<float> d(static_cast<std::size_t>(w) * h);
  const float radius = static_cast<float>(std::min(w, h)) / 4.0f;
  const int dead_w = std::max(1, w / 40), dead_h = std::max(1, h / 30);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const float u = w > 1 ? static_cast<float>(j) / static_cast<float>(w - 1) : 0.0f;
      const float v = h > 1 ? static_cast<float>(i) / static_cast<float>(h - 1) : 0.0f;
      float z = 2.0f + 1.5f * u + 0.5f * v;
      const float rho = std::hypot(static_cast<float>(j) - static_cast<float>(w) / 2.0f,
                                   static_cast<float>(i) - static_cast<float>(h) / 2.0f) / radius;
      if (rho < 1.0f) z = 1.2f - 0.4f * std::sqrt(1.0f - rho * rho);
      if (j < dead_w && i < dead_h) z = kLowAmplitude;
      d[static_cast<std::size_t>(i) * w + j] = z;
    }
  return d;
}

int cmd_synth(Args args) {
  std::string wt = "320", ht = "240";
  take_option(args, "--width", wt);
  take_option(args, "--height", ht);
  int w = 0, h = 0;
  if (args.size() != 1 || !parse_int(wt, w) || !parse_int(ht, h)) {
    std::fprintf(stderr, "vexil frame synth: OUT [--width 1..4096] [--height 1..4096]\n");
    return 2;
  }
  const std::vector<float> scene = synthetic_scene(w, h);
  Fd fd(::open(args[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.get() < 0) {
    std::fprintf(stderr, "vexil frame synth: %s: %s\n", args[0].c_str(), std::strerror(errno));
    return 1;
  }
  if (!vexil_frame_save_distance(fd.get(), VEXIL_FRAME_F32, scene.data(), w * h, w, h)) {
    std::fprintf(stderr, "vexil frame synth: %s: write failed\n", args[0].c_str());
    return 1;
  }
  std::printf("wrote %s: VX_DIST F32 %d x %d\n", args[0].c_str(), w, h);
  return 0;
}

int cmd_frame(const Args &args) {
  if (args.empty()) return 2;
  const std::string sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  int rc = 2;
  if (sub == "info") rc = cmd_info(rest);
  if (sub == "convert") rc = cmd_convert(rest);
  if (sub == "synth") rc = cmd_synth(rest);
  if (rc == 2)
    std::fprintf(stderr,
                 "usage: vexil frame info FILE\n"
                 "       vexil frame convert FILE OUT.png|OUT.ply [--range MIN:MAX] [--intrinsics cx,cy,fx,fy]\n"
                 "       vexil frame synth OUT [--width W] [--height H]\n");
  return rc;
}

const Register kFrame({"frame", "info|convert|synth ...", "inspect, convert and synthesise frame files", cmd_frame});

}  // namespace
}  // namespace vexil_cli
