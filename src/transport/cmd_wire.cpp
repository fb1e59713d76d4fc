/*
 * Packs a camera command into bytes and judges what comes back. Multi-byte fields go through the
 * little-endian writers, so host byte order does not matter. A status block is reduced to one Ack
 * value. No function keeps state; buffers and the order of calls belong to the caller.
 */
#include "transport/cmd_wire.h"

#include <libusb.h>

#include <cstring>

#include "core/log.h"

namespace vx::wire {
namespace {

constexpr uint8_t kReqTypeOut = 0x22;  // class request, endpoint recipient, host to camera
constexpr uint8_t kReqTypeIn = 0xA2;   // the same, camera to host

constexpr uint8_t kStatusFailed = 0xFF;
constexpr uint8_t kStatusBusy = 0xFE;

}  // namespace

void fill_setup(std::span<uint8_t, kSetupSize> setup, bool out, uint8_t req, uint16_t val, uint16_t len) {
  setup[0] = out ? kReqTypeOut : kReqTypeIn;
  setup[1] = req;
  put16(&setup[2], val);
  put16(&setup[4], 0);  // wIndex
  put16(&setup[6], len);
}

// Packed without padding: target at byte 0, register at 1 to 4, byte count at 5 and 6.
void put_reg_head(uint8_t *p, uint8_t target, uint32_t first, uint16_t bytes) {
  p[0] = target;
  put32(p + 1, first);
  put16(p + 5, bytes);
}

// The echoed request and value are compared first, so another command's block is not taken for
// this one's failure.
Ack decode_status(std::span<const uint8_t, kStatusBlockSize> block, uint8_t req, uint8_t val) {
  if (block[1] != req || block[2] != val) return Ack::OtherCommand;
  if (block[0] == kStatusFailed) return Ack::Failed;
  if (block[0] == kStatusBusy) return Ack::Busy;
  return Ack::Done;
}

void status_text(std::span<const uint8_t, kStatusBlockSize> block, StatusText &text) {
  // The text may fill the block without its terminator.
  std::memcpy(text, block.data() + kStatusTextOffset, sizeof text - 1);
  text[sizeof text - 1] = '\0';
}

bool moved_exactly(const char *name, int result, int len) {
  if (result == len) return true;
  VX_ERR("[%s] exe usb cmd failed: %s\n", name, libusb_error_name(result));
  return false;
}

}  // namespace vx::wire
