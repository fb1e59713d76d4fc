// The virtual camera as a USB device: the one interface every front-end
// (in-process transport, libusb stand-in, usbredir server) hosts.
//
// A Device is a wire-level model of one camera. Front-ends hand it raw
// control transfers on endpoint 0 and read its bulk IN endpoint 0x81; they
// never interpret the camera protocol themselves. All methods are safe to
// call from any thread (the model serialises internally).
//
// The model encodes and decodes the requests, status blocks and stream
// headers with its own code, never the library's: as the test oracle it
// must not share a mistake with what it checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifndef VEXIL_USB_VID
#define VEXIL_USB_VID 0x1209
#endif
#ifndef VEXIL_USB_PID
#define VEXIL_USB_PID 0x5640
#endif

namespace vexil::vcam {

inline constexpr uint16_t kVendorId = VEXIL_USB_VID;
inline constexpr uint16_t kProductId = VEXIL_USB_PID;
inline constexpr uint8_t kBulkInEndpoint = 0x81;

using Clock = std::chrono::steady_clock;

// USB speed codes as libusb reports them.
enum class Speed : uint8_t { Unknown = 0, Low = 1, Full = 2, High = 3, Super = 4 };

// How the device ended a transfer, as a host controller would see it.
enum class Outcome : uint8_t {
  Ok,        // data stage completed; `length` bytes moved
  Stall,     // the endpoint answered STALL
  NoAnswer,  // the device NAKs for ever (the host's time-out decides)
  Gone,      // the device is not on the bus
};

struct TransferResult {
  Outcome outcome = Outcome::Ok;
  std::size_t length = 0;  // bytes moved (IN: written into the buffer)
};

class Device {
 public:
  virtual ~Device() = default;

  // --- bus identity ------------------------------------------------------
  virtual uint8_t bus() const = 0;
  virtual uint8_t port() const = 0;
  virtual uint8_t address() const = 0;  // may change after re-enumeration
  virtual Speed speed() const = 0;

  // False while a reset (target 0 or 3) or an injected disconnection holds
  // the device off the bus. generation() counts enumerations: it grows by
  // one each time the device comes back, so a host can tell that handles
  // opened before are stale.
  virtual bool attached() const = 0;
  virtual uint32_t generation() const = 0;

  // Standard descriptors (little-endian, as on the wire).
  virtual std::vector<uint8_t> device_descriptor() const = 0;
  virtual std::vector<uint8_t> config_descriptor() const = 0;  // whole configuration 1
  virtual std::vector<uint8_t> string_descriptor(uint8_t index, uint16_t langid) const = 0;
  virtual bool interface_claimable(int interface_number) const = 0;

  // --- endpoint 0 ----------------------------------------------------------
  // One control transfer. `setup` is the 8-byte setup packet; `data` is the
  // data stage of wLength bytes (host-to-device: what the host sends;
  // device-to-host: the buffer to fill). Standard requests (GET_DESCRIPTOR,
  // GET_STATUS, ...) are answered as well as the camera's class requests.
  virtual TransferResult control(std::span<const uint8_t, 8> setup, std::span<uint8_t> data) = 0;

  // --- bulk IN 0x81 ----------------------------------------------------------
  // Copies stream bytes that are available now into `buf`. Returns at most
  // one device write (one stream packet): a result shorter than the buffer
  // ends the host's transfer as a short packet does. Ok with length 0 means
  // nothing is available yet (the host keeps the transfer pending).
  virtual TransferResult bulk_in(std::span<uint8_t> buf) = 0;
  // When bulk_in may next have data (Clock::time_point::max() when the
  // camera is not streaming). Hosts use it to sleep instead of spinning.
  virtual Clock::time_point next_bulk_ready() const = 0;
  // CLEAR_FEATURE(ENDPOINT_HALT) on an endpoint.
  virtual void clear_halt(uint8_t endpoint) = 0;

  // Blocks until something a host may care about changed (bulk data became
  // available, attach state or generation changed, a busy period ended) or
  // `deadline` passed. Spurious returns are allowed.
  virtual void wait_activity(Clock::time_point deadline) = 0;
};

// Parses a camera setting (the text of VEXIL_VCAM; format in
// docs/virtual-camera.md) and builds the cameras it names, in bus order.
// Throws std::invalid_argument with a readable message on a bad setting.
std::vector<std::unique_ptr<Device>> make_devices(std::string_view setting);

}  // namespace vexil::vcam
