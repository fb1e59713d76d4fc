#include "device_arg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexil_cli {
namespace {

constexpr int kMaxCameras = 16;

bool parse_location(const std::string &text, int &bus, int &port) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  long long b = 0, p = 0;
  if (!parse_number(text.substr(0, colon), 0, 255, b) || !parse_number(text.substr(colon + 1), 0, 255, p))
    return false;
  bus = static_cast<int>(b);
  port = static_cast<int>(p);
  return true;
}

}  // namespace

bool parse_number(const std::string &text, long long lo, long long hi, long long &out) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

std::string take_device_option(Args &args) {
  std::string where;
  take_option(args, "--device", where);
  return where;
}

bool open_device(const std::string &where, vexil_dev_t &dev) {
  std::memset(&dev, 0, sizeof dev);
  if (!where.empty()) {
    int bus = 0, port = 0;
    if (!parse_location(where, bus, port)) {
      std::fprintf(stderr, "vexil: --device wants BUS:PORT, not '%s'\n", where.c_str());
      return false;
    }
    vexil_dev_t found[kMaxCameras];
    const int n = vexil_dev_list(found, kMaxCameras);
    int match = -1;
    for (int i = 0; i < n && match < 0; ++i)
      if (found[i].usb_bus_num == bus && found[i].usb_port_num == port) match = i;
    if (match < 0) {
      std::fprintf(stderr, "vexil: no camera at bus %d, port %d\n", bus, port);
      return false;
    }
    dev = found[match];
  }
  if (vexil_dev_open(&dev) == nullptr) {
    std::fprintf(stderr, "vexil: cannot open the camera (details in the log file)\n");
    return false;
  }
  return true;
}

int run_on_device(const std::string &where, const char *what, const std::function<bool(vexil_dev_t *)> &op) {
  vexil_dev_t dev;
  if (!open_device(where, dev)) return 1;
  const bool ok = op(&dev);
  if (!ok) std::fprintf(stderr, "vexil: %s failed (details in the log file)\n", what);
  vexil_dev_close(&dev);
  return ok ? 0 : 1;
}

}  // namespace vexil_cli
