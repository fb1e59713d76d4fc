// Placeholder parser until the stream module lands: holds its configuration,
// assembles nothing.
#include <cstring>
#include <new>

#include "vexil.h"

// Gives callers a stream handle that does nothing but keep a configuration: feeding and fetching
// return 0, and the reported state is all zero bytes.
struct vx_stream {
  vx_stream_cfg_t cfg;
};

extern "C" {
VEXIL_API vx_stream_t *vx_stream_create(const vx_stream_cfg_t *cfg) {
  auto *s = new (std::nothrow) vx_stream{};
  // A failed allocation returns null, while a null cfg leaves the value-initialised configuration
  // in place.
  if (s != nullptr && cfg != nullptr) s->cfg = *cfg;
  return s;
}
// Deleting a null pointer does nothing, so a failed create needs no special case.
VEXIL_API void vx_stream_destroy(vx_stream_t *stream) { delete stream; }
VEXIL_API void vx_stream_set_cfg(vx_stream_t *stream, const vx_stream_cfg_t *cfg) { stream->cfg = *cfg; }
VEXIL_API void vx_stream_get_cfg(vx_stream_t *stream, vx_stream_cfg_t *cfg) { *cfg = stream->cfg; }
VEXIL_API void vx_stream_reset(vx_stream_t *) {}
VEXIL_API uint8_t vx_stream_feed_input(vx_stream_t *, const uint8_t *, uint32_t) { return 0; }
VEXIL_API int vx_stream_fetch_frames(vx_stream_t *, uint8_t *, uint32_t, int, vx_raw_frinfo_t *, uint8_t) {
  return 0;
}
VEXIL_API void vx_stream_get_state(vx_stream_t *, vx_stream_state_t *state) { std::memset(state, 0, sizeof *state); }
}
