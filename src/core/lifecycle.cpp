// Starting and stopping the library, its data path and capture error names.
#include <cstring>

#include "core/log.h"
#include "output/shared_cmap.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "transport/ll.h"
#include "transport/vcam_env.h"

namespace {

// The data path prefix; 255 characters and a terminator. Written by
// vexil_init and vexil_path_cfg, which the application calls from one thread.
char g_path_prefix[256] = ".\\";

// Passed to shared_cmap_init when the library starts.
constexpr int kSharedCmapEntries = 30000;

}  // namespace

namespace vx::core {
const char *path_prefix() { return g_path_prefix; }
}  // namespace vx::core

extern "C" {

// Sets up logging first, so that the transport and colour map steps after it can already log.
// Exceptions are swallowed, and with no result to return the caller is not told that a later step
// was skipped.
VEXIL_API void vexil_init(const char *log_file) {
  try {
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_WRN, nullptr);
    std::memset(g_path_prefix, 0, sizeof g_path_prefix);
    std::strcpy(g_path_prefix, ".\\");
    // A local buffer is enough for the default name, because vx_log_enable copies the path into
    // its own string.
    char name[64];
    if (log_file == nullptr) {
      const vx::platform::LocalTime t = vx::platform::local_time_now();
      std::snprintf(name, sizeof name, "vexil_%04u%02u%02u.log", t.year, t.month, t.day);
      log_file = name;
    }
    vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_DBG, log_file);
    VX_INF("[%s]  --- %s %s(compile at %s %s) log start -----\n", "vexil_init", "VEXIL",
           VEXIL_VERSION_STRING, __DATE__, __TIME__);
    vx::ll::vcam_transport_init_from_env();
    vexil_ll_init();
    vx::output::shared_cmap_init(kSharedCmapEntries);
  } catch (...) {
  }
}

VEXIL_API void vexil_uninit(void) {
  try {
    VX_DBG("[%s] ----- AL log END ----\n\n", "vexil_uninit");
    vx::output::shared_cmap_uninit();
    // The log file closes before the transport shuts down, so messages logged during
    // vexil_ll_uninit do not reach it.
    vx_log_disable();
    vexil_ll_uninit();
  } catch (...) {
  }
}

VEXIL_API void vexil_log_cfg(unsigned console_level, unsigned file_level, unsigned usb_level) {
  vx_log_enable(VEXIL_LOG_CONSOLE, console_level, nullptr);
  // A null path keeps the log file that is already open; if none is open, the logger opens
  // "vx.log".
  vx_log_enable(VEXIL_LOG_FILE, file_level, nullptr);
  vexil_ll_set_debug(static_cast<int>(usb_level));
}

VEXIL_API int vexil_path_cfg(const char *path) {
  try {
    if (path == nullptr) path = "";
    // Longer paths are cut to 255 characters. strncpy adds no terminator when it fills its limit,
    // so the last byte is set explicitly.
    std::strncpy(g_path_prefix, path, sizeof g_path_prefix - 1);
    g_path_prefix[sizeof g_path_prefix - 1] = '\0';
    VX_DBG("[%s] PATH_PREIFX: %s\n", "vexil_path_cfg", g_path_prefix);
    // Creates every level, outermost first; "\" and "/" both separate.
    return vx::platform::make_dirs(g_path_prefix);
  } catch (...) {
    return -1;
  }
}

// Hands out the live buffer, not a copy: a later vexil_path_cfg or vexil_init changes the text
// behind the pointer.
VEXIL_API const char *vexil_path_get(void) { return g_path_prefix; }

VEXIL_API const char *vexil_error_name(int code) {
  switch (code) {
    case VEXIL_ERR_CAP_UNKNOWN: return "VEXIL_ERR_CAP_UNKNOWN";
    case VEXIL_ERR_CAP_ERROR: return "VEXIL_ERR_CAP_ERROR";
    case VEXIL_ERR_CAP_STALL: return "VEXIL_ERR_CAP_STALL";
    case VEXIL_ERR_CAP_TIMEOUT: return "VEXIL_ERR_CAP_TIMEOUT";
    case VEXIL_OK: return "OK";
    case VEXIL_ERR_CAP_FRAME_DISCARD: return "VEXIL_ERR_CAP_FRAME_DISCARD";
    default: return "**UNKNOWN**";
  }
}

}  // extern "C"
