/*
 * Holds the camera's parameters as byte blocks with a length, numbers in little-endian order. Two
 * maps carry the state: values_ is what reads return, and defaults_ is what restore_defaults goes
 * back to. set() changes only the first and set_persistent() both, while write_from_host() adds
 * the checks that apply to the host. The constructor lays out every block that has a default, and
 * the temperature readers depend on that layout.
 */
#include "vcam/parameters.h"

#include <algorithm>

namespace vexil::vcam {
namespace {

constexpr int16_t kDefaultSensorTemps[4] = {412, 415, 409, 411};  // tenths of a degree
constexpr int16_t kDefaultIlluminationTemp = 385;
constexpr uint16_t kDefaultIntegrationTime = 700;  // µs
constexpr uint32_t kMaxFrameRate = 1000;

// Binds only write_from_host. The camera's own code can still change these through set() and
// set_persistent(), as the version block is after a firmware download.
bool read_only(uint8_t id) {
  switch (id) {
    case param::kIdentText:
    case param::kProduct:
    case param::kIdentData:
    case param::kVersion:
    case param::kChipInfo:
    case param::kCalibInfo:
    case param::kTemperature:
      return true;
    default:
      return false;
  }
}

void put16(ParamValue& v, std::size_t at, uint16_t x) {
  v.bytes[at] = static_cast<uint8_t>(x);
  v.bytes[at + 1] = static_cast<uint8_t>(x >> 8);
}

}  // namespace

ParamValue ParamValue::of_text(std::string_view text) {
  ParamValue v;
  // Longer text is cut without an error. "abc" gets length 4, while text that fills the block has
  // no terminator.
  const std::size_t n = std::min(text.size(), kParamValueSize);
  std::copy_n(text.begin(), n, v.bytes.begin());
  // The terminator is counted when it fits.
  v.length = static_cast<uint8_t>(n < kParamValueSize ? n + 1 : n);
  return v;
}

ParamValue ParamValue::of_bytes(std::span<const uint8_t> bytes) {
  ParamValue v;
  const std::size_t n = std::min(bytes.size(), kParamValueSize);
  std::copy_n(bytes.begin(), n, v.bytes.begin());
  v.length = static_cast<uint8_t>(n);
  return v;
}

ParamValue ParamValue::of_u8(uint8_t x) {
  ParamValue v;
  v.length = 1;
  v.bytes[0] = x;
  return v;
}

ParamValue ParamValue::of_u16(uint16_t x) {
  ParamValue v;
  v.length = 2;
  put16(v, 0, x);
  return v;
}

ParamValue ParamValue::of_u32(uint32_t x) {
  ParamValue v;
  v.length = 4;
  put16(v, 0, static_cast<uint16_t>(x));
  put16(v, 2, static_cast<uint16_t>(x >> 16));
  return v;
}

// Does not check the offset against the block or its length; both bytes must lie inside the array.
uint16_t ParamValue::u16_at(std::size_t offset) const {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

uint32_t ParamValue::u32_at(std::size_t offset) const {
  return u16_at(offset) | (static_cast<uint32_t>(u16_at(offset + 2)) << 16);
}

ParameterStore::ParameterStore(const CameraOptions& o) {
  defaults_[param::kDevMode] = ParamValue::of_u8(kModeNormal);
  defaults_[param::kIdentText] = ParamValue::of_text(
      "VX-W" + std::to_string(o.wafer_id) + "-C" + std::to_string(o.chip_id));
  defaults_[param::kProduct] = ParamValue::of_text(o.product());

  ParamValue ident;  // serial words and hardware revision
  ident.length = 8;
  put16(ident, 0, o.wafer_id);
  put16(ident, 2, o.chip_id);
  put16(ident, 4, o.part_version);
  put16(ident, 6, 0x0002);
  defaults_[param::kIdentData] = ident;

  ParamValue version;  // hardware, firmware, loader, reserved
  version.length = 8;
  put16(version, 0, 0x0200);
  put16(version, 2, o.firmware_version);
  put16(version, 4, 0x0101);
  defaults_[param::kVersion] = version;

  ParamValue chip;
  chip.length = 6;
  put16(chip, 0, o.part_version);
  put16(chip, 2, o.chip_id);
  put16(chip, 4, o.wafer_id);
  defaults_[param::kChipInfo] = chip;

  ParamValue calib;  // byte 0 = 0: no valid calibration package
  calib.length = 17;
  defaults_[param::kCalibInfo] = calib;

  defaults_[param::kChipMode] = ParamValue::of_u8(0);
  defaults_[param::kFrameRate] = ParamValue::of_u32(o.frame_rate);
  defaults_[param::kIntegrationTime] = ParamValue::of_u16(kDefaultIntegrationTime);

  ParamValue temps;
  temps.length = 10;
  // Sensors take offsets 0, 2, 4 and 6, and the illumination follows at 8; sensor_temperature and
  // illumination_temperature read the same places.
  for (int i = 0; i < 4; ++i)
    put16(temps, 2 * i, static_cast<uint16_t>(kDefaultSensorTemps[i]));
  put16(temps, 8, static_cast<uint16_t>(kDefaultIlluminationTemp));
  defaults_[param::kTemperature] = temps;

  ParamValue feedback;
  feedback.length = 3;
  defaults_[param::kDecodeFeedback] = feedback;

  // Must stay last: a default added after this copy would be missing from the current values until
  // the next restore.
  values_ = defaults_;
}

// An unknown id yields a default-constructed value, not an error. The result is a copy, so a
// change to it must be written back.
ParamValue ParameterStore::get(uint8_t id) const {
  const auto it = values_.find(id);
  return it == values_.end() ? ParamValue{} : it->second;
}

void ParameterStore::set(uint8_t id, const ParamValue& value) { values_[id] = value; }

void ParameterStore::set_persistent(uint8_t id, const ParamValue& value) {
  defaults_[id] = value;
  values_[id] = value;
}

// Returns the reason for a refusal, or nullopt once the value is stored. Only values_ is touched,
// so restoring the defaults undoes host writes.
std::optional<std::string> ParameterStore::write_from_host(uint8_t id, const ParamValue& value) {
  if (read_only(id)) return "parameter " + std::to_string(id) + " is read-only";
  const auto known = defaults_.find(id);
  // Ids without a default are accepted and keep the length the host gave; restoring the defaults
  // removes them.
  if (known == defaults_.end()) {
    if (value.length > kParamValueSize)
      return "parameter " + std::to_string(id) + " value too long";
    values_[id] = value;
    return std::nullopt;
  }
  // Known ids keep their own length: the host is not required to fill it in.
  ParamValue stored = value;
  // A frame rate sent with length 0 is thus still stored with length 4.
  stored.length = known->second.length;
  // Checked before storing, so a refused rate leaves the old one in force. Accepted are 1 to
  // kMaxFrameRate.
  if (id == param::kFrameRate) {
    const uint32_t fps = stored.u32_at(0);
    if (fps == 0 || fps > kMaxFrameRate)
      return "frame rate " + std::to_string(fps) + " out of range";
  }
  values_[id] = stored;
  return std::nullopt;
}

void ParameterStore::restore_defaults() { values_ = defaults_; }

int16_t ParameterStore::sensor_temperature() const {
  const ParamValue t = get(param::kTemperature);
  int32_t sum = 0;
  // The cast restores the sign before widening: 0xFFF6 counts as -10, not 65526. The defaults add
  // up to 1647, and the division drops the fraction to give 411.
  for (int i = 0; i < 4; ++i) sum += static_cast<int16_t>(t.u16_at(2 * i));
  return static_cast<int16_t>(sum / 4);
}

int16_t ParameterStore::illumination_temperature() const {
  return static_cast<int16_t>(get(param::kTemperature).u16_at(8));
}

}  // namespace vexil::vcam
