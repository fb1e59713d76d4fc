// Minimal decoder for the TI sensor family: 4 bytes per pixel, two 12-bit
// samples (gray, then distance) in little-endian 16-bit words.
#include <algorithm>
#include <cstring>

#include "driver/driver.h"

namespace vx::driver {

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kBytesPerPixel = 4;
constexpr float kSampleScale = 0.000244140625f;  // 1 / 4096
constexpr float kRangeMeters = 3.122838f;

// Keeps no fields of its own, so a decode depends only on the arguments it is given.
class TiDriver final : public Driver {
 public:
  int init(vexil_dev_t *) override { return 1; }
  void uninit() override {}

  bool frame_get_info(vexil_frame_info_t &info, const vx_raw_frinfo_t &raw) override {
    // Clears whatever fields the assignments below leave unset, so no stale caller data survives.
    // The size comes from the constants, not from the raw frame, whose length is passed on
    // unchecked.
    std::memset(&info, 0, sizeof info);
    info.frame_size = raw.frlen;
    info.frame_format = raw.frfmt;
    info.frame_idx = raw.fridx;
    info.width = kWidth;
    info.height = kHeight;
    info.bytes_per_pixel = kBytesPerPixel;
    return true;
  }

  int frame_decode(std::span<float> dst, int type, std::span<const uint8_t> src,
                   const vexil_frame_info_t &info) override {
    // The full frame's byte count by info, 320 * 240 * 4 = 307200 for this sensor. It is returned
    // even when the type is not decoded and dst stays untouched, or when a short src or dst cuts
    // the loop early.
    const int result = static_cast<int>(info.width * info.height * kBytesPerPixel);
    if (type != VEXIL_DECODE_DISTANCE && type != VEXIL_DECODE_GRAY) return result;
    const std::size_t word = type == VEXIL_DECODE_GRAY ? 0 : 1;
    // Only whole pixels of the source are read.
    const std::size_t pixels = std::min(dst.size(), src.size() / kBytesPerPixel);
    for (std::size_t i = 0; i < pixels; ++i) {
      // Pixel 1's distance starts at byte 4 * 1 + 2 = 6. Assembling the word from bytes avoids any
      // alignment or host byte order requirement.
      const uint8_t *w = src.data() + kBytesPerPixel * i + 2 * word;
      const unsigned v = static_cast<unsigned>(w[0]) | (static_cast<unsigned>(w[1]) << 8);
      // The mask drops the word's top four bits, which keeps the sample below 1.
      const float sample = static_cast<float>(v & 0x0FFF) * kSampleScale;
      // A raw 2048 gives 0.5 as gray and 0.5 * 3.122838 = 1.561419 as distance.
      dst[i] = type == VEXIL_DECODE_GRAY ? sample : sample * kRangeMeters;
    }
    return result;
  }

  bool has_lens_params() const override { return false; }
  // Leaves the caller's parameters unwritten, in step with has_lens_params.
  bool lens_param_get(vx_lens_param_t &, int, int) override { return false; }
  int calib_load(int, int b, int) override { return b; }
  bool has_filters() const override { return false; }
  uint8_t filter_enable(int, std::span<const uint8_t>) override { return 0; }
  uint8_t filter_disable(int) override { return 0; }
  int reserved5() override { return 0; }
  int reserved6(int, int b, int) override { return b; }
  int reserved8() override { return 1; }
};

}  // namespace

std::unique_ptr<Driver> make_ti_driver() { return std::make_unique<TiDriver>(); }

}  // namespace vx::driver
