// The camera's flash: at most one stored image per data type, with its
// version and its place in flash. Survives the camera's restarts.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vcam/flash_options.h"

namespace vexil::vcam {

struct FlashImage {
  uint16_t version = 0;
  std::vector<uint8_t> data;
};

class FlashStore {
 public:
  FlashStore(const FlashOptions& options, uint16_t firmware_version);

  const FlashImage* find(uint8_t type) const;  // null while the type holds nothing
  void erase(uint8_t type);
  void store(uint8_t type, uint16_t version, std::vector<uint8_t> data);
  // Bytes held by all types but `except`.
  uint64_t bytes_besides(uint8_t except) const;

  // Where the region of `type` starts; each type owns kFlashCapacityPerType bytes.
  static uint32_t address_of(uint8_t type);

 private:
  std::map<uint8_t, FlashImage> images_;
};

}  // namespace vexil::vcam
