/*
 * Records the outcome of a command, condenses it into the status kept between commands, and lays
 * that out as the fixed-size status block.
 */
#include "vcam/status_block.h"

#include <algorithm>

namespace vexil::vcam {

void CommandStatus::fail(std::string_view text) {
  failed_ = true;
  error_text_.assign(text.substr(0, kMaxErrorText));
}

void CommandStatus::busy_for(uint32_t status_requests, Clock::duration duration) {
  busy_requests_ = status_requests;
  busy_duration_ = duration;
}

StatusRecord StatusRecord::from(uint8_t request, uint16_t value, const CommandStatus& outcome) {
  StatusRecord r;
  r.request = request;
  r.value = value;
  // Busy settings are not copied into the record; the caller must read them from `outcome`.
  if (outcome.failed()) {
    r.status = kStatusFailed;
    r.error_text = outcome.error_text();
  }
  return r;
}

std::array<uint8_t, kStatusBlockSize> encode_status_block(uint8_t status, uint8_t request,
                                                          uint8_t value_low,
                                                          std::string_view error_text) {
  std::array<uint8_t, kStatusBlockSize> block{};
  block[0] = status;
  block[1] = request;
  block[2] = value_low;
  // The limit is 63 - 3 - 1 = 59, so the longest text fills bytes 3 to 61 and byte 62 stays zero
  // as terminator.
  const std::size_t n = std::min(error_text.size(), kMaxErrorText);
  std::copy_n(error_text.begin(), n, block.begin() + 3);
  return block;
}

}  // namespace vexil::vcam
