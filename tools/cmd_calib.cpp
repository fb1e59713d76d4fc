// vexil calib fetch [--device BUS:PORT] [--force]
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <chip/epc_adapter.h>
#include "device_arg.h"

namespace vexil_cli {
namespace {

// Copies the calibration package of an EPC camera into the data folder and shows how far the copy
// has come. fetch() opens the camera, turns away any driver but the EPC one, gets the chip layer
// ready and hands over to vexil_calib_fetch, which reports through Progress::on_progress. The
// Progress object on fetch()'s stack remembers the last stage between callbacks, so a change of
// stage can close the previous line.
constexpr int kBarWidth = 40;

struct FetchOptions {
  std::string where;
  bool force = false;
};

const char *stage_name(int stage) {
  switch (stage) {
    case VEXIL_CALIB_STAGE_DOWNLOAD: return "download";
    case VEXIL_CALIB_STAGE_UNPACK: return "unpack";
    default: return "split";
  }
}

// A bar per stage on a terminal; otherwise one line when a stage is done.
struct Progress {
  bool terminal = isatty(STDOUT_FILENO) != 0;
  int stage = -1;
  uint32_t entries = 0;

  // Runs at each change of stage and once more after the fetch, since no callback closes the last
  // stage. Before the first callback stage is -1 and nothing is printed.
  void end_line() {
    if (terminal && stage >= 0) std::printf("\n");
    if (!terminal && stage == VEXIL_CALIB_STAGE_UNPACK) std::printf("unpack: %u entries\n", entries);
  }

  static void on_progress(int stage, uint32_t done, uint32_t total, void *ctx) {
    auto *p = static_cast<Progress *>(ctx);
    if (stage != p->stage) {
      p->end_line();
      p->stage = stage;
    }
    if (stage == VEXIL_CALIB_STAGE_UNPACK) {
      p->entries = done;
      if (p->terminal) std::printf("\r%-8s %u entries", stage_name(stage), done);
    } else if (p->terminal) {
      // A total of 0 counts as complete, which avoids a division by zero. 300 of 1200 bytes give
      // 0.25: 10 # signs padded to 40 columns, and 25%.
      const double part = total > 0 ? static_cast<double>(done) / total : 1.0;
      std::printf("\r%-8s [%-*.*s] %3d%% %u/%u bytes", stage_name(stage), kBarWidth,
                  static_cast<int>(part * kBarWidth), "########################################",
                  static_cast<int>(part * 100), done, total);
    } else if (done == total) {
      std::printf("%s: %u bytes\n", stage_name(stage), total);
    }
    // The bar has no newline, so a line-buffered stdout would hold it back.
    std::fflush(stdout);
  }
};

const char *failure(int rc) {
  switch (rc) {
    case VEXIL_CALIB_ERR_NONE: return "the camera holds no valid calibration package";
    case VEXIL_CALIB_ERR_DOWNLOAD: return "the package did not arrive whole";
    case VEXIL_CALIB_ERR_UNPACK: return "the package could not be unpacked or split";
    default: return "the camera cannot be asked";
  }
}

int fetch(const FetchOptions &o) {
  Camera camera;
  if (!camera.open(o.where)) return 1;
  vexil_dev_t *dev = camera.get();
  const vexil_drv_t *drv = vexil_dev_get_drv(dev);
  if (drv == nullptr || drv->ops != &g_vexil_driver_op_epc) {
    std::fprintf(stderr, "vexil: %s has no epc660/epc635 sensor\n", dev->product);
    return 1;
  }
  // The chip layer knows the sensor's identity, which names the files.
  if (vexil_chip_select(dev) == 0 && epc_adapter_init(dev) == 0) {
    // Both calls report failure as 0, and epc_adapter_init is tried only when vexil_chip_select
    // fails.
    std::fprintf(stderr, "vexil: cannot read the sensor's identity\n");
    return 1;
  }
  Progress progress;
  const int rc = vexil_calib_fetch(dev, o.force ? 1 : 0, &Progress::on_progress, &progress);
  progress.end_line();
  const char *folder = vexil_path_get();
  if (rc == VEXIL_CALIB_PRESENT) {
    std::printf("calibration present in %s; nothing fetched (--force fetches it again)\n", folder);
    return 0;
  }
  if (rc != VEXIL_CALIB_FETCHED) {
    std::fprintf(stderr, "vexil: calibration fetch failed: %s (details in the log file)\n", failure(rc));
    return 1;
  }
  std::printf("calibration fetched into %s\n", folder);
  return 0;
}

}  // namespace

CLI::App *calib_group(Tool &tool, CLI::App &app) {
  try {
    // get_subcommand throws for an unknown name, so the exception is the normal path for the first
    // caller.
    return app.get_subcommand("calib");
  } catch (const CLI::OptionNotFound &) {
    return tool.group(app, "calib", "the camera's DRNU calibration");
  }
}

void add_calib_commands(Tool &tool, CLI::App &app) {
  CLI::App *calib = calib_group(tool, app);
  // Parsing writes into this struct after the function has returned; the action's copy of the
  // pointer keeps it alive until then.
  auto o = std::make_shared<FetchOptions>();
  CLI::App *cmd = tool.command(*calib, "fetch", "copy the camera's calibration package into the data folder",
                               [o] { return fetch(*o); });
  cmd->add_flag("--force", o->force, "fetch even when the calibration files are present");
  add_device_option(*cmd, o->where);
}

}  // namespace vexil_cli
