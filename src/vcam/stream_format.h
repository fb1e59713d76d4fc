// The camera's bulk stream as bytes: the 36-byte packet header, its
// checksums, and the deterministic frame content the virtual camera sends.
//
// Hosts' tests use the content helpers to check byte-exact reassembly of
// what they received without keeping a copy of what was sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexil::vcam {

inline constexpr std::size_t kStreamHeaderSize = 36;
inline constexpr uint8_t kStreamMagic0 = 0xFB;
inline constexpr uint8_t kStreamMagic1 = 0x98;
inline constexpr uint32_t kMaxPacketPayload = 0xFFFFF;
inline constexpr uint32_t kMaxFrameLength = 0x7FFFFFF;
inline constexpr uint16_t kMaxFrameFormat = 0x3FF;

inline constexpr uint8_t kFlagFrameStart = 0x01;    // flags bit 0
inline constexpr uint8_t kCsumPayloadValid = 0x01;  // csum_flags bit 0

// Frame formats the camera produces.
inline constexpr uint16_t kFormatGray = 0;          // one 16-bit sample per pixel
inline constexpr uint16_t kFormatDcs = 2;           // four 16-bit DCS images one after the other
inline constexpr uint16_t kFormatCalibration = 171; // stored calibration package (mode 9)

struct StreamHeader {
  uint16_t sidx = 0;         // packet index, wraps at 65536
  uint32_t len = 0;          // payload bytes of this packet
  uint32_t frlen = 0;        // bytes of one frame
  uint16_t fridx = 0;        // index of the first frame this payload belongs to
  uint16_t frfmt = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t temp_sensor = 0;   // tenths of a degree Celsius
  int16_t temp_ib = 0;       // tenths of a degree Celsius
  uint32_t reserved = 0;
  uint32_t data_csum = 0;    // word sum of the payload
  uint8_t flags = 0;
  uint8_t csum_flags = 0;
};

// Fletcher checksum (modulus 255) over `bytes`: s1 in the low byte, s2 in the
// high byte, as they appear at header bytes 34 and 35.
uint16_t fletcher255(std::span<const uint8_t> bytes);

// Wrapping sum of `bytes` read as little-endian 32-bit words; a trailing
// remainder of 1 to 3 bytes is not added.
uint32_t payload_word_sum(std::span<const uint8_t> bytes);

// Serialises `h` and fills the header checksum.
std::array<uint8_t, kStreamHeaderSize> encode_header(const StreamHeader& h);

// Parses a header; nullopt unless the magic, the checksum and the field
// limits all hold.
std::optional<StreamHeader> decode_header(std::span<const uint8_t> bytes);

// Frame byte `offset` of the frame whose header index is `frame_index`.
// Samples are 16-bit little-endian values from 1024 to 3071 (inside the
// sensor's ADC window) drawn from a hash of the index and the sample number,
// so a misplaced or repeated piece of a frame never matches.
uint8_t expected_frame_byte(uint16_t frame_index, uint32_t offset);

// Fills `out` with the frame bytes from `offset` on; same values as
// expected_frame_byte, much faster.
void fill_frame_bytes(uint16_t frame_index, uint32_t offset, std::span<uint8_t> out);

// Offset of the first byte of `frame` that differs from the generated
// content of `frame_index`, or nullopt when all match.
std::optional<std::size_t> first_frame_mismatch(uint16_t frame_index,
                                                std::span<const uint8_t> frame);

}  // namespace vexil::vcam
