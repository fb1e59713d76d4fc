// What the depth commands and the viewer share: a raw frame decoded into
// distances, gray, colour and points, and writing those as PNG and PLY.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vexil.h"

namespace vexil_cli {

// The camera's built-in lens, for 640 x 480; scaled to other sizes. It
// stands in when the driver has no lens parameters for the image size.
inline constexpr float kLensCx = 324.00744f, kLensCy = 220.10985f, kLensFx = 638.66337f, kLensFy = 638.51692f;
inline constexpr float kLensWidth = 640.0f, kLensHeight = 480.0f;

// Distances at and above 60 m are the depth pipeline's codes.
inline bool usable(float d) { return d > 0.0f && d < 60.0f; }

// The built-in lens scaled to a width x height image.
vexil_cam_param_t builtin_lens(int width, int height);

// The driver's filters by the names the tools give them.
struct FilterSpec {
  const char *name;
  int id;
  int arg_bytes;  // 0: switched on without an argument
  long long lo, hi;
};

inline constexpr FilterSpec kFilters[] = {
    {"min_amplitude", VEXIL_FILTER_MIN_AMPLITUDE, 4, 0, 0x7FFFFFFF},
    {"undistort", VEXIL_FILTER_UNDISTORT, 0, 0, 0},
    {"hdr", VEXIL_FILTER_HDR, 0, 0, 0},
    {"auto_intg", VEXIL_FILTER_AUTO_INTG, 2, 0, 65535},
    {"dcs_check", VEXIL_FILTER_DCS_CHECK, 2, 0, 65535},
    {"temp_monitor", VEXIL_FILTER_TEMP_MONITOR, 2, -32768, 32767},
};

// The filter of that name, or null.
const FilterSpec *find_filter(const std::string &name);

// Switches the filter on with `value` (ignored for filters without an
// argument) or off. Returns what vexil_filter_enable / _disable returns.
int switch_filter(vexil_dev_t &dev, const FilterSpec &spec, bool on, long long value);

// One decoded frame.
struct DepthImage {
  int width = 0, height = 0;  // 0 when the driver does not describe the frame
  float range_min = 0, range_max = 0;
  bool has_depth = false;
  bool has_gray = false;
  bool gray_is_raw = false;     // gray taken from the raw samples: the driver decodes neither
  std::vector<float> dist;      // meters, when has_depth
  std::vector<float> gray;      // the driver's gray values or the raw samples
  std::vector<uint8_t> rgb;     // the depth image through the shared colormap
  std::vector<uint8_t> gray8;   // gray scaled to 0..255 over its own span
  std::vector<float> points;    // x, y, z per usable pixel
  std::vector<uint8_t> point_rgb;
};

struct DecodeOptions {
  float range_min = 0, range_max = 4;  // of the colour scale, meters
  bool range_from_data = false;        // the span of the usable distances instead
  bool raw_gray = false;               // gray from the raw samples when the driver decodes none
  // In: take the lens from the driver; cleared when the driver has none for
  // this size, so that later frames go straight to the built-in lens.
  bool *lens_from_driver = nullptr;
};

// Decodes `raw` (described by `info`) on `dev`: distances, gray, their
// colours and the point cloud. Frames the driver does not describe give an
// image of width 0.
DepthImage decode_frame(vexil_dev_t &dev, std::span<const uint8_t> raw, const vexil_frame_info_t &info,
                        const DecodeOptions &opt);

// Each point's colour: the rgb of the usable pixel it came from.
std::vector<uint8_t> point_colours(const std::vector<float> &dist, const std::vector<uint8_t> &rgb,
                                   std::size_t count);

// `steps` colours of the shared colormap from `lo` to `hi` meters.
std::vector<uint8_t> colour_ramp(float lo, float hi, int steps);

// An 8-bit PNG of RGB (`rgb`) or gray pixels, into memory.
bool encode_png(const uint8_t *pixels, int width, int height, bool rgb, std::string &out);

// The same into a file; false with a message on stderr.
bool write_png(const std::string &path, const uint8_t *pixels, int width, int height, bool rgb);

// An ASCII PLY of the points with their colours; false with a message.
bool write_ply(const std::string &path, const std::string &comment, const std::vector<float> &points,
               const std::vector<uint8_t> &point_rgb);

}  // namespace vexil_cli
