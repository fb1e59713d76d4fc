// vexil version, vexil list
#include <cstdio>

#include "device_arg.h"

namespace vexil_cli {
namespace {

// Prints the library version and a table of the cameras found, where the # column is just the
// position in the returned list. Listing exits with 1 when that list is empty, so a script can
// detect a missing camera without reading the output.
int list() {
  const std::vector<vexil_dev_t> devs = list_cameras();
  if (devs.empty()) {
    std::printf("no camera found\n");
    return 1;
  }
  std::printf("%-4s %-4s %-5s %-5s %s\n", "#", "bus", "port", "addr", "speed");
  for (std::size_t i = 0; i < devs.size(); ++i)
    std::printf("%-4zu %-4u %-5u %-5u %s\n", i, devs[i].usb_bus_num, devs[i].usb_port_num, devs[i].usb_addr,
                speed_name(devs[i].usb_speed));
  return 0;
}

}  // namespace

void add_basic_commands(Tool &tool, CLI::App &app) {
  tool.command(app, "version", "print the library version", [] {
    std::printf("libvexil %s\n", VEXIL_VERSION_STRING);
    return 0;
  });
  tool.command(app, "list", "list every camera with its USB location and speed", list);
}

}  // namespace vexil_cli
