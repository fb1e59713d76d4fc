// vexil frame info | convert | synth: inspect frame files, turn distance
// files into colour PNGs or PLY point clouds, and write synthetic ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "depth_image.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

// Reads frame files to report on or convert them, and writes synthetic ones. A FrameFile must be
// opened first, which checks the header line and fills in size and format; next then delivers one
// frame of floats per call. info passes the whole frames through Stats, while convert takes just
// the first, colours it and writes a PNG or a coloured point cloud. synth needs no FrameFile and
// saves a computed scene through its own Fd. Bad convert arguments go to argument_error before the
// input is opened.
constexpr float kLowAmplitude = 65.3f;  // the depth pipeline's "no usable signal" code, in meters

// Limit for synth's --width and --height. At most 4096 x 4096 = 16,777,216 samples result, so the
// product in synth fits an int.
constexpr long long kMaxSide = 4096;

// Sole owner of a file descriptor, closed on destruction; a negative value means there is none to
// close. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  // Swapping hands the old descriptor to the temporary on the right, whose destructor closes it.
  // FrameFile::open relies on this when it replaces the initial -1.
  Fd &operator=(Fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ends_with(const std::string &s, const std::string &tail) {
  // The size test comes first because the subtraction is unsigned and would wrap for a string
  // shorter than the tail. The match is case-sensitive, so convert refuses OUT.PNG.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Exactly `count` floats separated by `sep`.
bool parse_floats(const std::string &text, char sep, std::size_t count, std::vector<float> &out) {
  out.clear();
  const char *p = text.c_str();
  // Each turn takes one number and then needs either the end of the text or the separator. With
  // ':' and a count of 2, "0.5:4" gives {0.5, 4}, while "0.5:4:6" reaches the end with three
  // values and fails.
  for (;;) {
    char *end = nullptr;
    const float v = std::strtof(p, &end);
    // No progress means an empty text or a missing number, as after the last colon of "1:". The
    // finite test refuses "inf", "nan" and values too large for a float.
    if (end == p || !std::isfinite(v)) return false;
    out.push_back(v);
    if (*end == '\0') return out.size() == count;
    if (*end != sep) return false;
    p = end + 1;
  }
}

// One frame file, opened once. Only regular files: a FIFO or a device
// would be waited on, or read without an end.
class FrameFile {
 public:
  // False, with a message, when `path` is not a readable frame file of a
  // supported format.
  bool open(const std::string &path);
  int fd() const { return fd_.get(); }

  std::string header;  // without its newline
  bool distance = false;
  std::string format;
  int width = 0, height = 0;
  long long sample_bytes = 0;
  long long size = 0;  // bytes in the file

  long long frame_bytes() const { return static_cast<long long>(width) * height * sample_bytes; }
  // The extra 1 is the newline, which header leaves out. The clamp keeps the result from going
  // negative.
  long long payload() const { return std::max(0LL, size - static_cast<long long>(header.size()) - 1); }
  // Reads the next frame's `width` * `height` values into `frame`.
  bool next(std::vector<float> &frame);

 private:
  Fd fd_{-1};
};

bool FrameFile::open(const std::string &path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the file type
  // check below gets to refuse it.
  fd_ = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0) {
    std::fprintf(stderr, "vexil frame: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "vexil frame: %s: not a regular file\n", path.c_str());
    return false;
  }
  size = static_cast<long long>(st.st_size);
  char buf[257] = {};
  // pread leaves the file offset at 0, so the loads in next start at the beginning of the file.
  // One byte less than the buffer is read, which keeps a terminating zero for sscanf.
  const ssize_t got = ::pread(fd_.get(), buf, sizeof buf - 1, 0);
  const char *newline = got > 0 ? static_cast<const char *>(std::memchr(buf, '\n', static_cast<std::size_t>(got))) : nullptr;
  char kind[8] = {}, fmt[8] = {};
  int used = 0;  // sizes of more than 9 digits are no frame file's (and would overflow the scan)
  // %n is not counted among the 4 conversions; it records how far the scan got, and that must be
  // exactly the newline. "VX_DIST,F32,320,240" gives 19, the newline's index, whereas one more
  // character before the newline makes the two differ and the file is refused.
  if (newline == nullptr ||
      std::sscanf(buf, "VX_%5[A-Z],%4[A-Z0-9],%9d,%9d%n", kind, fmt, &width, &height, &used) != 4 ||
      buf + used != newline) {
    std::fprintf(stderr, "vexil frame: %s: not a frame file (no VX_DIST or VX_GRAY header line)\n", path.c_str());
    return false;
  }
  header.assign(buf, static_cast<std::size_t>(newline - buf));
  distance = std::strcmp(kind, "DIST") == 0;
  format = fmt;
  // The accepted pairs of kind and format with their bytes per sample. A pair outside the table,
  // such as GRAY with F32, matches no row and leaves sample_bytes at its initial 0, which is
  // refused below.
  static const struct {
    const char *kind, *format;
    long long bytes;
  } kSupported[] = {{"DIST", "F32", 4}, {"DIST", "U32", 4}, {"DIST", "U16", 2}, {"GRAY", "U8", 1}, {"GRAY", "U16", 2}};
  for (const auto &row : kSupported)
    if (std::strcmp(kind, row.kind) == 0 && format == row.format) sample_bytes = row.bytes;
  if (sample_bytes == 0) {
    std::fprintf(stderr, "vexil frame: %s: unsupported frame file (%s)\n", path.c_str(), header.c_str());
    return false;
  }
  // The product is widened first because two nine-digit sides overflow an int. Past this check it
  // is positive and within the sample limit, so next and convert can multiply in int, and info can
  // divide by frame_bytes.
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > VEXIL_FRAME_MAX_SAMPLES) {
    std::fprintf(stderr, "vexil frame: %s: unsupported frame size %d x %d (at most %d samples)\n", path.c_str(),
                 width, height, VEXIL_FRAME_MAX_SAMPLES);
    return false;
  }
  return true;
}

bool FrameFile::next(std::vector<float> &frame) {
  const int n = width * height;
  frame.resize(static_cast<std::size_t>(n));
  // Both loaders return the number of samples, and anything but a full frame counts as failure.
  // The contents of the vector are then not to be used.
  const int got = distance ? vexil_frame_load_distance(fd(), frame.data(), n, nullptr, nullptr)
                           : vexil_frame_load_gray(fd(), frame.data(), n, nullptr, nullptr);
  return got == n;
}

// Value statistics, gathered one frame at a time.
struct Stats {
  // A double, because adding millions of floats into a float would lose the small ones.
  double sum = 0;
  float lo = 0, hi = 0;
  long long count = 0, valid = 0;

  void add(const std::vector<float> &frame) {
    for (float v : frame) {
      // The first value seeds both ends, otherwise the initial 0 would pass for a minimum.
      // Unusable values count here and in the mean as well; valid alone leaves them out.
      lo = count == 0 ? v : std::min(lo, v);
      hi = count == 0 ? v : std::max(hi, v);
      sum += v;
      valid += usable(v);
      ++count;
    }
  }
};

// Prints the statistics of whatever could be read before judging the file, so a damaged or
// truncated one still shows its figures and then returns 1.
int info(const std::string &path) {
  FrameFile file;
  if (!file.open(path)) return 1;
  // A 320 x 240 F32 frame has 307200 bytes, so a payload of 700000 is 2 whole frames and 85600
  // trailing bytes.
  const long long whole = file.payload() / file.frame_bytes();
  const long long trailing = file.payload() % file.frame_bytes();
  std::vector<float> frame;
  Stats stats;
  long long frames = 0;
  // Stopping at the whole frames keeps the loader away from a partial one, so a failure of next
  // here means a read problem and not a short file.
  while (frames < whole && file.next(frame)) {
    stats.add(frame);
    ++frames;
  }
  std::printf("file:   %s (%lld bytes)\n", path.c_str(), file.size);
  std::printf("header: %s\n", file.header.c_str());
  std::printf("image:  %s %s, %d x %d, %lld frame(s)", file.distance ? "distance" : "gray", file.format.c_str(),
              file.width, file.height, frames);
  if (trailing != 0) std::printf(", %lld trailing bytes", trailing);
  std::printf("\n");
  // A file with a header and no whole frame has no values, and the mean would divide by zero.
  if (stats.count > 0) {
    const char *unit = file.distance ? " m" : "";
    std::printf("min:    %.4f%s\nmax:    %.4f%s\nmean:   %.4f%s\n", stats.lo, unit, stats.hi, unit,
                stats.sum / static_cast<double>(stats.count), unit);
    if (file.distance) std::printf("valid:  %lld of %lld pixels (0 < d < 60 m)\n", stats.valid, stats.count);
  }
  // Counting from 0, the number of frames read is also the index of the one that failed.
  if (frames < whole) {
    std::fprintf(stderr, "vexil frame: %s: frame %lld could not be read (details in the log file)\n", path.c_str(),
                 frames);
    return 1;
  }
  if (trailing != 0) {
    std::fprintf(stderr, "vexil frame: %s: truncated: %lld bytes after the last whole frame\n", path.c_str(),
                 trailing);
    return 1;
  }
  return 0;
}

struct ConvertOptions {
  std::string in, out, range_text, intrinsics_text;
  // Set at registration and not owned; convert needs it to report bad arguments against the right
  // command.
  CLI::App *cmd = nullptr;
};

int convert(const ConvertOptions &o) {
  const bool png = ends_with(o.out, ".png"), ply = ends_with(o.out, ".ply");
  std::vector<float> range, intr;
  if (!png && !ply) return argument_error(*o.cmd, "OUT must end in .png or .ply");
  // An empty text means the option was not given. Equal ends are refused too, since they leave no
  // span to map colours onto.
  if (!o.range_text.empty() && (!parse_floats(o.range_text, ':', 2, range) || !(range[0] < range[1])))
    return argument_error(*o.cmd, "--range wants MIN:MAX with MIN below MAX, not '" + o.range_text + "'");
  if (!o.intrinsics_text.empty() && !parse_floats(o.intrinsics_text, ',', 4, intr))
    return argument_error(*o.cmd, "--intrinsics wants cx,cy,fx,fy, not '" + o.intrinsics_text + "'");
  FrameFile file;
  if (!file.open(o.in)) return 1;
  if (!file.distance) {
    std::fprintf(stderr, "vexil frame convert: %s is not a distance file\n", o.in.c_str());
    return 1;
  }
  std::vector<float> dist;
  // Checking the payload first refuses a file that is too short without trying to load from it.
  if (file.payload() < file.frame_bytes() || !file.next(dist)) {
    std::fprintf(stderr, "vexil frame convert: %s: no whole frame\n", o.in.c_str());
    return 1;
  }
  if (range.empty()) {  // default: the span of the usable distances
    // These values stay when no pixel is usable. Otherwise the first usable distance replaces both
    // ends, and the no-signal code of 65.3 m is skipped so that it does not stretch the scale.
    range = {0.0f, 1.0f};
    bool first = true;
    for (float d : dist) {
      if (!usable(d)) continue;
      range[0] = first ? d : std::min(range[0], d);
      range[1] = first ? d : std::max(range[1], d);
      first = false;
    }
  }
  const int w = file.width, h = file.height, n = w * h;
  std::vector<uint8_t> rgb(3 * static_cast<std::size_t>(n));
  // Colours are computed for both outputs, as the PLY branch passes them on to its points.
  vexil_cmap_float(rgb.data(), static_cast<int>(rgb.size()), dist.data(), n, VEXIL_CMAP_RGB, range[0], range[1]);
  if (png) {
    if (!write_png(o.out, rgb.data(), w, h, true)) return 1;
    std::printf("wrote %s: %d x %d, range %.3f to %.3f m\n", o.out.c_str(), w, h, range[0], range[1]);
    return 0;
  }
  vexil_cam_param_t cam = builtin_lens(w, h);
  // The four numbers replace the built-in lens as a set, in the order cx, cy, fx, fy that the
  // option's text uses.
  if (!intr.empty()) cam = {intr[0], intr[1], intr[2], intr[3], 1.0f};
  std::vector<float> points(3 * static_cast<std::size_t>(n));
  // The buffer has room for one point of three floats per pixel. It is then cut to the returned
  // count, and the same count goes to point_colours so that points and colours stay paired.
  const int count = vexil_depth_to_pcl(points.data(), static_cast<int>(points.size()), dist.data(), h, w, &cam);
  points.resize(3 * static_cast<std::size_t>(count));
  if (!write_ply(o.out, "from " + o.in, points, point_colours(dist, rgb, static_cast<std::size_t>(count)))) return 1;
  std::printf("wrote %s: %d points (cx %.2f cy %.2f fx %.2f fy %.2f)\n", o.out.c_str(), count, cam.cx, cam.cy, cam.fx,
              cam.fy);
  return 0;
}

// A tilted plane from 2 m (left) to 4 m (right and down), a sphere bulging
// towards the camera in the middle, and a corner without signal.
std::vector<float> synthetic_scene(int w, int h) {
  std::vector<float> d(static_cast<std::size_t>(w) * h);
  // The sphere's radius in pixels, a quarter of the shorter side: 60 for 320 x 240.
  const float radius = static_cast<float>(std::min(w, h)) / 4.0f;
  // The corner without signal is 8 x 8 pixels at 320 x 240, and at least one pixel in tiny images.
  const int dead_w = std::max(1, w / 40), dead_h = std::max(1, h / 30);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      // u and v run from 0 to 1 across the image. A side of one pixel would divide by zero, so it
      // takes 0.
      const float u = w > 1 ? static_cast<float>(j) / static_cast<float>(w - 1) : 0.0f;
      const float v = h > 1 ? static_cast<float>(i) / static_cast<float>(h - 1) : 0.0f;
      // The corners come to 2.0 m top left, 3.5 top right, 2.5 bottom left and 4.0 bottom right.
      float z = 2.0f + 1.5f * u + 0.5f * v;
      // Distance from the image centre in units of the radius, so the sphere covers the pixels
      // below 1.
      const float rho = std::hypot(static_cast<float>(j) - static_cast<float>(w) / 2.0f,
                                   static_cast<float>(i) - static_cast<float>(h) / 2.0f) / radius;
      // The surface runs from 1.2 m at the rim to 0.8 m at the centre, in front of the plane
      // everywhere.
      if (rho < 1.0f) z = 1.2f - 0.4f * std::sqrt(1.0f - rho * rho);
      // Comes last so that the dead corner wins over plane and sphere.
      if (j < dead_w && i < dead_h) z = kLowAmplitude;
      d[static_cast<std::size_t>(i) * w + j] = z;
    }
  return d;
}

