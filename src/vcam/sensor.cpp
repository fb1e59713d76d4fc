#include "vcam/sensor.h"

#include <algorithm>
#include <cmath>

namespace vexil::vcam {
namespace {

constexpr uint8_t kIcType = 0x03;
constexpr uint8_t kNoTrim = 0xFF;

// Temperature readout constants of the two families: the pixel-based
// readout of four-sensor parts, and the register readout (offset and slope
// at 27 degrees, trim divisors).
constexpr double kPixelOffset = 1082;
constexpr double kPixelSlope = 3.7424012151;
struct RegisterReadout {
  double offset, slope, offset_divisor, slope_divisor;
};
constexpr RegisterReadout kReadout660{1082, 3.7424012151, 1, 127};
constexpr RegisterReadout kReadout635{1397.46, 4.678, 1.0859, 79.375};
// The measurement readout (0xD3 bits 5 and 6 set): 0.134 degrees per step
// above 8192, plus an offset from the trim (the epc635 has a fixed one).
constexpr double kMeasureScale = 0.134;
constexpr int kMeasureOffset635 = -268;

// DLL coarse delay: 1.8 ns per step, trimmed by 0xE9 in 3 ps units around
// 128, growing by 0.0395 % per degree above 27.
constexpr double kDelayStep = 1.8;
constexpr double kDelayTrim = 0.003;
constexpr double kDelayPerTenth = 0.000395;
constexpr double kSpeedOfLight = 299792458.0;

void put16(std::array<uint8_t, kSensorRegisterCount>& r, uint8_t at, uint16_t v) {
  r[at] = static_cast<uint8_t>(v >> 8);
  r[at + 1] = static_cast<uint8_t>(v);
}

uint16_t get16(const std::array<uint8_t, kSensorRegisterCount>& r, uint8_t at) {
  return static_cast<uint16_t>((r[at] << 8) | r[at + 1]);
}

// A value of `bits` bit length with seeded lower bits.
uint16_t with_bit_length(int bits, uint64_t noise) {
  if (bits <= 0) return 0;
  const uint32_t top = 1u << (bits - 1);
  return static_cast<uint16_t>(top | (noise & (top - 1)));
}

bool read_only(uint8_t r) {
  return r == reg::kIcType || r == reg::kIcVersion || r == reg::kStatus ||
         (r >= reg::kTemperature && r < reg::kTemperature + 8) || r == reg::kDllStatus ||
         (r >= reg::kDllMeasure && r < reg::kDllMeasure + 6);
}

}  // namespace

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

int16_t temperature_tenths(double celsius) {
  return static_cast<int16_t>(std::lround(celsius * 10));
}

SensorArray sensor_array(uint8_t part_type) {
  if (part_type == 4 || part_type == 5) return {168, 72, 160, 60, 4, 6, 1};
  return {328, 252, 320, 240, 4, 6, 2};
}

Sensor::Sensor(const CameraOptions& o)
    : part_type_(o.sensor.part_type),
      array_(sensor_array(o.sensor.part_type)),
      chip_hash_(mix64((static_cast<uint64_t>(o.wafer_id) << 16) | o.chip_id)) {
  auto& r = defaults_;
  r[reg::kIcType] = kIcType;
  r[reg::kIcVersion] = static_cast<uint8_t>(o.part_version);
  r[reg::kModeControl] = 0x00;
  r[reg::kStatus] = 0x80;  // boot mode until the host switches to normal mode
  r[reg::kClockControl] = 0x3F;
  r[reg::kClockShift] = 0x00;  // system clock shift 0
  r[reg::kPllFactor] = 0x17;   // PLL factor 23: 96 MHz system clock
  r[reg::kModDivider] = 0x01;  // 12 MHz modulation
  r[0x88] = 0x3F;
  // DCS phase codes 4, 1, 0xE, 0xB with ABS on.
  r[0x22] = 0x34;
  r[0x25] = 0x31;
  r[0x28] = 0x3E;
  r[0x2B] = 0x3B;
  r[reg::kSequencer] = 0x31;  // four DCS, PN selector 1
  // Readout window: the active area of one half.
  const uint16_t last_column = array_.first_active_column + array_.active_columns - 1;
  const uint16_t last_row = array_.halves == 2 ? array_.rows / 2 - 1
                                               : array_.first_active_row + array_.active_rows - 1;
  put16(r, reg::kRoi, array_.first_active_column);
  put16(r, reg::kRoi + 2, last_column);
  r[reg::kRoi + 4] = static_cast<uint8_t>(array_.first_active_row);
  r[reg::kRoi + 5] = static_cast<uint8_t>(last_row);
  r[reg::kDllMode] = 0x01;  // DLL bypassed
  // Temperature trims, an offset and a slope byte per sensor, drawn from
  // the die; the one-sensor parts trim only their sensor.
  const int sensors = array_.halves == 2 ? 4 : 1;
  for (int k = 0; k < 4; ++k) {
    const uint64_t h = mix64(chip_hash_ + 0x7A11 + static_cast<uint64_t>(k));
    r[reg::kTrims + 2 * k] = k < sensors ? static_cast<uint8_t>(123 + h % 9) : kNoTrim;
    r[reg::kTrims + 2 * k + 1] = k < sensors ? static_cast<uint8_t>(123 + (h >> 8) % 9) : kNoTrim;
  }
  registers_ = defaults_;
  program_integration(700);
  defaults_ = registers_;

  eeprom_[0xF5] = 0x01;
  eeprom_[0xF6] = static_cast<uint8_t>(o.wafer_id >> 8);
  eeprom_[0xF7] = static_cast<uint8_t>(o.wafer_id);
  eeprom_[0xF8] = static_cast<uint8_t>(o.chip_id >> 8);
  eeprom_[0xF9] = static_cast<uint8_t>(o.chip_id);
  eeprom_[0xFA] = part_type_;
  eeprom_[0xFB] = static_cast<uint8_t>(o.part_version);
  die_.fill(o.sensor.temperature);
}

uint8_t Sensor::read(uint8_t r) {
  if (r == reg::kEepromData) {
    registers_[r] = eeprom_[registers_[reg::kEepromAddress]++];
  } else if (r >= reg::kTemperature && r < reg::kTemperature + 8 && !temperatures_held_) {
    refresh_temperature_registers();
  }
  return registers_[r];
}

void Sensor::write(uint8_t r, uint8_t value) {
  if (read_only(r)) return;  // the chip keeps what it measures
  if (r == reg::kEepromData) eeprom_[registers_[reg::kEepromAddress]++] = value;
  registers_[r] = value;
  if (r == reg::kModeControl) {
    // The normal-mode sequence: PLL on (0x9F), bypasses off, then 0x04.
    if (value == 0x9F) pll_enabled_ = true;
    if (value == 0x04 && pll_enabled_) registers_[reg::kStatus] &= 0x7F;
  } else if (r == reg::kDllMode) {
    dll_measurements_ = 0;  // the loop starts locking afresh
  } else if (r == reg::kDllStart && (value & 1) != 0) {
    dll_measure();
  }
}

void Sensor::reset() {
  registers_ = defaults_;
  pll_enabled_ = false;
  dll_measurements_ = 0;
}

void Sensor::dll_measure() {
  registers_[reg::kDllStart] = 0;
  if ((registers_[reg::kDllMode] & 1) != 0) return;  // bypassed: nothing to lock
  const uint32_t n = dll_measurements_++;
  // The loop needs one measurement to settle before it reports a lock.
  if (n == 0) {
    registers_[reg::kDllStatus] = 0x00;
    return;
  }
  registers_[reg::kDllStatus] = 0x03;
  const uint8_t coarse = static_cast<uint8_t>(0x30 + chip_hash_ % 16);
  const uint64_t jitter = mix64(chip_hash_ ^ (0xD11ull << 32) ^ n);
  int fine = 0x200 + static_cast<int>((chip_hash_ >> 8) % 0x100);
  fine = std::clamp(fine + static_cast<int>(jitter % 3) - 1, 0x201, 0x3FE);
  const uint16_t w = with_bit_length((fine >> 4) & 0xF, jitter >> 8);
  const uint16_t a = with_bit_length(fine & 0xF, jitter >> 24);
  put16(registers_, reg::kDllMeasure, w);
  put16(registers_, reg::kDllMeasure + 2, a);
  registers_[reg::kDllMeasure + 4] = static_cast<uint8_t>(fine >> 8);
  registers_[reg::kDllMeasure + 5] = coarse;
}

double Sensor::temperature_pixel(int k) const {
  const uint8_t off = registers_[reg::kTrims + 2 * k];
  const uint8_t slope = registers_[reg::kTrims + 2 * k + 1];
  const double o = off == kNoTrim ? kPixelOffset : kPixelOffset - (off - 127);
  const double s = slope == kNoTrim ? kPixelSlope : kPixelSlope - (slope - 127) / 127.0;
  return 2048 + o + s * (die_[k] - 25);
}

void Sensor::refresh_temperature_registers() {
  const bool one_sensor = array_.halves == 1;
  const int sensors = one_sensor ? 1 : 4;
  const bool measuring = (registers_[reg::kTempMeasure] & 0x60) == 0x60;
  const RegisterReadout& c = one_sensor ? kReadout635 : kReadout660;
  double offset = c.offset;
  double slope = c.slope;
  for (int k = 0; k < 4; ++k) {
    uint16_t v = 0;
    if (k < sensors && measuring) {
      const int o = one_sensor ? kMeasureOffset635
                               : static_cast<int>(registers_[reg::kTrims + 2 * k] / 4.7 - 299);
      v = static_cast<uint16_t>(std::clamp(std::lround(8192 + (die_[k] - o) / kMeasureScale), 0L, 0xFFFFL));
    } else if (k < sensors) {
      // The register readout's trims add up from sensor to sensor.
      const uint8_t ot = registers_[reg::kTrims + 2 * k];
      const uint8_t st = registers_[reg::kTrims + 2 * k + 1];
      if (ot != kNoTrim) offset -= (ot - 127) / c.offset_divisor;
      if (st != kNoTrim) slope -= (st - 127) / c.slope_divisor;
      const double raw = offset + slope * (die_[k] - 27);
      v = static_cast<uint16_t>(std::clamp(std::lround(4 * (raw + 2048)), 0L, 0x3FFFL));
    }
    put16(registers_, static_cast<uint8_t>(reg::kTemperature + 2 * k), v);
  }
}

uint32_t Sensor::system_clock_khz() const {
  const uint32_t n = registers_[reg::kPllFactor] & 0x1F;
  const uint32_t s = (registers_[reg::kClockShift] >> 4) & 3;
  return ((n + 1) * 4000) >> s;
}

double Sensor::modulation_khz() const {
  // 0x80 bit 6 selects the 36 MHz modulation clock of the illumination board.
  if ((registers_[reg::kClockControl] & 0x40) != 0) return 36000;
  const uint32_t d = registers_[reg::kModDivider] & 0x1F;
  return system_clock_khz() / (4.0 * (d + 1));
}

double Sensor::modulation_clock_ns() const {
  const uint32_t d = registers_[reg::kModDivider] & 0x1F;
  return 1e6 / (system_clock_khz() / static_cast<double>(d + 1));
}

double Sensor::integration_us(uint8_t count_reg) const {
  const double m = get16(registers_, reg::kIntMultiplier);
  const double count = get16(registers_, count_reg);
  return (count + 1) * m * modulation_clock_ns() / 1000;
}

void Sensor::program_integration(uint32_t us) {
  const double tmod = modulation_clock_ns();
  const double g = tmod * 65536 / 1000;
  const double t = us;
  const double m = std::min(65535.0, std::trunc(t / g + 1));
  const double count = t > 0 ? std::clamp(std::trunc(t / m * 1000 / tmod - 1), 0.0, 65535.0) : 0;
  put16(registers_, reg::kIntMultiplier, static_cast<uint16_t>(m));
  put16(registers_, reg::kIntCount, static_cast<uint16_t>(count));
}

double Sensor::delay_step_ns(double chip_celsius) const {
  const uint8_t trim = registers_[reg::kTrims + 1];
  const double cal = trim == kNoTrim ? kDelayStep : (trim - 128) * kDelayTrim + kDelayStep;
  const double a = cal + (chip_celsius * 10 - 270) * kDelayPerTenth;
  // A step moves the apparent distance by 15 cm times a: twice that in light travel.
  return a * 2 * 0.15 / kSpeedOfLight * 1e9;
}

ReadoutSetting Sensor::readout() const {
  ReadoutSetting s;
  const auto& r = registers_;
  s.halves = array_.halves;
  const uint16_t half_rows = static_cast<uint16_t>(array_.rows / array_.halves);
  // The window is clipped to the array; an inverted one reads its first line.
  s.first_column = std::min<uint16_t>(get16(r, reg::kRoi), array_.columns - 1);
  s.last_column = std::clamp<uint16_t>(get16(r, reg::kRoi + 2), s.first_column, array_.columns - 1);
  s.first_row = std::min<uint16_t>(r[reg::kRoi + 4], half_rows - 1);
  s.last_row = std::clamp<uint16_t>(r[reg::kRoi + 5], s.first_row, half_rows - 1);
  const uint8_t ro = r[reg::kReadout];
  s.column_step = (ro & 0x10) != 0 ? 2 : 1;
  s.row_step = 1 << ((ro >> 2) & 3);
  s.vertical_binning = (ro & 0x20) != 0;
  s.columns = static_cast<uint16_t>(std::max(1, (s.last_column - s.first_column + 1) / s.column_step));
  s.rows_per_half = static_cast<uint16_t>(std::max(1, (s.last_row - s.first_row + 1) / s.row_step));
  s.dcs = ((r[reg::kSequencer] >> 4) & 3) + 1;
  s.hdr = (r[reg::kSequencer] & 0x08) != 0;
  s.abs = true;
  for (uint8_t a : {0x22, 0x25, 0x28, 0x2B}) s.abs = s.abs && (r[a] & 0x30) == 0x30;
  s.modulation_khz = modulation_khz();
  s.integration_us = integration_us(reg::kIntCount);
  s.hdr_integration_us = integration_us(reg::kHdrCount);
  s.delay_steps = (r[reg::kDllMode] & 1) == 0 ? r[reg::kDllCoarse] : 0;
  return s;
}

}  // namespace vexil::vcam
