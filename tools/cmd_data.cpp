// vexil data download FILE --type T --version V [--addr A] [--dev N]
// vexil data upload --type T [--out FILE] [--dev N]
#include <cstdio>
#include <string>

#include "cli.h"
#include "transfer_cli.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

int usage_error() {
  std::fprintf(stderr,
               "usage: vexil data download FILE --type T --version V [--addr A] [--dev N]\n"
               "       vexil data upload --type T [--out FILE] [--dev N]\n");
  return 2;
}

int download(Args &args) {
  const auto type = take_number(args, "--type", 0xFF, true);
  const auto version = take_number(args, "--version", 0xFFFF, true);
  const auto addr = take_number(args, "--addr", 0xFFFFFFFF, false, 0);
  const auto index = take_camera_index(args);
  if (!type || !version || !addr || !index || args.size() != 1) return usage_error();
  vexil_dev_t record{};
  vexil_dev_t *dev = open_camera(*index, record);
  if (dev == nullptr) return 1;
  int rc;
  {
    ProgressBar bar("download");
    rc = vexil_data_download(dev, args[0].c_str(), static_cast<uint8_t>(*type),
                             static_cast<uint16_t>(*version), *addr);
  }
  vexil_dev_close(dev);
  if (rc != 1) {
    std::fprintf(stderr, "data download failed (see the log)\n");
    return 1;
  }
  std::printf("downloaded %s as type %u, version %u\n", args[0].c_str(), *type, *version);
  return 0;
}

int upload(Args &args) {
  const auto type = take_number(args, "--type", 0xFF, true);
  std::string out;
  const bool named = take_option(args, "--out", out);
  const auto index = take_camera_index(args);
  if (!type || !index || !args.empty()) return usage_error();
  vexil_dev_t record{};
  vexil_dev_t *dev = open_camera(*index, record);
  if (dev == nullptr) return 1;
  int rc;
  {
    ProgressBar bar("upload");
    rc = vexil_data_upload(dev, static_cast<uint8_t>(*type), named ? out.c_str() : nullptr);
  }
  vexil_dev_close(dev);
  if (rc != 1) {
    std::fprintf(stderr, "data upload failed (see the log)\n");
    return 1;
  }
  std::printf("uploaded type %u to %s\n", *type, named ? out.c_str() : "calib.bin");
  return 0;
}

int cmd_data(const Args &given) {
  Args args = given;
  if (args.empty()) return usage_error();
  const std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "download") return download(args);
  if (verb == "upload") return upload(args);
  return usage_error();
}

const Register kData({"data", "upload|download ...", "move data images to and from the camera's flash",
                      cmd_data});

}  // namespace
}  // namespace vexil_cli
