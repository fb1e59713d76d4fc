// vexil firmware upgrade FILE --type T --version V [--device BUS:PORT]
#include <cstdio>
#include <memory>
#include <string>

#include "device_arg.h"
#include "transfer_cli.h"

namespace vexil_cli {
namespace {

// Writes a firmware image into a camera and reports how it went. The arguments are bound to one
// shared UpgradeOptions when the command is registered, and upgrade reads them when the command
// runs: it opens the camera, writes under a progress bar and returns 0 or 1 as the exit code.
struct UpgradeOptions {
  std::string where;
  std::string file;
  long long type = 0;
  long long version = 0;
};

int upgrade(const UpgradeOptions &o) {
  Camera camera;
  if (!camera.open(o.where)) return 1;
  // Types 0 and 1 announce a restart, 2 and 3 a takeover; from 4 up no notice is printed.
  if (o.type <= 3)
    std::printf("writing %s; the camera %s afterwards, do not unplug it\n", o.file.c_str(),
                o.type <= 1 ? "restarts (about 20 s)" : "takes it over (about 7 s)");
  int rc;
  {
    // The inner block destroys the bar before either result message is printed.
    ProgressBar bar("firmware");
    rc = vexil_firmware_upgrade(camera.get(), static_cast<uint8_t>(o.type), static_cast<uint16_t>(o.version),
                                o.file.c_str());
  }
  // 1 is the one return value that counts as success, so 0 and negative codes fail alike.
  if (rc != 1) {
    std::fprintf(stderr, "vexil: firmware upgrade failed (details in the log file)\n");
    return 1;
  }
  std::printf("firmware upgraded: %s (type %lld, version %lld)\n", o.file.c_str(), o.type, o.version);
  return 0;
}

}  // namespace

void add_firmware_commands(Tool &tool, CLI::App &app) {
  CLI::App *firmware = tool.group(app, "firmware", "write a firmware image into the camera");
  // The lambda's copy of the pointer keeps the bound fields alive until parsing, after this
  // function has returned.
  auto o = std::make_shared<UpgradeOptions>();
  CLI::App *up = tool.command(*firmware, "upgrade", "write FILE as firmware type T (progress bar on a terminal)",
                              [o] { return upgrade(*o); });
  up->add_option("FILE", o->file, "the firmware image")->required();
  up->add_option("--type", o->type, "firmware type, 0 to 255")->required()->transform(number_in(0, 0xFF));
  up->add_option("--version", o->version, "the image's version, 0 to 65535")
      ->required()
      ->transform(number_in(0, 0xFFFF));
  add_device_option(*up, o->where);
}

}  // namespace vexil_cli
