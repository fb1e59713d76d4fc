// Little-endian fields, as the camera's wire, its stream headers and the
// library's binary files carry them: the library's one set of helpers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vx::le {

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// One load on a little-endian host: the payload checksum runs on it.
inline uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace vx::le
