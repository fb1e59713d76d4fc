// A zip archive written by hand, as small as the camera's packages need:
// stored entries, symbolic links, and deflated runs of zeros (one fixed-code
// block of back references, so that a small archive unpacks to a large file).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vexil::vcam {

// CRC-32 (reflected polynomial 0xEDB88320) of `data`, continuing `crc`.
uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);
// The same for `count` zero bytes, without touching them.
uint32_t crc32_zeros(uint64_t count, uint32_t crc = 0);

class ZipWriter {
 public:
  void add(std::string_view name, std::span<const uint8_t> data);
  // An entry of the Unix kind "symbolic link" whose content is the target.
  void add_link(std::string_view name, std::string_view target);
  // `size` zero bytes, deflated; below 4 GiB.
  void add_zeros(std::string_view name, uint32_t size);
  std::size_t entries() const { return entries_; }
  // The archive: entries, central directory, end record.
  std::vector<uint8_t> finish() &&;

 private:
  void entry(std::string_view name, uint16_t method, uint32_t crc, std::span<const uint8_t> stored,
             uint32_t size, uint32_t unix_mode);

  std::vector<uint8_t> out_;
  std::vector<uint8_t> central_;
  std::size_t entries_ = 0;
};

}  // namespace vexil::vcam