struct SynthOptions {
  std::string out;
  int width = 320, height = 240;
};

int synth(const SynthOptions &o) {
  const std::vector<float> scene = synthetic_scene(o.width, o.height);
  // O_TRUNC empties an existing file at once; the mode applies to a newly created file and is
  // narrowed by the umask.
  Fd fd(::open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    std::fprintf(stderr, "vexil frame synth: %s: %s\n", o.out.c_str(), std::strerror(errno));
    return 1;
  }
  if (!vexil_frame_save_distance(fd.get(), VEXIL_FRAME_F32, scene.data(), o.width * o.height, o.width, o.height)) {
    std::fprintf(stderr, "vexil frame synth: %s: write failed\n", o.out.c_str());
    return 1;
  }
  std::printf("wrote %s: VX_DIST F32 %d x %d\n", o.out.c_str(), o.width, o.height);
  return 0;
}

}  // namespace

void add_frame_commands(Tool &tool, CLI::App &app) {
  CLI::App *frame = tool.group(app, "frame", "inspect, convert and synthesise frame files");

  // Each command has its own shared options. The parser keeps references to the fields and the
  // lambda keeps a pointer, so they outlive this function.
  auto path = std::make_shared<std::string>();
  CLI::App *info_cmd = tool.command(*frame, "info", "header, size and value statistics of a frame file",
                                    [path] { return info(*path); });
  info_cmd->add_option("FILE", *path, "a distance or gray frame file")->required();

  auto c = std::make_shared<ConvertOptions>();
  // The lambda shares c, so the command pointer stored here is in place by the time convert runs.
  c->cmd = tool.command(*frame, "convert", "a distance file's first frame as a colour PNG or a PLY point cloud",
                        [c] { return convert(*c); });
  c->cmd->add_option("FILE", c->in, "a distance frame file")->required();
  c->cmd->add_option("OUT", c->out, "OUT.png or OUT.ply")->required();
  c->cmd->add_option("--range", c->range_text, "MIN:MAX, meters mapped to the colour scale (default: the data's span)");
  c->cmd->add_option("--intrinsics", c->intrinsics_text, "cx,cy,fx,fy of the camera (default: the built-in lens)");

  auto s = std::make_shared<SynthOptions>();
  CLI::App *synth_cmd = tool.command(*frame, "synth", "write a synthetic distance file (a tilted plane and a sphere)",
                                     [s] { return synth(*s); });
  synth_cmd->add_option("OUT", s->out, "the file to write")->required();
  synth_cmd->add_option("--width", s->width, "1 to 4096 (default 320)")->transform(number_in(1, kMaxSide));
  synth_cmd->add_option("--height", s->height, "1 to 4096 (default 240)")->transform(number_in(1, kMaxSide));
}

}  // namespace vexil_cli
