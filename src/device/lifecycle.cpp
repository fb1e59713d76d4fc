// Starting and stopping the library and its log levels.
#include <cstdio>

#include "core/data_path.h"
#include "core/guard.h"
#include "device/capture_engine.h"
#include "core/log.h"
#include "output/shared_cmap.h"
#include "platform/clock.h"
#include "transport/ll.h"
#include "transport/vcam_env.h"

namespace {

constexpr int kSharedCmapEntries = 30000;

}  // namespace

extern "C" {

// Logging is enabled ahead of the transport and colour map setup, so that messages from those
// steps reach the new file.
VEXIL_API void vexil_init(const char *log_file) {
  VX_GUARDED_VOID({
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_WRN, nullptr);
    vx::core::reset_path_prefix();
    char name[64];
    if (log_file == nullptr) {
      const vx::platform::LocalTime t = vx::platform::local_time_now();
      // Zero padding turns month 3 into 03, which makes the names sort by day. The buffer is
      // declared outside the branch because log_file still points into it when the file log is
      // enabled.
      std::snprintf(name, sizeof name, "vexil_%04u%02u%02u.log", t.year, t.month, t.day);
      log_file = name;
    }
    vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_DBG, log_file);
    VX_INF("[%s]  --- %s %s(compile at %s %s) log start -----\n", "vexil_init", "VEXIL",
           VEXIL_VERSION_STRING, __DATE__, __TIME__);
    vx::ll::vcam_transport_init_from_env();
    vexil_ll_init();
    vx::output::shared_cmap_init(kSharedCmapEntries);
    vx::capture::install_chip_capture();
  });
}

// The closing line is written first, while logging is still on; the low-level layer is shut down
// after logging has ended.
VEXIL_API void vexil_uninit(void) {
  VX_GUARDED_VOID({
    VX_DBG("[%s] ----- AL log END ----\n\n", "vexil_uninit");
    vx::output::shared_cmap_uninit();
    vx_log_disable();
    vexil_ll_uninit();
  });
}

// Changes levels only: no file name is passed, unlike in vexil_init.
VEXIL_API void vexil_log_cfg(unsigned console_level, unsigned file_level, unsigned usb_level) {
  VX_GUARDED_VOID({
    vx_log_enable(VEXIL_LOG_CONSOLE, console_level, nullptr);
    vx_log_enable(VEXIL_LOG_FILE, file_level, nullptr);
    vexil_ll_set_debug(static_cast<int>(usb_level));
  });
}

}  // extern "C"
