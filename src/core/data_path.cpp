// The data path prefix and the calls that set and read it.
#include "core/data_path.h"

#include <cstring>

#include "core/guard.h"
#include "core/log.h"
#include "platform/fs.h"

namespace {

// 255 characters and a terminator. Written by vexil_init and vexil_path_cfg,
// which the application calls from one thread.
char g_path_prefix[256] = ".\\";

}  // namespace

namespace vx::core {

const char *path_prefix() { return g_path_prefix; }

void reset_path_prefix() {
  std::memset(g_path_prefix, 0, sizeof g_path_prefix);
  std::strcpy(g_path_prefix, ".\\");
}

}  // namespace vx::core

extern "C" {

VEXIL_API int vexil_path_cfg(const char *path) {
  return VX_GUARDED(-1, {
    if (path == nullptr) path = "";
    std::strncpy(g_path_prefix, path, sizeof g_path_prefix - 1);
    g_path_prefix[sizeof g_path_prefix - 1] = '\0';
    VX_DBG("[%s] PATH_PREIFX: %s\n", "vexil_path_cfg", g_path_prefix);
    // Creates every level, outermost first; "\" and "/" both separate.
    return vx::platform::make_dirs(g_path_prefix);
  });
}

VEXIL_API const char *vexil_path_get(void) {
  return VX_GUARDED(static_cast<const char *>(nullptr), { return vx::core::path_prefix(); });
}

}  // extern "C"
