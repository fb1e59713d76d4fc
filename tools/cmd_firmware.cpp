// vexil firmware upgrade FILE --type T --version V [--dev N]
#include <cstdio>

#include "cli.h"
#include "transfer_cli.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

int usage_error() {
  std::fprintf(stderr, "usage: vexil firmware upgrade FILE --type T --version V [--dev N]\n");
  return 2;
}

int cmd_firmware(const Args &given) {
  Args args = given;
  if (args.empty() || args[0] != "upgrade") return usage_error();
  args.erase(args.begin());
  const auto type = take_number(args, "--type", 0xFF, true);
  const auto version = take_number(args, "--version", 0xFFFF, true);
  const auto index = take_camera_index(args);
  if (!type || !version || !index || args.size() != 1) return usage_error();
  vexil_dev_t record{};
  vexil_dev_t *dev = open_camera(*index, record);
  if (dev == nullptr) return 1;

  const std::string &file = args[0];
  if (*type <= 3)
    std::printf("writing %s; the camera %s afterwards, do not unplug it\n", file.c_str(),
                *type <= 1 ? "restarts (about 20 s)" : "takes it over (about 7 s)");
  int rc;
  {
    ProgressBar bar("firmware");
    rc = vexil_firmware_upgrade(dev, static_cast<uint8_t>(*type), static_cast<uint16_t>(*version),
                                file.c_str());
  }
  vexil_dev_close(dev);
  if (rc != 1) {
    std::fprintf(stderr, "firmware upgrade failed (see the log)\n");
    return 1;
  }
  std::printf("firmware upgraded: %s (type %u, version %u)\n", file.c_str(), *type, *version);
  return 0;
}

const Register kFirmware({"firmware", "upgrade FILE --type T --version V", "write a firmware image into the camera",
                          cmd_firmware});

}  // namespace
}  // namespace vexil_cli
