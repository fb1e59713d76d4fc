// Minimal decoder for the TI sensor family: 4 bytes per pixel, two 12-bit
// samples (gray, then distance) in little-endian 16-bit words.
#include <cstring>

#include "vexil.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kBytesPerPixel = 4;
constexpr float kSampleScale = 0.000244140625f;  // 1 / 4096
constexpr float kRangeMeters = 3.122838f;

int ti_init(vexil_drv_t *drv, vexil_dev_t *dev) {
  drv->dev = dev;
  return 1;
}

void ti_uninit(vexil_drv_t *) {}

uint8_t ti_frame_get_info(vexil_drv_t *, vexil_frame_info_t *info, const vx_raw_frinfo_t *raw) {
  std::memset(info, 0, sizeof *info);
  info->frame_size = raw->frlen;
  info->frame_format = raw->frfmt;
  info->frame_idx = raw->fridx;
  info->width = kWidth;
  info->height = kHeight;
  info->bytes_per_pixel = kBytesPerPixel;
  return 1;
}

int ti_frame_decode(vexil_drv_t *, float *dst, int dst_size, int type, const uint16_t *src, int src_size,
                    const vexil_frame_info_t *info) {
  const int result = static_cast<int>(info->width * info->height * kBytesPerPixel);
  if (type != VEXIL_DECODE_DISTANCE && type != VEXIL_DECODE_GRAY) return result;
  const int word = type == VEXIL_DECODE_GRAY ? 0 : 1;
  const int limit = dst_size / 4;
  for (int i = 0; 4 * i < src_size && i < limit; ++i) {
    // Only whole pixels of the source are read.
    if (4 * i + 4 > src_size) break;
    const float sample = static_cast<float>(src[2 * i + word] & 0x0FFF) * kSampleScale;
    dst[i] = type == VEXIL_DECODE_GRAY ? sample : sample * kRangeMeters;
  }
  return result;
}

int ti_reserved5(vexil_drv_t *) { return 0; }
int ti_reserved6(vexil_drv_t *, int, int b, int) { return b; }
int ti_calib_load(vexil_drv_t *, int, int b, int) { return b; }
int ti_reserved8(vexil_drv_t *) { return 1; }

}  // namespace

extern "C" VEXIL_API const vexil_drv_ops_t g_vexil_driver_op_ti = {
    ti_init,      ti_uninit,     ti_frame_get_info, ti_frame_decode, nullptr, ti_reserved5,
    ti_reserved6, ti_calib_load, ti_reserved8,      nullptr,         nullptr,
};
