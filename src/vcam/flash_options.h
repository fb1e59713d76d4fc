// What the camera's flash holds when it starts and how its side of the data
// protocol misbehaves on purpose: part of a camera's options, set from the
// camera setting (keys "flash", "erase", "flashfault") or by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::vcam {

// An image present in flash from the start; its bytes are generated
// (flash_fill_byte) so that tests can check an upload without a copy.
struct FlashImageSpec {
  uint8_t type = 0;
  uint16_t version = 0;
  uint32_t size = 0;
};

enum class FlashFaultKind : uint8_t {
  WrongIndex,  // the block is stored, its acknowledgement names a wrong next index
  BadCrc,      // the block fails the CRC check: not stored, the same index is asked again
  NoAck,       // the acknowledgement read after the block gets no answer
};

// Fires once, on block `block` of the next download that reaches it.
struct FlashFault {
  FlashFaultKind kind = FlashFaultKind::BadCrc;
  uint32_t block = 0;

  // "KIND[@BLOCK]" with KIND "index", "crc" or "noack"; BLOCK defaults to 0.
  // Throws std::invalid_argument naming the bad part.
  static FlashFault parse(std::string_view form);
};

inline constexpr uint32_t kFlashCapacityPerType = 16u << 20;  // largest image one type holds
inline constexpr uint32_t kDefaultFirmwareSize = 65536;
// Flash is held in memory: what one camera stores in all (preloaded or
// downloaded), and what the preloaded images of all cameras of one setting
// may come to.
inline constexpr uint64_t kFlashBytesPerCamera = 64u << 20;
inline constexpr uint64_t kFlashPreloadPerSetting = 256u << 20;

struct FlashOptions {
  // Images stored from the start. Type 0 (the firmware) is stored anyway,
  // with the camera's firmware version and kDefaultFirmwareSize bytes,
  // unless listed here.
  std::vector<FlashImageSpec> images;
  // "Still erasing" answers to the acknowledgement reads after erase and start.
  uint32_t erase_answers = 2;
  std::vector<FlashFault> faults;

  // Bytes the preloaded images take, the default firmware image included.
  uint64_t preload_bytes() const;

  // Throws std::invalid_argument when an image does not fit its type or the
  // images do not fit kFlashBytesPerCamera.
  void validate() const;
};

// Byte `offset` of the generated content of a preloaded image of `type`.
uint8_t flash_fill_byte(uint8_t type, uint32_t offset);

// Applies one flash key of a camera setting; false when `key` is not one.
// Throws std::invalid_argument with the reason for a bad value.
bool apply_flash_option(std::string_view key, std::string_view value, FlashOptions& options);

}  // namespace vexil::vcam
