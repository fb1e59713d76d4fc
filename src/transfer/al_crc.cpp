// CRC-16/XMODEM of the data blocks, one table look-up per byte.
#include <array>

#include "core/guard.h"
#include "transfer/al_protocol.h"

namespace vx::transfer {
namespace {

// Entry i is the CRC of the single byte i: it starts in the top byte and is shifted eight times,
// with 0x1021 XORed in whenever a 1 leaves the top. Entry 1 starts as 0x0100, is 0x8000 after
// seven shifts and ends as 0x1021.
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t crc16_xmodem(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

}  // namespace vx::transfer

extern "C" {

// Null data and a zero length both give 0, and so does a run of zero bytes, so 0 does not tell an
// error from a result.
VEXIL_API uint16_t al_data_calc_crc(const uint8_t *data, uint16_t len) {
  return VX_GUARDED(uint16_t{0}, {
    if (data == nullptr) return 0;
    return vx::transfer::crc16_xmodem({data, len});
  });
}

}  // extern "C"
