// The camera's side of the data and firmware protocol (request 0xCC): the
// information queries, a download (image information, erase and start,
// data blocks checked by CRC and length, each acknowledged with the next
// index expected) and payload reads of a stored image. Installed on every
// camera as its data-protocol handler.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vcam/data_protocol.h"
#include "vcam/flash_options.h"
#include "vcam/flash_store.h"

namespace vexil::vcam {

// Values of request 0xCC.
namespace flash_cmd {
inline constexpr uint16_t kInfo = 0;
inline constexpr uint16_t kImageInfo = 1;
inline constexpr uint16_t kAck = 4;
inline constexpr uint16_t kStatus = 5;
inline constexpr uint16_t kBlock = 6;
inline constexpr uint16_t kErase = 7;
inline constexpr uint16_t kPayload = 17;
}  // namespace flash_cmd

// Status byte of an acknowledgement.
namespace flash_ack {
inline constexpr uint8_t kIdle = 0;
inline constexpr uint8_t kReady = 1;     // erased, send the blocks
inline constexpr uint8_t kComplete = 2;  // the last block arrived, the image is stored
inline constexpr uint8_t kAccepted = 3;  // image information accepted
inline constexpr uint8_t kErasing = 4;   // still erasing, ask again
}  // namespace flash_ack

// CRC-16/XMODEM as the camera checks blocks with it.
uint16_t flash_crc16(std::span<const uint8_t> bytes);

class FlashProtocol final : public DataProtocol {
 public:
  FlashProtocol(const FlashOptions& options, uint16_t firmware_version);

  std::size_t handle(const SetupPacket& setup, std::span<uint8_t> data, CommandStatus& status,
                     CameraModel& camera) override;
  void on_camera_reset() override;

 private:
  enum class Phase : uint8_t { Idle, Announced, Erasing, Receiving, Complete };

  struct Download {
    Phase phase = Phase::Idle;
    uint8_t type = 0;
    uint16_t version = 0;
    uint32_t size = 0;
    uint32_t block_size = 0;
    uint32_t erase_left = 0;
    uint32_t next_block = 0;
    std::vector<uint8_t> received;
  };

  void query_info(std::span<const uint8_t> request, CommandStatus& status);
  void announce(std::span<const uint8_t> record, CommandStatus& status);
  void erase_and_start(std::span<const uint8_t> record, CommandStatus& status);
  void take_block(std::span<const uint8_t> block, CommandStatus& status, CameraModel& camera);
  void prepare_ack(CommandStatus& status, CameraModel& camera);
  void prepare_status();
  void prepare_payload(std::span<const uint8_t> request, CommandStatus& status);
  std::size_t answer(uint16_t value, std::span<uint8_t> data, CommandStatus& status);
  std::optional<FlashFault> take_fault(uint32_t block);

  const FlashOptions options_;
  FlashStore store_;
  Download download_;
  std::vector<FlashFault> faults_;  // armed, one-shot
  // The answer the next read phase returns, set by its write phase.
  std::optional<uint16_t> pending_value_;
  std::vector<uint8_t> pending_answer_;
  // Payload reads: the image the last information query named, and how far
  // the reads have got.
  std::optional<uint8_t> upload_type_;
  uint32_t upload_cursor_ = 0;
  // Set by a block that carries a fault for its acknowledgement.
  std::optional<uint32_t> lying_next_;
  bool withhold_next_ack_ = false;
};

}  // namespace vexil::vcam
