// vexil data download FILE --type T --version V [--addr A] [--device BUS:PORT]
// vexil data upload --type T [--out FILE] [--device BUS:PORT]
#include <cstdio>
#include <memory>
#include <string>

#include "device_arg.h"
#include "transfer_cli.h"

namespace vexil_cli {
namespace {

// Moves one data image between a file and the camera's flash, in either direction. The command
// line fills a DataOptions whose numbers are already checked for range; download() or upload()
// then opens the camera, makes a single library call under a progress bar and turns its result
// into an exit code.
struct DataOptions {
  std::string where;
  std::string file;
  long long type = 0;
  long long version = 0;
  long long addr = 0;
};

int download(const DataOptions &o) {
  Camera camera;
  if (!camera.open(o.where)) return 1;
  int rc;
  {
    // The inner block ends the bar before a result line is printed, so the two do not mix.
    ProgressBar bar("download");
    // The casts lose nothing, because number_in() has limited each value to the width it is cast
    // to.
    rc = vexil_data_download(camera.get(), o.file.c_str(), static_cast<uint8_t>(o.type),
                             static_cast<uint16_t>(o.version), static_cast<uint32_t>(o.addr));
  }
  // Only 1 is success; zero and negative results both count as failure.
  if (rc != 1) {
    std::fprintf(stderr, "vexil: data download failed (details in the log file)\n");
    return 1;
  }
  std::printf("downloaded %s as type %lld, version %lld\n", o.file.c_str(), o.type, o.version);
  return 0;
}

int upload(const DataOptions &o) {
  Camera camera;
  if (!camera.open(o.where)) return 1;
  int rc;
  {
    ProgressBar bar("upload");
    // No name is passed as null, and the message below then names calib.bin.
    rc = vexil_data_upload(camera.get(), static_cast<uint8_t>(o.type), o.file.empty() ? nullptr : o.file.c_str());
  }
  if (rc != 1) {
    std::fprintf(stderr, "vexil: data upload failed (details in the log file)\n");
    return 1;
  }
  std::printf("uploaded type %lld to %s\n", o.type, o.file.empty() ? "calib.bin" : o.file.c_str());
  return 0;
}

}  // namespace

void add_data_commands(Tool &tool, CLI::App &app) {
  CLI::App *data = tool.group(app, "data", "move data images to and from the camera's flash");

  // Each command has its own options, kept alive by its callback, so a value given to one cannot
  // reach the other.
  auto d = std::make_shared<DataOptions>();
  CLI::App *down = tool.command(*data, "download", "write FILE into the camera's flash as data type T",
                                [d] { return download(*d); });
  down->add_option("FILE", d->file, "the image to write")->required();
  down->add_option("--type", d->type, "data type, 0 to 255")->required()->transform(number_in(0, 0xFF));
  down->add_option("--version", d->version, "the image's version, 0 to 65535 (must be newer than the camera's)")
      ->required()
      ->transform(number_in(0, 0xFFFF));
  down->add_option("--addr", d->addr, "flash address, 0 to 0xFFFFFFFF (default 0)")->transform(number_in(0, 0xFFFFFFFF));
  add_device_option(*down, d->where);

  auto u = std::make_shared<DataOptions>();
  CLI::App *up = tool.command(*data, "upload", "read data type T from the camera's flash into a file",
                              [u] { return upload(*u); });
  up->add_option("--type", u->type, "data type, 0 to 255")->required()->transform(number_in(0, 0xFF));
  // The validator returns an error text or, for success, an empty string. An empty name is refused
  // because upload() would take it for no --out at all.
  up->add_option("--out", u->file, "the file to write (default calib.bin)")
      ->check(CLI::Validator([](const std::string &s) { return s.empty() ? "empty file name" : std::string(); }, ""))
      ->type_name("FILE");
  add_device_option(*up, u->where);
}

}  // namespace vexil_cli
