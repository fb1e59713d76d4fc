// The camera's command protocol spoken with plain libusb: class requests on
// endpoint 0, each checked through the status request. The probe uses it
// to prove the kernel route without the library.
#pragma once

#include <libusb-1.0/libusb.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexil::guest {

class ProbeCommands {
 public:
  static constexpr uint8_t kStatusRequest = 0xB0;
  static constexpr uint8_t kDeviceRequest = 0xC0;  // reset, parameters
  static constexpr uint8_t kSensorRequest = 0xC2;  // registers, capture
  static constexpr std::size_t kStatusSize = 63;
  static constexpr std::size_t kParamItemSize = 20;

  explicit ProbeCommands(libusb_device_handle* h) : h_(h) {}

  // One control transfer; the libusb result (bytes moved or an error).
  int out(uint8_t request, uint16_t value, std::span<const uint8_t> data, unsigned timeout_ms = 1000);
  int in(uint8_t request, uint16_t value, std::span<uint8_t> data, unsigned timeout_ms = 1000);

  // Status request; false (with `error` set) unless 63 bytes came back.
  bool status(std::array<uint8_t, kStatusSize>& block);
  // True when the camera acknowledged (request, value) as done and good.
  bool acknowledged(uint8_t request, uint16_t value);

  // A command and its acknowledgement.
  bool command(uint8_t request, uint16_t value, std::span<const uint8_t> data);

  // Reads parameters by id (at most 3): each result is the value bytes.
  bool read_params(std::span<const uint8_t> ids, std::vector<std::vector<uint8_t>>& values);
  bool write_registers(uint8_t target, uint32_t first, std::span<const uint32_t> values);
  bool read_registers(uint8_t target, uint32_t first, std::span<uint32_t> values);

  bool start_capture(uint32_t argument);
  bool stop_capture();

  const std::string& error() const { return error_; }

 private:
  libusb_device_handle* h_;
  std::string error_;
};

}  // namespace vexil::guest
