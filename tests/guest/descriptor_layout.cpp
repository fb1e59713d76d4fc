/*
 * Turns raw USB descriptors into the lists of interfaces and endpoints a peer needs. The device
 * descriptor gives the identity fields; the configuration is then walked record by record, each
 * giving its own length and type. An endpoint belongs to the interface record before it, so the
 * walk remembers the current interface.
 */
#include "descriptor_layout.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vexil::guest {
namespace {

constexpr uint8_t kDeviceType = 1;
constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;

uint16_t le16(std::span<const uint8_t> d, std::size_t at) {
  // Low byte first: 0x40, 0x02 gives 0x0240.
  return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("malformed descriptor: " + what);
}

}  // namespace

DescriptorLayout parse_descriptors(std::span<const uint8_t> device,
                                   std::span<const uint8_t> configuration) {
  DescriptorLayout layout;
  if (device.size() < 18 || device[0] < 18 || device[1] != kDeviceType) malformed("device");
  layout.device = {device[4], device[5], device[6], device[7],
                   le16(device, 8), le16(device, 10), le16(device, 12)};

  if (configuration.size() < 9 || configuration[1] != kConfigurationType) {
    malformed("configuration header");
  }
  // The stated total is capped at the bytes really supplied.
  const std::size_t total = std::min<std::size_t>(le16(configuration, 2), configuration.size());
  bool in_default_alt = false;
  uint8_t current_interface = 0;
  for (std::size_t at = 0; at + 2 <= total;) {
    const uint8_t len = configuration[at];
    const uint8_t type = configuration[at + 1];
    // A length of 0 would keep the walk in place forever.
    if (len < 2 || at + len > total) malformed("length at offset " + std::to_string(at));
    const auto d = configuration.subspan(at, len);
    if (type == kInterfaceType) {
      if (len < 9) malformed("interface");
      current_interface = d[2];
      // Endpoints of other alternate settings are skipped until the next interface record.
      in_default_alt = d[3] == 0;
      if (in_default_alt) layout.interfaces.push_back({d[2], d[5], d[6], d[7]});
    } else if (type == kEndpointType && in_default_alt) {
      if (len < 7) malformed("endpoint");
      layout.endpoints.push_back({d[2], d[3], le16(d, 4), d[6], current_interface});
    }
    at += len;
  }
  return layout;
}

}  // namespace vexil::guest
