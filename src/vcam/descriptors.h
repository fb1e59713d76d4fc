// The standard USB descriptors of the camera, as bytes on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vcam/camera_options.h"

namespace vexil::vcam {

inline constexpr uint16_t kLangIdEnglishUs = 0x0409;
inline constexpr uint8_t kStringManufacturer = 1;
inline constexpr uint8_t kStringProduct = 2;
inline constexpr uint8_t kStringSerial = 3;

std::vector<uint8_t> build_device_descriptor();
// Configuration 1 with one vendor-specific interface (0, or 1 with
// interface1_only) holding bulk IN endpoint 0x81.
std::vector<uint8_t> build_config_descriptor(Speed speed, bool interface1_only);
// Index 0: the language list; 1 to 3: manufacturer, product, serial (UTF-16LE).
// Empty for any other index.
std::vector<uint8_t> build_string_descriptor(uint8_t index, const CameraOptions& options);

uint16_t bulk_max_packet(Speed speed);

}  // namespace vexil::vcam
