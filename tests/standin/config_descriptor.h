// Configuration descriptors: the parsed form libusb hands out, and the few
// facts the device calls need from the raw bytes.
#pragma once

#include <cstdint>
#include <span>

#include "libusb_export.h"

namespace vexil::standin {

// Parses a whole configuration (as GET_DESCRIPTOR returns it) into libusb's
// structures. Returns LIBUSB_SUCCESS or LIBUSB_ERROR_IO for malformed bytes.
int parse_config_descriptor(std::span<const uint8_t> raw, libusb_config_descriptor **out);
// Releases what parse_config_descriptor made; ignores anything else.
void free_config_descriptor(libusb_config_descriptor *config);

// bConfigurationValue, or -1 when the bytes hold no configuration.
int config_value(std::span<const uint8_t> raw);
bool config_has_interface(std::span<const uint8_t> raw, int number);
bool config_has_endpoint(std::span<const uint8_t> raw, uint8_t address);

}  // namespace vexil::standin
