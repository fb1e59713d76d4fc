// The camera's answer to the status request (0xB0): what became of the last
// command. Command handlers, the data protocol among them, report their
// outcome through CommandStatus; the camera turns it into the 63-byte block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vcam/vcam_device.h"

namespace vexil::vcam {

inline constexpr std::size_t kStatusBlockSize = 63;
inline constexpr uint8_t kStatusOk = 0x00;
inline constexpr uint8_t kStatusBusy = 0xFE;
inline constexpr uint8_t kStatusFailed = 0xFF;
inline constexpr std::size_t kMaxErrorText = kStatusBlockSize - 3 - 1;  // room for the terminator

// The outcome of one command, filled in by its handler. Starts as success.
class CommandStatus {
 public:
  void fail(std::string_view text);
  // The camera answers busy (0xFE) to the next `status_requests` status
  // requests, and in any case until `duration` has passed.
  void busy_for(uint32_t status_requests, Clock::duration duration = Clock::duration::zero());

  bool failed() const { return failed_; }
  const std::string& error_text() const { return error_text_; }
  uint32_t busy_requests() const { return busy_requests_; }
  Clock::duration busy_duration() const { return busy_duration_; }

 private:
  bool failed_ = false;
  std::string error_text_;
  uint32_t busy_requests_ = 0;
  Clock::duration busy_duration_ = Clock::duration::zero();
};

// The status the camera holds between commands.
struct StatusRecord {
  uint8_t status = kStatusOk;  // kStatusOk or kStatusFailed; busy is layered on top
  uint8_t request = 0;         // request code of the last command
  uint16_t value = 0;          // its value (the block carries the low 8 bits)
  std::string error_text;

  static StatusRecord from(uint8_t request, uint16_t value, const CommandStatus& outcome);
};

// Byte layout of the block: status, request, low byte of the value, then a
// zero-terminated error text (cut to fit).
std::array<uint8_t, kStatusBlockSize> encode_status_block(uint8_t status, uint8_t request,
                                                          uint8_t value_low,
                                                          std::string_view error_text);

}  // namespace vexil::vcam
