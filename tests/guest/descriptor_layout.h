// What a usbredir peer must be told before the device is announced: the
// interfaces and endpoints of the active configuration, read from the
// device's own descriptors so that the server never restates them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vexil::guest {

struct InterfaceInfo {
  uint8_t number = 0;
  uint8_t cls = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
};

struct EndpointInfo {
  uint8_t address = 0;     // bit 7: IN
  uint8_t attributes = 0;  // bits 0-1: transfer type
  uint16_t max_packet = 0;
  uint8_t interval = 0;
  uint8_t interface = 0;
};

struct DeviceInfo {
  uint8_t cls = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  uint8_t ep0_max_packet = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t bcd_device = 0;
};

struct DescriptorLayout {
  DeviceInfo device;
  std::vector<InterfaceInfo> interfaces;  // alternate setting 0 of each
  std::vector<EndpointInfo> endpoints;    // of those alternate settings
};

// Parses an 18-byte device descriptor and a whole configuration. Throws
// std::runtime_error naming the fault on a malformed descriptor.
DescriptorLayout parse_descriptors(std::span<const uint8_t> device,
                                   std::span<const uint8_t> configuration);

}  // namespace vexil::guest
