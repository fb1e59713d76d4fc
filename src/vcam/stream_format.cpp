/*
 * Converts stream headers between struct and bytes and generates frame content that can be
 * recomputed at any offset. encode_header and decode_header use the same offsets and the same
 * checksum, so a change to one needs the matching change in the other. All frame content comes
 * from frame_sample, which depends on nothing but the frame index and sample number; a sender and
 * a checker therefore agree without sharing data.
 */
#include "vcam/stream_format.h"

#include <algorithm>
#include <cstring>

namespace vexil::vcam {
namespace {

// Writes byte by byte, so the result is little-endian on any host and `p` needs no alignment.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One 16-bit sample of a generated frame. A full avalanche hash keeps
// neighbouring samples and neighbouring frames unrelated.
uint16_t frame_sample(uint16_t frame_index, uint32_t sample) {
  // The index sits above the 32 sample bits, so no two pairs of index and sample share a hash
  // input.
  uint64_t x = (static_cast<uint64_t>(frame_index) << 32) | sample;
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  // The mask leaves 0 to 2047, which the offset moves to 1024 to 3071.
  return static_cast<uint16_t>(1024 + (x & 0x7FF));
}

}  // namespace

uint16_t fletcher255(std::span<const uint8_t> bytes) {
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  for (uint8_t b : bytes) {
    // Reducing at each step keeps both sums at 254 or less, so each fits its byte. Bytes 1, 2 give
    // s1 = 3 and s2 = 1 + 3 = 4, hence 0x0403.
    s1 = (s1 + b) % 255;
    s2 = (s2 + s1) % 255;
  }
  return static_cast<uint16_t>(s1 | (s2 << 8));
}

uint32_t payload_word_sum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  const std::size_t words = bytes.size() / 4;
  for (std::size_t i = 0; i < words; ++i) sum += get32(bytes.data() + 4 * i);
  return sum;
}

std::array<uint8_t, kStreamHeaderSize> encode_header(const StreamHeader& h) {
  std::array<uint8_t, kStreamHeaderSize> out{};
  uint8_t* p = out.data();
  p[0] = kStreamMagic0;
  p[1] = kStreamMagic1;
  put16(p + 2, h.sidx);
  put32(p + 4, h.len);
  put32(p + 8, h.frlen);
  put16(p + 12, h.fridx);
  put16(p + 14, h.frfmt);
  put16(p + 16, h.width);
  put16(p + 18, h.height);
  // The cast keeps the bit pattern of negative temperatures: -5 is stored as 0xFFFB, and
  // decode_header casts it back to -5.
  put16(p + 20, static_cast<uint16_t>(h.temp_sensor));
  put16(p + 22, static_cast<uint16_t>(h.temp_ib));
  put32(p + 24, h.reserved);
  put32(p + 28, h.data_csum);
  p[32] = h.flags;
  p[33] = h.csum_flags;
  // Must come last, since the sum covers the 34 bytes before it, flags included.
  put16(p + 34, fletcher255(std::span<const uint8_t>(p, 34)));
  return out;
}

std::optional<StreamHeader> decode_header(std::span<const uint8_t> bytes) {
  // The length check must precede any read. Bytes beyond the header are ignored, so a whole packet
  // may be passed.
  if (bytes.size() < kStreamHeaderSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (p[0] != kStreamMagic0 || p[1] != kStreamMagic1) return std::nullopt;
  if (get16(p + 34) != fletcher255(bytes.first(34))) return std::nullopt;
  StreamHeader h;
  h.sidx = get16(p + 2);
  h.len = get32(p + 4);
  h.frlen = get32(p + 8);
  h.fridx = get16(p + 12);
  h.frfmt = get16(p + 14);
  h.width = get16(p + 16);
  h.height = get16(p + 18);
  h.temp_sensor = static_cast<int16_t>(get16(p + 20));
  h.temp_ib = static_cast<int16_t>(get16(p + 22));
  h.reserved = get32(p + 24);
  h.data_csum = get32(p + 28);
  h.flags = p[32];
  h.csum_flags = p[33];
  // A matching checksum does not limit the fields, so their ranges are tested separately before a
  // caller can use the lengths.
  if (h.len > kMaxPacketPayload || h.frlen > kMaxFrameLength || h.frfmt > kMaxFrameFormat)
    return std::nullopt;
  return h;
}

// Offset 5 falls in sample 5 / 2 = 2 and, being odd, takes its high byte.
uint8_t expected_frame_byte(uint16_t frame_index, uint32_t offset) {
  const uint16_t s = frame_sample(frame_index, offset / 2);
  return static_cast<uint8_t>((offset & 1) ? (s >> 8) : s);
}

void fill_frame_bytes(uint16_t frame_index, uint32_t offset, std::span<uint8_t> out) {
  std::size_t i = 0;
  // An odd offset starts in the middle of a sample. Its high byte goes out first so that the loop
  // can write whole samples. For offset 3 and four bytes, that is the high byte of sample 1, both
  // bytes of sample 2, then the low byte of sample 3 after the loop.
  if (!out.empty() && (offset & 1)) {
    out[i++] = expected_frame_byte(frame_index, offset);
  }
  uint32_t sample = (offset + static_cast<uint32_t>(i)) / 2;
  for (; i + 1 < out.size(); i += 2, ++sample) {
    const uint16_t s = frame_sample(frame_index, sample);
    out[i] = static_cast<uint8_t>(s);
    out[i + 1] = static_cast<uint8_t>(s >> 8);
  }
  if (i < out.size()) out[i] = static_cast<uint8_t>(frame_sample(frame_index, sample));
}

std::optional<std::size_t> first_frame_mismatch(uint16_t frame_index,
                                                std::span<const uint8_t> frame) {
  std::array<uint8_t, 4096> chunk;
  // Works through a small buffer, so no second copy of the frame is needed. The byte-by-byte
  // search runs just in a chunk that memcmp found to differ.
  for (std::size_t at = 0; at < frame.size(); at += chunk.size()) {
    const std::size_t n = std::min(chunk.size(), frame.size() - at);
    fill_frame_bytes(frame_index, static_cast<uint32_t>(at), std::span(chunk.data(), n));
    if (std::memcmp(chunk.data(), frame.data() + at, n) != 0) {
      for (std::size_t k = 0; k < n; ++k)
        if (chunk[k] != frame[at + k]) return at + k;
    }
  }
  return std::nullopt;
}

}  // namespace vexil::vcam
