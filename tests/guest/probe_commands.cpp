/*
 * Speaks the camera's commands as class control transfers on endpoint 0. command() sends the data
 * and then acknowledged() repeats the status request until the camera is no longer busy. The two
 * read methods add an IN transfer for the answer and a second acknowledgement. A failing step
 * returns false and leaves its reason in error_, which a later success does not clear.
 */
#include "probe_commands.h"

#include "guest_report.h"

#include <cstring>

namespace vexil::guest {
namespace {

constexpr uint8_t kTypeOut = 0x22;  // class request, endpoint recipient
// The same type with the direction bit 0x80 set: device to host.
constexpr uint8_t kTypeIn = 0xA2;
constexpr uint8_t kBusy = 0xFE;
constexpr uint8_t kFailed = 0xFF;
constexpr int kMaxBusyRepeats = 200;

// Appends the lowest byte first: 0x12345678 becomes 78 56 34 12.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

int ProbeCommands::out(uint8_t request, uint16_t value, std::span<const uint8_t> data,
                       unsigned timeout_ms) {
  // libusb takes one non-const pointer for both directions; an OUT transfer only reads from it.
  // The length field has 16 bits, so data must stay below 65536 bytes.
  return libusb_control_transfer(h_, kTypeOut, request, value, 0,
                                 const_cast<unsigned char*>(data.data()),
                                 static_cast<uint16_t>(data.size()), timeout_ms);
}

int ProbeCommands::in(uint8_t request, uint16_t value, std::span<uint8_t> data, unsigned timeout_ms) {
  return libusb_control_transfer(h_, kTypeIn, request, value, 0, data.data(),
                                 static_cast<uint16_t>(data.size()), timeout_ms);
}

bool ProbeCommands::status(std::array<uint8_t, kStatusSize>& block) {
  const int r = in(kStatusRequest, 0, block);
  if (r == static_cast<int>(kStatusSize)) return true;
  error_ = format("status request: %s", r < 0 ? libusb_error_name(r) : std::to_string(r).c_str());
  return false;
}

// Block layout as used here: state in byte 0, the request it speaks of in byte 1, the low byte of
// its value in byte 2, and failure text from byte 3.
bool ProbeCommands::acknowledged(uint8_t request, uint16_t value) {
  std::array<uint8_t, kStatusSize> block{};
  // The limit counts status requests, not time; there is no pause between them.
  for (int i = 0; i < kMaxBusyRepeats; ++i) {
    if (!status(block)) return false;
    if (block[1] != request || block[2] != static_cast<uint8_t>(value)) {
      error_ = format("status names %02x/%u, expected %02x/%u", block[1], block[2], request,
                      value & 0xff);
      return false;
    }
    if (block[0] == kFailed) {
      // Ends the text inside the block even if the camera filled it, leaving up to 59 characters.
      block[kStatusSize - 1] = 0;
      error_ = format("camera reports failure: %s", reinterpret_cast<const char*>(&block[3]));
      return false;
    }
    if (block[0] != kBusy) return true;
  }
  error_ = "camera stays busy";
  return false;
}

bool ProbeCommands::command(uint8_t request, uint16_t value, std::span<const uint8_t> data) {
  const int r = out(request, value, data);
  // A short transfer counts as a failure too.
  if (r != static_cast<int>(data.size())) {
    error_ = format("command %02x/%u: %s", request, value,
                    r < 0 ? libusb_error_name(r) : std::to_string(r).c_str());
    return false;
  }
  return acknowledged(request, value);
}

bool ProbeCommands::read_params(std::span<const uint8_t> ids,
                                std::vector<std::vector<uint8_t>>& values) {
  // Each 20-byte item is an id, a length and up to 18 value bytes. The buffer goes out with only
  // the ids set and is then overwritten by the answer.
  std::vector<uint8_t> items(ids.size() * kParamItemSize, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) items[i * kParamItemSize] = ids[i];
  if (!command(kDeviceRequest, 4, items)) return false;
  const int r = in(kDeviceRequest, 4, items);
  if (r != static_cast<int>(items.size())) {
    error_ = format("parameter read phase: %s", r < 0 ? libusb_error_name(r) : std::to_string(r).c_str());
    return false;
  }
  if (!acknowledged(kDeviceRequest, 4)) return false;
  values.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const uint8_t* item = &items[i * kParamItemSize];
    // The length comes from the camera, so it is held to the item: 25 would be read as 18.
    const std::size_t len = std::min<std::size_t>(item[1], kParamItemSize - 2);
    values.emplace_back(item + 2, item + 2 + len);
  }
  return true;
}

// Sends the target, the first register, the byte count and then the values: 16 registers make 64
// data bytes in a block of 71.
bool ProbeCommands::write_registers(uint8_t target, uint32_t first, std::span<const uint32_t> values) {
  std::vector<uint8_t> block{target};
  put32(block, first);
  const uint16_t bytes = static_cast<uint16_t>(values.size() * 4);
  block.push_back(static_cast<uint8_t>(bytes));
  block.push_back(static_cast<uint8_t>(bytes >> 8));
  for (uint32_t v : values) put32(block, v);
  return command(kSensorRequest, 0, block);
}

bool ProbeCommands::read_registers(uint8_t target, uint32_t first, std::span<uint32_t> values) {
  std::vector<uint8_t> request{target};
  put32(request, first);
  const uint16_t bytes = static_cast<uint16_t>(values.size() * 4);
  request.push_back(static_cast<uint8_t>(bytes));
  request.push_back(static_cast<uint8_t>(bytes >> 8));
  if (!command(kSensorRequest, 1, request)) return false;
  std::vector<uint8_t> raw(bytes);
  const int r = in(kSensorRequest, 1, raw);
  if (r != bytes) {
    error_ = format("register read phase: %s", r < 0 ? libusb_error_name(r) : std::to_string(r).c_str());
    return false;
  }
  if (!acknowledged(kSensorRequest, 1)) return false;
  // Copies the bytes in wire order, lowest first, which matches a little-endian guest.
  for (std::size_t i = 0; i < values.size(); ++i) std::memcpy(&values[i], &raw[i * 4], 4);
  return true;
}

bool ProbeCommands::start_capture(uint32_t argument) {
  std::vector<uint8_t> arg;
  put32(arg, argument);
  return command(kSensorRequest, 4, arg);
}

bool ProbeCommands::stop_capture() {
  const uint8_t marker = kSensorRequest;
  // The span points at a local, which is enough because the transfer has finished when command()
  // returns.
  return command(kSensorRequest, 5, std::span<const uint8_t>(&marker, 1));
}

}  // namespace vexil::guest
