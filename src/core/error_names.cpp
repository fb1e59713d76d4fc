// Names of the capture error codes.
#include "core/error_names.h"

#include "core/guard.h"
#include "vexil.h"

namespace vx::core {

// Turns a capture error code into the spelling of its constant through one switch, which the
// exported vexil_error_name wraps for C callers. The results are string literals, so they are
// never null, stay valid and must not be freed.
const char *error_name(int code) noexcept {
  switch (code) {
    case VEXIL_ERR_CAP_UNKNOWN: return "VEXIL_ERR_CAP_UNKNOWN";
    case VEXIL_ERR_CAP_ERROR: return "VEXIL_ERR_CAP_ERROR";
    case VEXIL_ERR_CAP_STALL: return "VEXIL_ERR_CAP_STALL";
    case VEXIL_ERR_CAP_TIMEOUT: return "VEXIL_ERR_CAP_TIMEOUT";
    case VEXIL_OK: return "OK";
    case VEXIL_ERR_CAP_FRAME_DISCARD: return "VEXIL_ERR_CAP_FRAME_DISCARD";
    case VEXIL_ERR_CAP_RECONNECTED: return "VEXIL_ERR_CAP_RECONNECTED";
    case VEXIL_ERR_CAP_GONE: return "VEXIL_ERR_CAP_GONE";
    default: return "**UNKNOWN**";
  }
}

}  // namespace vx::core

extern "C" VEXIL_API const char *vexil_error_name(int code) {
  return VX_GUARDED("**UNKNOWN**", { return vx::core::error_name(code); });
}
