// Records of the data protocol (request 0xCC) and the CRC its blocks carry,
// for the transfer runs built on the al_* steps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/byte_order.h"
#include "vexil.h"

namespace vx::transfer {

inline constexpr uint8_t kRequestData = 0xCC;
inline constexpr uint32_t kNoData = 0xFFFFFFFF;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t crc16_xmodem(std::span<const uint8_t> bytes);

using vx::le::get16;
using vx::le::get32;
using vx::le::put16;
using vx::le::put32;

struct DataInfo {
  uint8_t type = 0;
  uint16_t version = 0;
  uint32_t size = 0;  // kNoData: nothing stored
  uint32_t address = 0;
};

struct Ack {
  uint32_t next = 0;  // index of the block the camera expects next
  uint8_t status = 0;
};

using InfoRecord = std::array<uint8_t, VEXIL_DATA_INFO_SIZE>;
using ImageInfoRecord = std::array<uint8_t, VEXIL_DATA_IMAGE_INFO_SIZE>;
using AckRecord = std::array<uint8_t, VEXIL_DATA_ACK_SIZE>;
using EraseRecord = std::array<uint8_t, VEXIL_DATA_ERASE_SIZE>;
using BlockHead = std::array<uint8_t, VEXIL_DATA_BLOCK_HEAD_SIZE>;

inline InfoRecord info_query(uint8_t type) {
  InfoRecord r{};
  r[0] = type;
  return r;
}

inline DataInfo decode_info(const InfoRecord &r) {
  return DataInfo{r[0], get16(&r[2]), get32(&r[4]), get32(&r[8])};
}

inline ImageInfoRecord image_info(uint8_t type, uint16_t version, uint32_t size) {
  ImageInfoRecord r{};
  r[0] = type;
  put16(&r[2], version);
  put32(&r[4], size);
  return r;
}

inline EraseRecord erase_and_start(uint8_t type, uint32_t size, uint32_t block_size) {
  EraseRecord r{};
  r[0] = type;
  put32(&r[1], size);
  put32(&r[5], block_size);
  return r;
}

inline BlockHead block_head(uint16_t crc, uint32_t length) {
  BlockHead h{};
  put16(&h[0], crc);
  put32(&h[2], length);
  return h;
}

inline Ack decode_ack(const AckRecord &r) { return Ack{get32(&r[0]), r[4]}; }

// The information query for `type`, logged under `name` as both transfer
// runs report it. Nullopt when the query failed.
std::optional<DataInfo> query_data_info(vexil_ll_t *ll, uint8_t type, const char *name);

}  // namespace vx::transfer
