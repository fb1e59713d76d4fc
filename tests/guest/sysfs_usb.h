// The guest kernel's own view of a USB device, read from sysfs: what the
// library must report as the camera's location.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vexil::guest {

struct SysfsUsbDevice {
  std::string name;  // e.g. "1-1"
  int bus = 0;
  int port = 0;      // on the parent hub: last element of devpath
  int address = 0;   // devnum
  int speed = 0;     // libusb speed code: 1 low, 2 full, 3 high, 4 super
};

// The first device with these ids, if any.
std::optional<SysfsUsbDevice> find_sysfs_usb(uint16_t vendor, uint16_t product);

// Waits until a device with these ids is present and (when `not_address` is
// given) has a different address than that; nothing on time-out.
std::optional<SysfsUsbDevice> wait_sysfs_usb(uint16_t vendor, uint16_t product,
                                             std::chrono::milliseconds timeout,
                                             std::optional<int> not_address = std::nullopt);

// Waits until no device with these ids is present.
bool wait_sysfs_usb_gone(uint16_t vendor, uint16_t product, std::chrono::milliseconds timeout);

// The controller's name ("xhci-hcd", "ehci-pci", ...) of a bus, for messages.
std::string sysfs_bus_driver(int bus);

}  // namespace vexil::guest
