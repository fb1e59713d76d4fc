#include "vcam/sensor.h"

namespace vexil::vcam {
namespace {

constexpr uint8_t kRegEepromAddress = 0x11;
constexpr uint8_t kRegEepromData = 0x12;

constexpr uint8_t kPartType = 2;

}  // namespace

Sensor::Sensor(const CameraOptions& o) {
  auto& r = defaults_;
  r[0x00] = 0x03;                                  // IC type
  r[0x01] = static_cast<uint8_t>(o.part_version);  // IC version
  r[0x7D] = 0x04;                                  // normal mode, clocks from the PLL
  r[0x7E] = 0x00;                                  // status: in normal mode
  r[0x80] = 0x3F;                                  // clock control
  r[0x81] = 0x00;                                  // system clock shift 0
  r[0x82] = 0x17;                                  // PLL factor 23: 96 MHz system clock
  r[0x85] = 0x01;                                  // modulation divider: 12 MHz
  r[0x88] = 0x3F;
  // DCS phase codes with ABS on.
  r[0x22] = 0x34;
  r[0x25] = 0x31;
  r[0x28] = 0x3E;
  r[0x2B] = 0x3B;
  r[0x92] = 0x31;  // four DCS, PN selector 1
  // Readout window: columns 4..323, rows 6..125.
  r[0x96] = 0x00;
  r[0x97] = 0x04;
  r[0x98] = 0x01;
  r[0x99] = 0x43;
  r[0x9A] = 0x06;
  r[0x9B] = 0x7D;
  // Integration: multiplier 1, count 8399 (about 700 µs at 12 MHz).
  r[0xA0] = 0x00;
  r[0xA1] = 0x01;
  r[0xA2] = 0x20;
  r[0xA3] = 0xCF;
  // Temperature readings of the four sensors, high byte first.
  for (int k = 0; k < 4; ++k) {
    r[0x60 + 2 * k] = 0x0B;
    r[0x61 + 2 * k] = static_cast<uint8_t>(0x40 + k);
  }
  // Temperature trims, one offset and one slope byte per sensor.
  for (int k = 0; k < 4; ++k) {
    r[0xE8 + 2 * k] = static_cast<uint8_t>(0x80 + k);
    r[0xE9 + 2 * k] = 0x40;
  }

  eeprom_[0xF5] = 0x01;
  eeprom_[0xF6] = static_cast<uint8_t>(o.wafer_id >> 8);
  eeprom_[0xF7] = static_cast<uint8_t>(o.wafer_id);
  eeprom_[0xF8] = static_cast<uint8_t>(o.chip_id >> 8);
  eeprom_[0xF9] = static_cast<uint8_t>(o.chip_id);
  eeprom_[0xFA] = kPartType;
  eeprom_[0xFB] = static_cast<uint8_t>(o.part_version);

  registers_ = defaults_;
}

uint8_t Sensor::read(uint8_t reg) {
  if (reg == kRegEepromData) registers_[reg] = eeprom_[registers_[kRegEepromAddress]++];
  return registers_[reg];
}

void Sensor::write(uint8_t reg, uint8_t value) {
  if (reg == kRegEepromData) eeprom_[registers_[kRegEepromAddress]++] = value;
  registers_[reg] = value;
}

void Sensor::reset() { registers_ = defaults_; }

}  // namespace vexil::vcam
