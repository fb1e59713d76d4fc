// vexil version, vexil list
#include <cstdio>

#include "cli.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

const char *speed_name(int speed) {
  static const char *const names[] = {"unknown", "low", "full", "high", "super"};
  return speed >= 0 && speed <= 4 ? names[speed] : "?";
}

int cmd_version(const Args &) {
  std::printf("libvexil %s\n", VEXIL_VERSION_STRING);
  return 0;
}

int cmd_list(const Args &) {
  vexil_dev_t devs[16];
  const int n = vexil_dev_list(devs, 16);
  if (n == 0) {
    std::printf("no camera found\n");
    return 1;
  }
  std::printf("%-4s %-4s %-5s %-5s %s\n", "#", "bus", "port", "addr", "speed");
  for (int i = 0; i < n; ++i)
    std::printf("%-4d %-4u %-5u %-5u %s\n", i, devs[i].usb_bus_num, devs[i].usb_port_num, devs[i].usb_addr,
                speed_name(devs[i].usb_speed));
  return 0;
}

const Register kVersion({"version", "", "print the library version", cmd_version});
const Register kList({"list", "", "list cameras with their USB location", cmd_list});

}  // namespace
}  // namespace vexil_cli
