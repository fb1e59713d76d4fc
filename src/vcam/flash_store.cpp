/*
 * Keeps the images in a map keyed by type, filled at construction with generated bytes and later
 * changed by downloads. An image is replaced or removed as a whole.
 */
#include "vcam/flash_store.h"

namespace vexil::vcam {
namespace {

constexpr uint8_t kFirmwareType = 0;
constexpr uint32_t kFlashBase = 0x00100000;  // below: the boot loader

FlashImage generated(uint8_t type, uint16_t version, uint32_t size) {
  FlashImage image;
  image.version = version;
  image.data.resize(size);
  for (uint32_t i = 0; i < size; ++i) image.data[i] = flash_fill_byte(type, i);
  return image;
}

}  // namespace

FlashStore::FlashStore(const FlashOptions& options, uint16_t firmware_version) {
  images_[kFirmwareType] = generated(kFirmwareType, firmware_version, kDefaultFirmwareSize);
  // Runs after the default firmware is in place, so a listed type 0 replaces it, and a later entry
  // replaces an earlier one of the same type.
  for (const FlashImageSpec& s : options.images) images_[s.type] = generated(s.type, s.version, s.size);
}

// Points into the map: erasing the type leaves the pointer dangling, and storing to it changes the
// image behind it.
const FlashImage* FlashStore::find(uint8_t type) const {
  const auto it = images_.find(type);
  return it == images_.end() ? nullptr : &it->second;
}

void FlashStore::erase(uint8_t type) { images_.erase(type); }

void FlashStore::store(uint8_t type, uint16_t version, std::vector<uint8_t> data) {
  images_[type] = FlashImage{version, std::move(data)};
}

uint64_t FlashStore::bytes_besides(uint8_t except) const {
  uint64_t total = 0;
  for (const auto& [type, image] : images_)
    if (type != except) total += image.data.size();
  return total;
}

uint32_t FlashStore::address_of(uint8_t type) {
  // Type 1 starts at 0x01100000, and type 255 at 0xFF100000, which still fits 32 bits.
  return kFlashBase + static_cast<uint32_t>(type) * kFlashCapacityPerType;
}

}  // namespace vexil::vcam
