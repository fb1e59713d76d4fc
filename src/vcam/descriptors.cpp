/*
 * Builds the bytes a host reads when it enumerates the camera. Each builder starts a new vector
 * with the descriptor's length and type, and push16 appends 16-bit fields low byte first, as USB
 * requires. The configuration builder returns the interface and endpoint descriptors in the same
 * block, because a host fetches them together. No state is kept between calls.
 */
#include "vcam/descriptors.h"

namespace vexil::vcam {
namespace {

constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfig = 2;
constexpr uint8_t kDescString = 3;
constexpr uint8_t kDescInterface = 4;
constexpr uint8_t kDescEndpoint = 5;

void push16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

}  // namespace

uint16_t bulk_max_packet(Speed speed) { return speed == Speed::High ? 512 : 64; }

std::vector<uint8_t> build_device_descriptor() {
  std::vector<uint8_t> d = {18, kDescDevice};
  push16(d, 0x0200);  // USB 2.0
  d.push_back(0x00);  // class given per interface
  d.push_back(0x00);
  d.push_back(0x00);
  d.push_back(64);    // endpoint 0 max packet
  push16(d, kVendorId);
  push16(d, kProductId);
  push16(d, 0x0100);  // device release 1.00
  d.push_back(kStringManufacturer);
  d.push_back(kStringProduct);
  d.push_back(kStringSerial);
  d.push_back(1);     // one configuration
  return d;
}

std::vector<uint8_t> build_config_descriptor(Speed speed, bool interface1_only) {
  std::vector<uint8_t> d = {9, kDescConfig};
  // wTotalLength covers the configuration, interface and endpoint descriptors, 25 bytes in all; it
  // must grow with any descriptor appended below.
  push16(d, 9 + 9 + 7);
  d.push_back(1);     // interfaces
  d.push_back(1);     // bConfigurationValue
  d.push_back(0);     // no string
  d.push_back(0x80);  // bus powered
  // bMaxPower counts in units of 2 mA.
  d.push_back(250);   // 500 mA
  // Interface
  d.insert(d.end(), {9, kDescInterface, static_cast<uint8_t>(interface1_only ? 1 : 0), 0, 1,
                     0xFF, 0x00, 0x00, 0});
  // Bulk IN 0x81
  d.insert(d.end(), {7, kDescEndpoint, kBulkInEndpoint, 0x02});
  push16(d, bulk_max_packet(speed));
  d.push_back(0);
  return d;
}

std::vector<uint8_t> build_string_descriptor(uint8_t index, const CameraOptions& o) {
  if (index == 0) {
    std::vector<uint8_t> d = {4, kDescString};
    push16(d, kLangIdEnglishUs);
    return d;
  }
  std::string text;
  switch (index) {
    case kStringManufacturer: text = "Vexil"; break;
    case kStringProduct: text = "Vexil ToF camera " + o.product(); break;
    case kStringSerial:
      text = "VX" + std::to_string(o.wafer_id) + "-" + std::to_string(o.chip_id);
      break;
    default: return {};
  }
  // Two header bytes plus two per character: the serial "VX200-298" has 9 characters and gives 20.
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), kDescString};
  // The cast keeps a char above 0x7F from being sign-extended into the high byte of its UTF-16
  // unit.
  for (char c : text) push16(d, static_cast<uint8_t>(c));
  return d;
}

}  // namespace vexil::vcam
