// The exported face of the frame stream parser.
#include <memory>
#include <span>

#include "capture/stream_parser.h"
#include "vexil.h"

struct vx_stream {
  explicit vx_stream(const vx_stream_cfg_t &cfg) : parser(cfg) {}
  vx::capture::StreamParser parser;
};

extern "C" {

VEXIL_API vx_stream_t *vx_stream_create(const vx_stream_cfg_t *cfg) {
  try {
    return std::make_unique<vx_stream>(cfg != nullptr ? *cfg : vx_stream_cfg_t{}).release();
  } catch (...) {
    return nullptr;
  }
}

VEXIL_API void vx_stream_destroy(vx_stream_t *stream) {
  try {
    std::unique_ptr<vx_stream> owned(stream);
  } catch (...) {
  }
}

VEXIL_API void vx_stream_set_cfg(vx_stream_t *stream, const vx_stream_cfg_t *cfg) {
  if (stream == nullptr || cfg == nullptr) return;
  try {
    stream->parser.set_cfg(*cfg);
  } catch (...) {
  }
}

VEXIL_API void vx_stream_get_cfg(vx_stream_t *stream, vx_stream_cfg_t *cfg) {
  if (stream == nullptr || cfg == nullptr) return;
  try {
    *cfg = stream->parser.cfg();
  } catch (...) {
  }
}

VEXIL_API void vx_stream_reset(vx_stream_t *stream) {
  if (stream == nullptr) return;
  try {
    stream->parser.reset();
  } catch (...) {
  }
}

VEXIL_API uint8_t vx_stream_feed_input(vx_stream_t *stream, const uint8_t *data, uint32_t len) {
  if (stream == nullptr) return 0;
  try {
    const std::span<const uint8_t> bytes = data != nullptr ? std::span<const uint8_t>(data, len)
                                                           : std::span<const uint8_t>();
    return stream->parser.feed(bytes) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

VEXIL_API int vx_stream_fetch_frames(vx_stream_t *stream, uint8_t *buf, uint32_t buf_len, int frames,
                                     vx_raw_frinfo_t *info, uint8_t peek) {
  if (stream == nullptr) return 0;
  try {
    return stream->parser.fetch(buf, buf_len, frames, info, peek != 0);
  } catch (...) {
    return 0;
  }
}

VEXIL_API void vx_stream_get_state(vx_stream_t *stream, vx_stream_state_t *state) {
  if (stream == nullptr || state == nullptr) return;
  try {
    *state = stream->parser.state();
  } catch (...) {
  }
}

}  // extern "C"
