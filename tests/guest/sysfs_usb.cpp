/*
 * Identifies a USB device from the one-line attribute files under kDevices. find_sysfs_usb makes a
 * single pass over the directory, and both wait functions repeat that pass every 20 ms until a
 * steady-clock deadline. Attributes that cannot be read become -1, 0 or an empty string instead of
 * errors.
 */
#include "sysfs_usb.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vexil::guest {
namespace {

namespace fs = std::filesystem;
const fs::path kDevices = "/sys/bus/usb/devices";

std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// Gives -1 for a missing, empty or non-numeric file. No uint16_t id equals -1, so entries without
// ids never match.
long read_number(const fs::path& p, int base) {
  const std::string s = read_line(p);
  if (s.empty()) return -1;
  try {
    return std::stol(s, nullptr, base);
  } catch (...) {
    return -1;
  }
}

int speed_code(const std::string& mbps) {
  if (mbps == "1.5") return 1;
  if (mbps == "12") return 2;
  if (mbps == "480") return 3;
  if (std::atol(mbps.c_str()) >= 5000) return 4;
  return 0;
}

}  // namespace

std::optional<SysfsUsbDevice> find_sysfs_usb(uint16_t vendor, uint16_t product) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kDevices, ec)) {
    const fs::path dir = entry.path();
    if (read_number(dir / "idVendor", 16) != vendor || read_number(dir / "idProduct", 16) != product) {
      continue;
    }
    SysfsUsbDevice d;
    d.name = dir.filename().string();
    d.bus = static_cast<int>(read_number(dir / "busnum", 10));
    d.address = static_cast<int>(read_number(dir / "devnum", 10));
    d.speed = speed_code(read_line(dir / "speed"));
    const std::string devpath = read_line(dir / "devpath");
    const auto dot = devpath.find_last_of('.');
    // Takes the text after the last dot: "1.4" gives port 4, and "2" without a dot gives 2.
    d.port = std::atoi(devpath.c_str() + (dot == std::string::npos ? 0 : dot + 1));
    return d;
  }
  return std::nullopt;
}

std::optional<SysfsUsbDevice> wait_sysfs_usb(uint16_t vendor, uint16_t product,
                                             std::chrono::milliseconds timeout,
                                             std::optional<int> not_address) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks once before checking the clock, so a zero timeout still gets one try.
  do {
    auto d = find_sysfs_usb(vendor, product);
    if (d && (!not_address || d->address != *not_address)) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool wait_sysfs_usb_gone(uint16_t vendor, uint16_t product, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (!find_sysfs_usb(vendor, product)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string sysfs_bus_driver(int bus) {
  std::error_code ec;
  // The kernel follows the usbN link before applying the "..", so this reaches the parent
  // controller's directory, whose driver link ends in the driver's name.
  const fs::path drv = fs::read_symlink(kDevices / ("usb" + std::to_string(bus)) / ".." / "driver", ec);
  return ec ? std::string("?") : drv.filename().string();
}

}  // namespace vexil::guest
