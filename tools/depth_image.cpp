/*
 * Turns a raw frame into distances, gray, colours and points, and writes images and point clouds
 * to files. decode_frame asks the driver for distances and gray, scales the gray to bytes, and
 * returns early when there is no depth. With depth it goes on to the colour image, then the
 * points, then one colour per point, each step reading the buffers filled before it. The PNG
 * writer encodes in memory first and touches the file afterwards.
 */
#include "depth_image.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace vexil_cli {
namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// Scales the finite values to 0..255 over their own span.
void scale_to_bytes(const std::vector<float> &in, std::vector<uint8_t> &out) {
  // The limits start crossed over, so that with no finite value hi stays below lo and the output
  // remains all zeros, as it does for a flat image.
  float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
  for (float v : in)
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  out.assign(in.size(), 0);
  if (!(hi > lo)) return;
  // For values from 10 to 520 k is 0.5, so 110 becomes 50 and 520 becomes 255. Values that are not
  // finite keep the 0 assigned above.
  const float k = 255.0f / (hi - lo);
  for (std::size_t i = 0; i < in.size(); ++i)
    if (std::isfinite(in[i])) out[i] = static_cast<uint8_t>(std::lround((in[i] - lo) * k));
}

// The span of the usable distances; 0 to 1 m when there are none, and a
// span of 1 cm at least, so that a flat image still has a scale.
void data_range(const std::vector<float> &dist, float &lo, float &hi) {
  // Tells the first usable distance, which sets both ends whatever lo and hi held on entry, from
  // later ones. If all distances are 2.0, the range ends up as 2.0 to 2.01.
  bool first = true;
  for (float d : dist) {
    if (!usable(d)) continue;
    lo = first ? d : std::min(lo, d);
    hi = first ? d : std::max(hi, d);
    first = false;
  }
  if (first) lo = 0.0f, hi = 1.0f;
  if (hi - lo < 0.01f) hi = lo + 0.01f;
}

}  // namespace

// The match is exact, case included. The pointer leads into the constant table, so it stays valid
// and the caller must not free it.
const FilterSpec *find_filter(const std::string &name) {
  for (const auto &f : kFilters)
    if (name == f.name) return &f;
  return nullptr;
}

// The value must already lie within spec.lo and spec.hi, because bytes beyond arg_bytes are
// dropped without a word. The argument goes out low byte first: 1000 in two bytes is E8 03, and
// -10 is F6 FF.
int switch_filter(vexil_dev_t &dev, const FilterSpec &spec, bool on, long long value) {
  if (!on) return vexil_filter_disable(&dev, spec.id);
  uint8_t arg[4]{};
  for (int i = 0; i < spec.arg_bytes; ++i) arg[i] = static_cast<uint8_t>(value >> (8 * i));
  return vexil_filter_enable(&dev, spec.id, spec.arg_bytes ? arg : nullptr, spec.arg_bytes);
}

// Horizontal terms scale with the width and vertical ones with the height, each on its own. For
// 320 x 240 all four are halved, so kLensFx gives about 319.33.
vexil_cam_param_t builtin_lens(int width, int height) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  return {kLensCx * w / kLensWidth, kLensCy * h / kLensHeight, kLensFx * w / kLensWidth, kLensFy * h / kLensHeight,
          1.0f};
}

// Needs three bytes of rgb for each distance. With distances 0, 1.5, 61 and 2 and a count of 2, it
// takes pixels 1 and 3, that is bytes 3..5 and 9..11. The test must stay the same as the one that
// chose the points, or the colours slide onto other points.
std::vector<uint8_t> point_colours(const std::vector<float> &dist, const std::vector<uint8_t> &rgb,
                                   std::size_t count) {
  std::vector<uint8_t> out;
  out.reserve(3 * count);
  // Points are packed in pixel order, one per usable pixel.
  for (std::size_t i = 0, taken = 0; i < dist.size() && taken < count; ++i)
    if (usable(dist[i])) {
      out.insert(out.end(), rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3);
      ++taken;
    }
  return out;
}

// Both ends are included: 5 steps from 0 to 4 give 0, 1, 2, 3, 4. The max keeps a single step from
// dividing by zero; it then yields lo alone.
std::vector<uint8_t> colour_ramp(float lo, float hi, int steps) {
  std::vector<float> ramp(static_cast<std::size_t>(steps));
  for (int i = 0; i < steps; ++i)
    ramp[i] = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(std::max(1, steps - 1));
  std::vector<uint8_t> out(3 * static_cast<std::size_t>(steps));
  vexil_cmap_float(out.data(), static_cast<int>(out.size()), ramp.data(), steps, VEXIL_CMAP_RGB, lo, hi);
  return out;
}

