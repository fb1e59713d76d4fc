// What the viewer sends and saves: the page's binary frame message, and a
// frame as a frame file, PNG or PLY download.
#pragma once

#include <string>

#include "camera_session.h"

namespace vexil_cli::view {

// The binary frame message (little-endian, every section padded to 4 bytes):
//   "VXV1", u32 header bytes (64), u32 seq, u32 frame index,
//   u16 width, u16 height, u32 flags (1 depth, 2 gray, 4 gray is raw,
//   8 points), f32 range min, f32 range max, u32 point count,
//   u32 colorbar steps, zeros up to the header's end;
//   then depth RGB (w*h*3), gray (w*h), points (count*3 f32),
//   point colours (count*3), colorbar (steps*3).
std::string encode_message(const Decoded &frame);

// A download: its bytes, content type and file name.
struct Download {
  std::string body;
  std::string type;
  std::string name;
};

// kind is "frame" (a distance frame file, else a gray one), "png" (the depth
// image, else the gray one) or "ply" (the point cloud with its colours).
// False with `why` when the frame has nothing of that kind.
bool export_frame(const Decoded &frame, const std::string &kind, Download &out, std::string &why);

}  // namespace vexil_cli::view
