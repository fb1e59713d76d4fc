// The image sensor behind register target 1, an epc660/epc635-family chip
// as its registers show it: 256 registers of 8 bits, the identity EEPROM
// behind 0x11 (address) and 0x12 (data, the address advancing on every
// access), the boot status, the clocks, integration and readout settings
// that shape the frames, the temperature readings and the DLL measurement.
#pragma once

#include <array>
#include <cstdint>

#include "vcam/camera_options.h"

namespace vexil::vcam {

inline constexpr uint8_t kSensorTarget = 1;
inline constexpr std::size_t kSensorRegisterCount = 256;

namespace reg {
inline constexpr uint8_t kIcType = 0x00;
inline constexpr uint8_t kIcVersion = 0x01;
inline constexpr uint8_t kEepromAddress = 0x11;
inline constexpr uint8_t kEepromData = 0x12;
inline constexpr uint8_t kTemperature = 0x60;  // 0x60..0x67, two bytes per sensor
inline constexpr uint8_t kDllStatus = 0x70;
inline constexpr uint8_t kDllControl = 0x71;   // 0x71..0x73: fine high, fine low, coarse
inline constexpr uint8_t kDllCoarse = 0x73;
inline constexpr uint8_t kDllMeasure = 0x74;   // 0x74..0x79
inline constexpr uint8_t kModeControl = 0x7D;
inline constexpr uint8_t kStatus = 0x7E;
inline constexpr uint8_t kClockControl = 0x80;
inline constexpr uint8_t kClockShift = 0x81;
inline constexpr uint8_t kPllFactor = 0x82;
inline constexpr uint8_t kModDivider = 0x85;
inline constexpr uint8_t kSequencer = 0x92;
inline constexpr uint8_t kReadout = 0x94;
inline constexpr uint8_t kRoi = 0x96;          // 0x96..0x9B
inline constexpr uint8_t kHdrCount = 0x9E;     // 0x9E..0x9F
inline constexpr uint8_t kIntMultiplier = 0xA0;
inline constexpr uint8_t kIntCount = 0xA2;
inline constexpr uint8_t kDllStart = 0xA4;
inline constexpr uint8_t kDllMode = 0xAE;
inline constexpr uint8_t kTempMeasure = 0xD3;
inline constexpr uint8_t kTrims = 0xE8;        // 0xE8..0xEF: offset and slope trim per sensor
}  // namespace reg

// The array a part type carries: columns and rows of the whole array, of
// its active (imaging) area, and whether it is read as two halves.
struct SensorArray {
  uint16_t columns;
  uint16_t rows;
  uint16_t active_columns;
  uint16_t active_rows;
  uint16_t first_active_column;
  uint16_t first_active_row;
  int halves;
};
SensorArray sensor_array(uint8_t part_type);

// How the sensor reads a frame, derived from its registers.
struct ReadoutSetting {
  uint16_t first_column = 0, last_column = 0;  // window of one half, array coordinates
  uint16_t first_row = 0, last_row = 0;
  int column_step = 1;       // 2 with horizontal binning
  int row_step = 1;          // 1, 2, 4, 8: row reduction
  bool vertical_binning = false;
  int halves = 2;
  uint16_t columns = 0;        // per line of one half
  uint16_t rows_per_half = 0;
  int dcs = 4;
  bool hdr = false;
  bool abs = true;
  double modulation_khz = 12000;
  double integration_us = 700;      // first time
  double hdr_integration_us = 700;  // second time, odd rows with HDR
  int delay_steps = 0;              // DLL coarse control while the DLL is in use

  bool operator==(const ReadoutSetting&) const = default;
  uint16_t width() const { return columns; }
  uint16_t height() const { return static_cast<uint16_t>(rows_per_half * halves); }
};

class Sensor {
 public:
  explicit Sensor(const CameraOptions& options);

  // A host register access. Reads of 0x12 return the EEPROM cell at the
  // address in 0x11 and advance it, writes store the same way; 0x60..0x67
  // answer the die temperatures, 0x70 and 0x74..0x79 the last DLL
  // measurement (started by writing 1 to 0xA4).
  uint8_t read(uint8_t reg);
  void write(uint8_t reg, uint8_t value);

  // Direct access for hosts and tests, without side effects.
  uint8_t peek(uint8_t reg) const { return registers_[reg]; }
  // The temperature registers keep what they hold instead of measuring
  // (a replay camera reports what it recorded).
  void hold_temperatures() { temperatures_held_ = true; }
  void poke(uint8_t reg, uint8_t value) { registers_[reg] = value; }
  uint8_t eeprom(uint8_t cell) const { return eeprom_[cell]; }
  void set_eeprom(uint8_t cell, uint8_t value) { eeprom_[cell] = value; }

  // Sensor reset: registers back to their power-on values, the chip in its
  // boot mode until the host switches it to normal mode (the EEPROM keeps
  // its content, as it is non-volatile).
  void reset();
  bool normal_mode() const { return (registers_[reg::kStatus] & 0x80) == 0; }

  uint8_t part_type() const { return part_type_; }  // of the array, fixed by the die
  const SensorArray& array() const { return array_; }

  // Die temperatures of the four on-chip sensors (one on parts 4 and 5), in
  // degrees Celsius, as the temperature registers report them.
  void set_die_temperatures(const std::array<double, 4>& celsius) { die_ = celsius; }
  // Temperature-sensing pixels: the sample a pixel of sensor k gives in a
  // grayscale frame (before noise), from its trims.
  double temperature_pixel(int k) const;

  // Clocks in kHz and the modulation clock period in ns.
  uint32_t system_clock_khz() const;
  double modulation_khz() const;
  double modulation_clock_ns() const;
  // Integration time the chip applies, µs, from a multiplier and a count.
  double integration_us(uint8_t count_reg) const;
  // The firmware's side of parameter 13: programs multiplier and count so
  // that the chip integrates `us` microseconds.
  void program_integration(uint32_t us);

  ReadoutSetting readout() const;
  // Nanoseconds of delay one DLL coarse step adds to the illumination.
  double delay_step_ns(double chip_celsius) const;

 private:
  void refresh_temperature_registers();
  bool temperatures_held_ = false;
  void dll_measure();

  uint8_t part_type_;
  SensorArray array_;
  uint64_t chip_hash_;
  std::array<uint8_t, kSensorRegisterCount> defaults_{};
  std::array<uint8_t, kSensorRegisterCount> registers_{};
  std::array<uint8_t, 256> eeprom_{};
  std::array<double, 4> die_{};
  bool pll_enabled_ = false;   // the normal-mode sequence began (0x7D = 0x9F)
  uint32_t dll_measurements_ = 0;
};

// The four temperature sensors sit at different places of the die (degrees
// Celsius from the die temperature); the illumination board runs cooler.
inline constexpr std::array<double, 4> kDieSensorOffsets = {0.0, 0.3, -0.3, -0.1};
inline constexpr double kIlluminationOffset = -2.7;
// A temperature as the camera reports it: tenths of a degree, rounded.
int16_t temperature_tenths(double celsius);

// A 64-bit mix of `x`, for everything the model draws from a seed.
uint64_t mix64(uint64_t x);

}  // namespace vexil::vcam
