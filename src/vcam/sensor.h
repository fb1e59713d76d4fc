// The image sensor behind register target 1: 256 registers of 8 bits and
// the identity EEPROM reached through registers 0x11 (address) and 0x12
// (data, advancing the address on every access).
#pragma once

#include <array>
#include <cstdint>

#include "vcam/camera_options.h"

namespace vexil::vcam {

inline constexpr uint8_t kSensorTarget = 1;
inline constexpr std::size_t kSensorRegisterCount = 256;

class Sensor {
 public:
  explicit Sensor(const CameraOptions& options);

  // A host register access. Reading 0x12 returns the EEPROM cell at the
  // address held in 0x11 and advances it; writing 0x12 stores into the
  // EEPROM the same way.
  uint8_t read(uint8_t reg);
  void write(uint8_t reg, uint8_t value);

  // Direct access for hosts and tests, without side effects.
  uint8_t peek(uint8_t reg) const { return registers_[reg]; }
  void poke(uint8_t reg, uint8_t value) { registers_[reg] = value; }
  uint8_t eeprom(uint8_t cell) const { return eeprom_[cell]; }
  void set_eeprom(uint8_t cell, uint8_t value) { eeprom_[cell] = value; }

  // Sensor reset: registers back to their power-on values (the EEPROM
  // keeps its content, as it is non-volatile).
  void reset();

 private:
  std::array<uint8_t, kSensorRegisterCount> defaults_{};
  std::array<uint8_t, kSensorRegisterCount> registers_{};
  std::array<uint8_t, 256> eeprom_{};
};

}  // namespace vexil::vcam
