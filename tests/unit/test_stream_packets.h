// Builds camera stream bytes for parser tests, seeds and benchmarks, written
// independently of the parser from the wire format: 36-byte little-endian
// headers with a Fletcher-255 checksum, payloads with an optional word sum.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx::test {

struct PacketFields {
  uint16_t sidx = 0;
  uint32_t frlen = 0;
  uint16_t fridx = 0;
  uint16_t frfmt = 2;
  uint16_t width = 320;
  uint16_t height = 240;
  int16_t temp_sensor = 351;
  uint16_t temp_ib = 402;
  uint32_t reserved = 0xA5A5A5A5;
  bool frame_start = false;
  bool with_csum = false;
  bool corrupt_csum = false;  // announce a payload sum that does not match
};

inline void put_le(std::vector<uint8_t> &out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One packet: header, then `payload`.
inline std::vector<uint8_t> make_packet(const PacketFields &f, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out;
  out.reserve(36 + payload.size());
  out.push_back(0xFB);
  out.push_back(0x98);
  put_le(out, f.sidx, 2);
  put_le(out, payload.size(), 4);
  put_le(out, f.frlen, 4);
  put_le(out, f.fridx, 2);
  put_le(out, f.frfmt, 2);
  put_le(out, f.width, 2);
  put_le(out, f.height, 2);
  put_le(out, static_cast<uint16_t>(f.temp_sensor), 2);
  put_le(out, f.temp_ib, 2);
  put_le(out, f.reserved, 4);
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
    sum += static_cast<uint32_t>(payload[i]) | static_cast<uint32_t>(payload[i + 1]) << 8 |
           static_cast<uint32_t>(payload[i + 2]) << 16 | static_cast<uint32_t>(payload[i + 3]) << 24;
  }
  put_le(out, f.with_csum ? sum + (f.corrupt_csum ? 1u : 0u) : 0u, 4);
  out.push_back(f.frame_start ? 1 : 0);
  out.push_back(f.with_csum ? 1 : 0);
  unsigned s1 = 0, s2 = 0;
  for (int i = 0; i < 34; ++i) {
    s1 = (s1 + out[i]) % 255;
    s2 = (s2 + s1) % 255;
  }
  out.push_back(static_cast<uint8_t>(s1));
  out.push_back(static_cast<uint8_t>(s2));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Frame content that never contains 0xFB, so payloads hold no false magic.
inline std::vector<uint8_t> frame_bytes(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>((x >> 24) % 251);
  }
  return out;
}

struct FrameStream {
  std::vector<uint8_t> bytes;                // the whole stream
  std::vector<std::size_t> packet_offsets;   // where each packet starts in `bytes`
  std::vector<std::vector<uint8_t>> frames;  // frame contents, in order
  std::vector<uint16_t> fridx;               // each frame's index
};

struct StreamShape {
  uint32_t frames = 1;
  uint32_t frlen = 64;
  uint32_t packet_len = 64;  // payload bytes per packet (the last may be shorter)
  uint16_t first_fridx = 0;
  uint16_t first_sidx = 0;
  bool with_csum = true;
};

// The camera's packetisation: a frame longer than `packet_len` is carried
// by packets of `packet_len` (its last one shorter), each starting with the
// frame's index; otherwise each packet carries `packet_len / frlen` whole
// frames and the index of its first.
inline FrameStream make_frame_stream(const StreamShape &shape) {
  FrameStream s;
  for (uint32_t i = 0; i < shape.frames; ++i) {
    s.frames.push_back(frame_bytes(shape.frlen, shape.first_fridx + i));
    s.fridx.push_back(static_cast<uint16_t>(shape.first_fridx + i));
  }
  const uint32_t per_packet = shape.packet_len >= shape.frlen ? shape.packet_len / shape.frlen : 1;
  uint16_t sidx = shape.first_sidx;
  const auto emit = [&](uint16_t fridx, bool start, std::vector<uint8_t> payload) {
    PacketFields f;
    f.sidx = sidx++;
    f.frlen = shape.frlen;
    f.fridx = fridx;
    f.frame_start = start;
    f.with_csum = shape.with_csum;
    s.packet_offsets.push_back(s.bytes.size());
    const auto packet = make_packet(f, payload);
    s.bytes.insert(s.bytes.end(), packet.begin(), packet.end());
  };
  for (uint32_t i = 0; i < shape.frames; i += per_packet) {
    if (shape.packet_len >= shape.frlen) {
      std::vector<uint8_t> payload;
      for (uint32_t k = i; k < std::min(i + per_packet, shape.frames); ++k) {
        payload.insert(payload.end(), s.frames[k].begin(), s.frames[k].end());
      }
      emit(s.fridx[i], true, std::move(payload));
      continue;
    }
    for (uint32_t at = 0; at < shape.frlen; at += shape.packet_len) {
      const uint32_t n = std::min(shape.packet_len, shape.frlen - at);
      const auto begin = s.frames[i].begin() + at;
      emit(s.fridx[i], at == 0, std::vector<uint8_t>(begin, begin + n));
    }
  }
  return s;
}

}  // namespace vx::test
