// One depth frame through the real kernel: a frame of the camera decoded by
// the EPC driver into distances and gray values, exactly as the camera's own
// bytes of that frame decode.
#include "guest_checks.h"
#include "vcam/stream_format.h"

#include <cmath>
#include <vector>

namespace vexil::guest {

void check_depth(Session& s) {
  if (!s.needs_open("one depth frame decoded")) return;
  const uint32_t length = s.camera.frame_length();
  std::vector<uint8_t> raw(length);
  vexil_frame_info_t info{};
  const bool got = vexil_cap_set_frame_buffer(&s.dev, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT) &&
                   vexil_cap_snapshot(&s.dev, raw.data(), static_cast<int>(raw.size()), &info);
  if (!s.report.check(got && info.frame_format == 2 && info.frame_size == length, "a depth frame arrives described",
                      "format " + std::to_string(info.frame_format) + ", " + std::to_string(info.width) + "x" +
                          std::to_string(info.height)))
    return;
  const int pixels = static_cast<int>(info.width * info.height);
  // The camera's own bytes of that frame, decoded the same way.
  std::vector<uint8_t> sent(length);
  vcam::fill_frame_bytes(info.frame_idx, 0, sent);
  std::vector<float> dist(static_cast<std::size_t>(pixels)), expected(dist.size()), gray(dist.size());
  const int n = vexil_frame_get_distance(&s.dev, dist.data(), pixels, raw.data(), static_cast<int>(length), &info);
  const int m = vexil_frame_get_distance(&s.dev, expected.data(), pixels, sent.data(), static_cast<int>(length), &info);
  const int g = vexil_frame_get_gray(&s.dev, gray.data(), pixels, raw.data(), static_cast<int>(length), &info);
  bool plausible = true;
  for (float v : dist) plausible = plausible && std::isfinite(v) && v >= 0.0f && v <= 65.5f;
  s.report.check(n == pixels && m == pixels && g == pixels && dist == expected && plausible,
                 "a depth frame decodes to one distance per pixel, as the camera's bytes do",
                 std::to_string(n) + " distances, " + std::to_string(g) + " gray values");
}

}  // namespace vexil::guest