DepthImage decode_frame(vexil_dev_t &dev, std::span<const uint8_t> raw, const vexil_frame_info_t &info,
                        const DecodeOptions &opt) {
  DepthImage d;
  d.range_min = opt.range_min;
  d.range_max = opt.range_max;
  const long long pixels = static_cast<long long>(info.width) * info.height;
  // Checked before the casts to int below, in long long so that the product is not cut to 32 bits.
  // The early return leaves width at 0, which callers read as a frame without a description.
  if (pixels <= 0 || pixels > VEXIL_FRAME_MAX_SAMPLES || raw.size() > 0x7FFFFFFF) return d;
  d.width = static_cast<int>(info.width);
  d.height = static_cast<int>(info.height);
  const int n = static_cast<int>(pixels);
  const int raw_len = static_cast<int>(raw.size());
  d.dist.resize(static_cast<std::size_t>(n));
  // Anything but a full set of n distances counts as no depth, and the buffer is emptied so that
  // has_depth and dist agree.
  d.has_depth = vexil_frame_get_distance(&dev, d.dist.data(), n, raw.data(), raw_len, &info) == n;
  if (!d.has_depth) d.dist.clear();
  d.gray.resize(static_cast<std::size_t>(n));
  d.has_gray = vexil_frame_get_gray(&dev, d.gray.data(), n, raw.data(), raw_len, &info) == n;
  // Two bytes per pixel are read, so a shorter frame is left without gray. Samples are low byte
  // first: 34 12 becomes 0x1234, or 4660.
  if (!d.has_gray && opt.raw_gray && raw.size() >= 2 * static_cast<std::size_t>(n)) {
    // The driver decodes nothing: show the first image of raw samples.
    for (int i = 0; i < n; ++i) d.gray[i] = static_cast<float>(raw[2 * i] | (raw[2 * i + 1] << 8));
    d.has_gray = d.gray_is_raw = true;
  }
  // Cleared only now, because the raw fallback above writes into the buffer while it still has n
  // entries.
  if (!d.has_gray) d.gray.clear();
  if (d.has_gray) scale_to_bytes(d.gray, d.gray8);
  if (!d.has_depth) return d;
  if (opt.range_from_data) data_range(d.dist, d.range_min, d.range_max);
  d.rgb.resize(3 * static_cast<std::size_t>(n));
  vexil_cmap_float(d.rgb.data(), static_cast<int>(d.rgb.size()), d.dist.data(), n, VEXIL_CMAP_RGB, d.range_min,
                   d.range_max);
  d.points.resize(3 * static_cast<std::size_t>(n));
  const int out_len = static_cast<int>(d.points.size());
  int count = 0;
  bool from_driver = opt.lens_from_driver == nullptr || *opt.lens_from_driver;
  if (from_driver) {
    count = vexil_frame_get_pcl(&dev, d.points.data(), out_len, d.dist.data(), n, d.width, d.height, nullptr);
    // No points although some distance is usable means the driver has no lens for this size. A
    // frame without usable distances also gives none, but says nothing about the lens, so the flag
    // is left alone.
    if (count == 0 && std::any_of(d.dist.begin(), d.dist.end(), usable)) from_driver = false;
  }
  if (!from_driver) {
    const vexil_cam_param_t cam = builtin_lens(d.width, d.height);
    count = vexil_depth_to_pcl(d.points.data(), out_len, d.dist.data(), d.height, d.width, &cam);
  }
  if (opt.lens_from_driver != nullptr) *opt.lens_from_driver = from_driver;
  // The buffer had room for every pixel; it is cut to the points really made, so that points and
  // point_rgb have the same length.
  d.points.resize(3 * static_cast<std::size_t>(count));
  d.point_rgb = point_colours(d.dist, d.rgb, static_cast<std::size_t>(count));
  return d;
}

// Expects tightly packed rows, three bytes per pixel for RGB and one for gray; the stride of 0
// tells libpng so. The first call has no memory to write to and just reports the size needed, the
// second fills the buffer.
bool encode_png(const uint8_t *pixels, int width, int height, bool rgb, std::string &out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = rgb ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr) || size == 0) return false;
  out.resize(size);
  const bool ok = png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr) != 0;
  // The second call stores the number of bytes it used in size, so the string is trimmed to it.
  out.resize(size);
  png_image_free(&image);
  return ok;
}

// Encoding comes before fopen, so a failure there leaves an existing file of that name as it was.
bool write_png(const std::string &path, const uint8_t *pixels, int width, int height, bool rgb) {
  std::string bytes;
  if (!encode_png(pixels, width, height, rgb, bytes)) {
    std::fprintf(stderr, "vexil: %s: encoding the PNG failed\n", path.c_str());
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    std::fprintf(stderr, "vexil: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
  // release hands the file over, so FileCloser does not close it a second time. The result of
  // fclose counts too, since buffered bytes may reach the disk only then.
  if (std::fclose(f.release()) != 0 || !ok) {
    std::fprintf(stderr, "vexil: %s: writing failed\n", path.c_str());
    return false;
  }
  return true;
}

// point_rgb needs three bytes for every three floats in points. The comment must be a single line,
// because a line break would end the header's comment entry and start another.
bool write_ply(const std::string &path, const std::string &comment, const std::vector<float> &points,
               const std::vector<uint8_t> &point_rgb) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "w"));
  if (!f) {
    std::fprintf(stderr, "vexil: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const std::size_t count = points.size() / 3;
  std::fprintf(f.get(), "ply\nformat ascii 1.0\ncomment %s\nelement vertex %zu\n", comment.c_str(), count);
  std::fprintf(f.get(), "property float x\nproperty float y\nproperty float z\n");
  std::fprintf(f.get(), "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n");
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t *c = &point_rgb[3 * i];
    std::fprintf(f.get(), "%.6f %.6f %.6f %u %u %u\n", points[3 * i], points[3 * i + 1], points[3 * i + 2], c[0],
                 c[1], c[2]);
  }
  if (std::fclose(f.release()) != 0) {
    std::fprintf(stderr, "vexil: %s: writing failed\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace vexil_cli
