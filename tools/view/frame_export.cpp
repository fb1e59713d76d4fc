/*
 * Turns one decoded frame into bytes, either the page's binary message or the body, content type
 * and file name of a download. The message is a fixed header followed by sections in a set order,
 * which a reader finds from the sizes and counts in the header. A download goes by its kind to the
 * library's own writer through a scratch file, to the PNG encoder, or to the PLY writer here. The
 * frame is only read, and a failed export returns false with a reason.
 */
#include "frame_export.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace vexil_cli::view {
namespace {

constexpr uint32_t kHeaderBytes = 64;
constexpr uint32_t kFlagDepth = 1, kFlagGray = 2, kFlagGrayRaw = 4, kFlagPoints = 8;

// Shifting out the low byte first gives little-endian on any host: 0x01020304 is stored as 04 03
// 02 01. The string must already reach at + 4, as nothing grows here.
void put_u32(std::string &s, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void put_f32(std::string &s, std::size_t at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_u32(s, at, bits);
}

template <typename T>
void append(std::string &s, const std::vector<T> &v) {
  s.append(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
  // Pads by the length of the whole string, which keeps the next section aligned because the
  // header is 64 bytes. At 74 bytes it adds 2; the outer % 4 turns a pad of 4 into 0.
  s.append((4 - s.size() % 4) % 4, '\0');
}

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// Runs a library save call on a scratch file and returns what it wrote.
template <typename Save>
bool saved_bytes(Save save, std::string &out) {
  // The scratch file vanishes when closed, and the deleter closes it on every return.
  std::unique_ptr<std::FILE, FileCloser> f(std::tmpfile());
  if (!f || !save(fileno(f.get()))) return false;
  const off_t size = ::lseek(fileno(f.get()), 0, SEEK_END);
  if (size <= 0) return false;
  out.resize(static_cast<std::size_t>(size));
  // Reading at offset 0 ignores the file position left at the end by the seek; a short read counts
  // as failure.
  return ::pread(fileno(f.get()), out.data(), out.size(), 0) == size;
}

std::string ply_bytes(const Decoded &f) {
  const std::size_t count = f.points.size() / 3;
  std::string s = "ply\nformat binary_little_endian 1.0\ncomment vexil view, frame " +
                  std::to_string(f.info.frame_idx) + "\nelement vertex " + std::to_string(count) +
                  "\nproperty float x\nproperty float y\nproperty float z\n"
                  "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
  // Each vertex takes 15 bytes without padding, in the property order of the header, so point_rgb
  // must hold three bytes for every point.
  for (std::size_t i = 0; i < count; ++i) {
    s.append(reinterpret_cast<const char *>(&f.points[3 * i]), 3 * sizeof(float));
    s.append(reinterpret_cast<const char *>(&f.point_rgb[3 * i]), 3);
  }
  return s;
}

}  // namespace

std::string encode_message(const Decoded &f) {
  std::string s(kHeaderBytes, '\0');
  std::memcpy(s.data(), "VXV1", 4);
  uint32_t flags = 0;
  if (f.has_depth) flags |= kFlagDepth | kFlagPoints;
  if (f.has_gray) flags |= kFlagGray;
  if (f.gray_is_raw) flags |= kFlagGrayRaw;
  put_u32(s, 4, kHeaderBytes);
  put_u32(s, 8, static_cast<uint32_t>(f.seq));
  put_u32(s, 12, f.info.frame_idx);
  // The low half lands first, so this reads as u16 width, then u16 height: 640x480 gives 80 02 E0
  // 01.
  put_u32(s, 16, static_cast<uint32_t>(f.width) | static_cast<uint32_t>(f.height) << 16);
  put_u32(s, 20, flags);
  put_f32(s, 24, f.range_min);
  put_f32(s, 28, f.range_max);
  put_u32(s, 32, static_cast<uint32_t>(f.points.size() / 3));
  put_u32(s, 36, f.has_depth ? kColorbarSteps : 0);
  append(s, f.rgb);
  append(s, f.gray8);
  append(s, f.points);
  append(s, f.point_rgb);
  append(s, f.colorbar);
  return s;
}

bool export_frame(const Decoded &f, const std::string &kind, Download &out, std::string &why) {
  const std::string stem = "vexil_frame_" + std::to_string(f.info.frame_idx);
  const int n = f.width * f.height;
  if (n == 0) {
    why = "the camera's driver does not describe its frames: there is no image to save";
    return false;
  }
  if (kind == "frame") {
    // Distances win over gray. With neither, the && yields false before any scratch file is made,
    // and the reason below tells that case from a failed write.
    const bool ok = f.has_depth ? saved_bytes([&](int fd) {
      return vexil_frame_save_distance(fd, VEXIL_FRAME_F32, f.dist.data(), n, f.width, f.height) != 0;
    }, out.body)
                                : f.has_gray && saved_bytes([&](int fd) {
                                    return vexil_frame_save_gray(fd, VEXIL_FRAME_U16, f.gray.data(), n, f.width,
                                                                 f.height) != 0;
                                  }, out.body);
    if (!ok) {
      why = f.has_depth || f.has_gray ? "writing the frame file failed" : "this frame has no decoded image";
      return false;
    }
    out.type = "application/octet-stream";
    out.name = stem + (f.has_depth ? "_distance.vxf" : "_gray.vxf");
    return true;
  }
  if (kind == "png") {
    const bool depth = f.has_depth;
    if (!depth && !f.has_gray) {
      why = "this frame has no decoded image";
      return false;
    }
    // The depth flag must match the buffer: three bytes a pixel for rgb, one for gray8.
    if (!encode_png(depth ? f.rgb.data() : f.gray8.data(), f.width, f.height, depth, out.body)) {
      why = "encoding the PNG failed";
      return false;
    }
    out.type = "image/png";
    out.name = stem + (depth ? "_depth.png" : "_gray.png");
    return true;
  }
  if (kind == "ply") {
    if (!f.has_depth) {
      why = "this camera's frames carry no distances yet: there is no point cloud";
      return false;
    }
    out.body = ply_bytes(f);
    out.type = "application/octet-stream";
    out.name = stem + ".ply";
    return true;
  }
  why = "kind must be frame, png or ply";
  return false;
}

}  // namespace vexil_cli::view
