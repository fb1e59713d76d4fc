// The exported face of the frame stream parser.
#include <memory>
#include <span>

#include "capture/stream_parser.h"
#include "core/guard.h"
#include "vexil.h"

struct vx_stream {
  explicit vx_stream(const vx_stream_cfg_t &cfg) : parser(cfg) {}
  vx::capture::StreamParser parser;
};

extern "C" {

// A null cfg stands for a value-initialised one. The caller owns the result and gives it back
// through vx_stream_destroy().
VEXIL_API vx_stream_t *vx_stream_create(const vx_stream_cfg_t *cfg) {
  return VX_GUARDED(static_cast<vx_stream_t *>(nullptr), {
    return std::make_unique<vx_stream>(cfg != nullptr ? *cfg : vx_stream_cfg_t{}).release();
  });
}

// The unique_ptr deletes the stream as it leaves scope and does nothing for null. No other call
// may still be using the stream, since the parser's lock goes with it.
VEXIL_API void vx_stream_destroy(vx_stream_t *stream) {
  VX_GUARDED_VOID({ std::unique_ptr<vx_stream> owned(stream); });
}

VEXIL_API void vx_stream_set_cfg(vx_stream_t *stream, const vx_stream_cfg_t *cfg) {
  VX_GUARDED_VOID({
    if (stream != nullptr && cfg != nullptr) stream->parser.set_cfg(*cfg);
  });
}

VEXIL_API void vx_stream_get_cfg(vx_stream_t *stream, vx_stream_cfg_t *cfg) {
  VX_GUARDED_VOID({
    if (stream != nullptr && cfg != nullptr) *cfg = stream->parser.cfg();
  });
}

// Belongs to the feeding side: the parser clears its header and frame-building state without a
// lock, so this must not overlap vx_stream_feed_input().
VEXIL_API void vx_stream_reset(vx_stream_t *stream) {
  VX_GUARDED_VOID({
    if (stream != nullptr) stream->parser.reset();
  });
}

// Null data counts as empty input whatever len says; the call then only reports whether frames are
// ready.
VEXIL_API uint8_t vx_stream_feed_input(vx_stream_t *stream, const uint8_t *data, uint32_t len) {
  return VX_GUARDED(uint8_t{0}, {
    if (stream == nullptr) return uint8_t{0};
    const std::span<const uint8_t> bytes = data != nullptr ? std::span<const uint8_t>(data, len)
                                                           : std::span<const uint8_t>();
    return static_cast<uint8_t>(stream->parser.feed(bytes) ? 1 : 0);
  });
}

// A null stream gives 0, the same as having no frame ready.
VEXIL_API int vx_stream_fetch_frames(vx_stream_t *stream, uint8_t *buf, uint32_t buf_len, int frames,
                                     vx_raw_frinfo_t *info, uint8_t peek) {
  return VX_GUARDED(0, {
    if (stream == nullptr) return 0;
    return stream->parser.fetch(buf, buf_len, frames, info, peek != 0);
  });
}

VEXIL_API void vx_stream_get_state(vx_stream_t *stream, vx_stream_state_t *state) {
  VX_GUARDED_VOID({
    if (stream != nullptr && state != nullptr) *state = stream->parser.state();
  });
}

}  // extern "C"
