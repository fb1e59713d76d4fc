// Device parameters as the camera firmware keeps them: 8-bit id, a value
// length and 18 value bytes. Known ids start with realistic values; unknown
// ids are stored as written and read back.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "vcam/camera_options.h"

namespace vexil::vcam {

inline constexpr std::size_t kParamValueSize = 18;
inline constexpr std::size_t kWireParamSize = 20;  // id, length, value

namespace param {
inline constexpr uint8_t kDevMode = 0;
inline constexpr uint8_t kIdentText = 2;
inline constexpr uint8_t kProduct = 3;
inline constexpr uint8_t kIdentData = 5;
inline constexpr uint8_t kVersion = 6;
inline constexpr uint8_t kChipInfo = 7;
inline constexpr uint8_t kCalibInfo = 8;
inline constexpr uint8_t kChipMode = 10;
inline constexpr uint8_t kFrameRate = 12;
inline constexpr uint8_t kIntegrationTime = 13;
inline constexpr uint8_t kTemperature = 15;
inline constexpr uint8_t kDecodeFeedback = 17;
}  // namespace param

inline constexpr uint8_t kModeNormal = 0;
inline constexpr uint8_t kModeDataUpload = 9;

struct ParamValue {
  uint8_t length = 0;
  std::array<uint8_t, kParamValueSize> bytes{};

  static ParamValue of_text(std::string_view text);
  static ParamValue of_bytes(std::span<const uint8_t> bytes);
  static ParamValue of_u8(uint8_t v);
  static ParamValue of_u16(uint16_t v);
  static ParamValue of_u32(uint32_t v);
  uint16_t u16_at(std::size_t offset) const;
  uint32_t u32_at(std::size_t offset) const;
  bool operator==(const ParamValue&) const = default;
};

class ParameterStore {
 public:
  explicit ParameterStore(const CameraOptions& options);

  ParamValue get(uint8_t id) const;  // never written unknown ids: length 0, zeros
  void set(uint8_t id, const ParamValue& value);
  // Sets a value the camera keeps across its own restarts (flash-backed,
  // such as the calibration information).
  void set_persistent(uint8_t id, const ParamValue& value);
  // A write from the host: refused (with the error text) for read-only ids
  // and out-of-range values.
  std::optional<std::string> write_from_host(uint8_t id, const ParamValue& value);
  void restore_defaults();

  uint32_t frame_rate() const { return get(param::kFrameRate).u32_at(0); }
  uint8_t mode() const { return get(param::kDevMode).bytes[0]; }
  int16_t sensor_temperature() const;        // mean of the four sensors
  int16_t illumination_temperature() const;

 private:
  std::map<uint8_t, ParamValue> defaults_;
  std::map<uint8_t, ParamValue> values_;
};

}  // namespace vexil::vcam
