// The 36-byte header that opens every packet of the camera's frame stream:
// its fields, its validity rules and the two checksums that guard it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vexil.h"

namespace vx::capture {

inline constexpr std::size_t kStreamHeaderSize = 36;
inline constexpr uint8_t kStreamMagic0 = 0xFB;
inline constexpr uint8_t kStreamMagic1 = 0x98;

inline constexpr uint32_t kMaxPacketPayload = 0xFFFFF;
inline constexpr uint32_t kMaxAnnouncedFrameLength = 0x7FFFFFF;
inline constexpr uint16_t kMaxFrameFormat = 0x3FF;

using StreamHeaderBytes = std::span<const uint8_t, kStreamHeaderSize>;

struct StreamHeader {
  uint16_t sidx = 0;       // packet index, counts up by one per packet
  uint32_t len = 0;        // payload bytes after the header
  uint32_t frlen = 0;      // bytes of one frame
  uint16_t fridx = 0;      // index of the first frame the payload belongs to
  uint16_t frfmt = 0;
  uint32_t data_csum = 0;  // word sum of the payload, when has_data_csum()
  uint8_t flags = 0;
  uint8_t csum_flags = 0;
  vx_raw_frinfo_t frame_info{};  // header bytes 8-27 as they arrived

  bool starts_frame() const { return (flags & 1u) != 0; }
  bool has_data_csum() const { return (csum_flags & 1u) != 0; }
};

// Fletcher checksum (modulus 255) of bytes 0-33: s1 in the low byte, s2 in
// the high byte, matching header bytes 34 and 35.
uint16_t stream_header_checksum(StreamHeaderBytes bytes);

// Magic, header checksum and the field limits.
bool stream_header_valid(StreamHeaderBytes bytes);

StreamHeader decode_stream_header(StreamHeaderBytes bytes);

// Running payload checksum: the wrapping sum of the payload read as
// little-endian 32-bit words. The payload may arrive in pieces of any size;
// a word cut by a piece boundary is completed from the next piece, and a
// final partial word is left out.
class PayloadSum {
 public:
  void add(const uint8_t *bytes, std::size_t n);
  // Copies `n` bytes to `dst` and adds them, in one pass over the bytes.
  void copy_add(uint8_t *dst, const uint8_t *bytes, std::size_t n);
  uint32_t value() const { return sum_; }
  void clear() {
    sum_ = 0;
    tail_len_ = 0;
  }

 private:
  uint32_t sum_ = 0;
  uint8_t tail_[4] = {};
  std::size_t tail_len_ = 0;
};

}  // namespace vx::capture
