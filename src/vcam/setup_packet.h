// The 8-byte setup packet of a control transfer, decoded.
#pragma once

#include <cstdint>
#include <span>

namespace vexil::vcam {

struct SetupPacket {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;

  // The fixed-size span makes a wrong length a type matter, so no check is needed here.
  static SetupPacket parse(std::span<const uint8_t, 8> bytes) {
    SetupPacket s;
    s.request_type = bytes[0];
    s.request = bytes[1];
    // Multi-byte fields arrive low byte first: 0x34, 0x12 gives 0x1234.
    s.value = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    s.index = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
    s.length = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
    return s;
  }

  bool device_to_host() const { return (request_type & 0x80) != 0; }
  // For request_type 0xC0, the shift gives 6 and the mask 2, a vendor request.
  uint8_t type() const { return (request_type >> 5) & 3; }  // 0 standard, 1 class, 2 vendor
  uint8_t recipient() const { return request_type & 0x1F; }
};

}  // namespace vexil::vcam
