/*
 * Serves the 0xCC requests as pairs of transfers: a write phase runs a command and leaves any
 * answer in pending_answer_, and a read phase with the same value collects it once. A download
 * walks download_.phase from Announced through Erasing and Receiving to Complete, and the host
 * must poll acknowledgements to get out of Erasing. An upload starts with an information query,
 * which selects the type and rewinds the cursor that payload requests then advance. Armed faults
 * are spent as blocks arrive, and two of their kinds show only in the next acknowledgement.
 */
#include "vcam/flash.h"

#include <algorithm>
#include <string>

#include "vcam/camera_model.h"
#include "vcam/parameters.h"

namespace vexil::vcam {
namespace {

constexpr std::size_t kInfoSize = 16;
constexpr std::size_t kImageInfoSize = 12;
constexpr std::size_t kAckSize = 13;
constexpr std::size_t kStatusSize = 9;
constexpr std::size_t kEraseSize = 13;
constexpr std::size_t kPayloadRequestSize = 12;
constexpr std::size_t kBlockHeadSize = 6;  // CRC, length
constexpr uint32_t kNoData = 0xFFFFFFFF;
constexpr uint32_t kMaxBlockSize = 0xFFFF - kBlockHeadSize;  // one control transfer
constexpr uint32_t kMaxPayload = 0xFFFF;
constexpr uint8_t kFirmwareType = 0;

// Little-endian and without a bounds check: callers establish the length first, through sized() or
// the kBlockHeadSize test.
uint16_t get16(std::span<const uint8_t> d, std::size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

uint32_t get32(std::span<const uint8_t> d, std::size_t at) {
  return get16(d, at) | (static_cast<uint32_t>(get16(d, at + 2)) << 16);
}

void put16(std::span<uint8_t> d, std::size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v);
  d[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::span<uint8_t> d, std::size_t at, uint32_t v) {
  put16(d, at, static_cast<uint16_t>(v));
  put16(d, at + 2, static_cast<uint16_t>(v >> 16));
}

bool sized(std::span<const uint8_t> data, std::size_t size, const char* what,
           CommandStatus& status) {
  if (data.size() == size) return true;
  status.fail(std::string(what) + " must be " + std::to_string(size) + " bytes");
  return false;
}

// The firmware reports the version of the image it runs in word 1 of the
// version block.
void publish_firmware_version(CameraModel& camera, uint16_t version) {
  ParamValue block = camera.parameters().get(param::kVersion);
  block.bytes[2] = static_cast<uint8_t>(version);
  block.bytes[3] = static_cast<uint8_t>(version >> 8);
  // Written to the defaults as well as the current values, so that restoring the defaults does not
  // bring back the version of the replaced firmware.
  camera.parameters().set_persistent(param::kVersion, block);
}

}  // namespace

// Works from the high bit down, starting at 0 with no final inversion, so empty input gives 0. The
// single byte 0x01 gives 0x1021: seven plain shifts bring it to 0x8000, and the eighth applies the
// polynomial.
uint16_t flash_crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc = static_cast<uint16_t>(crc ^ (b << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// faults_ is a working copy that take_fault shrinks, while options_ stays as configured. A camera
// reset does not refill it, so a spent fault stays spent.
FlashProtocol::FlashProtocol(const FlashOptions& options, uint16_t firmware_version)
    : options_(options), store_(options, firmware_version), faults_(options.faults) {}

std::size_t FlashProtocol::handle(const SetupPacket& setup, std::span<uint8_t> data,
                                  CommandStatus& status, CameraModel& camera) {
  if (setup.device_to_host()) return answer(setup.value, data, status);

  // A new write phase ends whatever read was prepared before.
  pending_value_.reset();
  pending_answer_.clear();
  switch (setup.value) {
    case flash_cmd::kInfo: query_info(data, status); break;
    case flash_cmd::kImageInfo: announce(data, status); break;
    case flash_cmd::kAck: prepare_ack(status, camera); break;
    case flash_cmd::kStatus: prepare_status(); break;
    case flash_cmd::kBlock: take_block(data, status, camera); break;
    case flash_cmd::kErase: erase_and_start(data, status); break;
    case flash_cmd::kPayload: prepare_payload(data, status); break;
    default: status.fail("unknown data command " + std::to_string(setup.value)); break;
  }
  // Commands that prepare no answer (announce, erase, block) leave pending_value_ empty, so a read
  // phase with their value is refused.
  if (status.failed()) pending_value_.reset();
  else if (!pending_answer_.empty()) pending_value_ = setup.value;
  return data.size();
}

// Drops the protocol state but leaves store_ alone: stored images survive, and an image erased for
// an unfinished download stays gone.
void FlashProtocol::on_camera_reset() {
  download_ = {};
  pending_value_.reset();
  pending_answer_.clear();
  upload_type_.reset();
  upload_cursor_ = 0;
  lying_next_.reset();
  withhold_next_ack_ = false;
}

void FlashProtocol::query_info(std::span<const uint8_t> request, CommandStatus& status) {
  if (!sized(request, kInfoSize, "information query", status)) return;
  const uint8_t type = request[0];
  // A type that holds nothing is no error here: the answer carries version 0 and size kNoData. The
  // type is selected all the same, and a payload request for it fails later.
  const FlashImage* image = store_.find(type);
  pending_answer_.assign(kInfoSize, 0);
  pending_answer_[0] = type;
  put16(pending_answer_, 2, image ? image->version : 0);
  put32(pending_answer_, 4, image ? static_cast<uint32_t>(image->data.size()) : kNoData);
  put32(pending_answer_, 8, FlashStore::address_of(type));
  upload_type_ = type;
  upload_cursor_ = 0;
}

// Accepted in every phase, replacing whatever download was under way. A refused record returns
// before download_ is assigned, so the earlier download carries on.
void FlashProtocol::announce(std::span<const uint8_t> record, CommandStatus& status) {
  if (!sized(record, kImageInfoSize, "image information", status)) return;
  Download d;
  d.type = record[0];
  d.version = get16(record, 2);
  d.size = get32(record, 4);
  if (d.size == 0) return status.fail("image size 0");
  if (d.size > kFlashCapacityPerType) return status.fail("image larger than its flash region");
  // The announced type's own image is left out of the sum because the new one takes its place.
  // With 48 MiB in other types, an image of 16 MiB just fits.
  if (store_.bytes_besides(d.type) + d.size > kFlashBytesPerCamera) return status.fail("flash full");
  d.phase = Phase::Announced;
  download_ = std::move(d);
}

void FlashProtocol::erase_and_start(std::span<const uint8_t> record, CommandStatus& status) {
  if (!sized(record, kEraseSize, "erase and start", status)) return;
  if (download_.phase != Phase::Announced) return status.fail("no image announced");
  // The fields are packed without padding: type at 0, image size at 1, block size at 5. Bytes 9 to
  // 12 are not looked at.
  const uint32_t block_size = get32(record, 5);
  if (record[0] != download_.type || get32(record, 1) != download_.size)
    return status.fail("erase does not match the announced image");
  if (block_size == 0 || block_size > kMaxBlockSize) return status.fail("bad block size");
  // From here on the old image of this type is gone.
  store_.erase(download_.type);
  download_.block_size = block_size;
  download_.erase_left = options_.erase_answers;
  download_.received.reserve(download_.size);
  download_.phase = Phase::Erasing;
}

void FlashProtocol::take_block(std::span<const uint8_t> block, CommandStatus& status,
                               CameraModel& camera) {
  if (download_.phase == Phase::Erasing) return status.fail("flash still erasing");
  if (download_.phase != Phase::Receiving) return status.fail("no download in progress");
  if (block.size() < kBlockHeadSize) return status.fail("data block too short");
  const uint32_t n = get32(block, 2);
  const std::span<const uint8_t> payload = block.subspan(kBlockHeadSize);
  if (n == 0 || n != payload.size()) return status.fail("block length does not match its data");
  // Only the last block may be shorter than block_size, and then by the exact remainder: 1000
  // bytes in blocks of 400 must arrive as 400, 400 and 200. In the Receiving phase at least one
  // byte is still due, so expected is never 0.
  const uint32_t left = download_.size - static_cast<uint32_t>(download_.received.size());
  const uint32_t expected = std::min(download_.block_size, left);
  if (n != expected)
    return status.fail("block length " + std::to_string(n) + ", expected " + std::to_string(expected));

  const uint32_t index = download_.next_block;
  // Each arrival spends at most one fault, so two crc faults on the same block make it bounce
  // twice.
  const std::optional<FlashFault> fault = take_fault(index);
  const bool crc_ok = flash_crc16(payload) == get16(block, 0);
  // The status is not failed: the host learns of the rejection only from the acknowledgement,
  // which still names this index.
  if (!crc_ok || (fault && fault->kind == FlashFaultKind::BadCrc)) return;  // asked again

  download_.received.insert(download_.received.end(), payload.begin(), payload.end());
  ++download_.next_block;
  // The true next index is index + 1, so after block 3 the host is told 5 instead of 4, in one
  // acknowledgement only.
  if (fault && fault->kind == FlashFaultKind::WrongIndex) lying_next_ = index + 2;
  if (fault && fault->kind == FlashFaultKind::NoAck) withhold_next_ack_ = true;
  if (download_.received.size() == download_.size) {
    store_.store(download_.type, download_.version, std::move(download_.received));
    // The buffer was moved into the store. From here download_.size is the only record of how much
    // arrived, and prepare_status relies on it.
    download_.received = {};
    download_.phase = Phase::Complete;
    if (download_.type == kFirmwareType) publish_firmware_version(camera, download_.version);
  }
}

// Runs in the write phase, so erase countdown and one-time faults are used up here even if the
// host never reads the answer.
void FlashProtocol::prepare_ack(CommandStatus&, CameraModel& camera) {
  if (withhold_next_ack_) {
    // The read phase that would carry this acknowledgement goes unanswered.
    withhold_next_ack_ = false;
    Fault silence;
    silence.kind = FaultKind::Silence;
    silence.trigger.kind = TriggerKind::NextCommand;
    silence.count = kForever;
    camera.inject(Clock::now(), silence);
  }
  uint8_t code = flash_ack::kIdle;
  switch (download_.phase) {
    case Phase::Idle: break;
    case Phase::Announced: code = flash_ack::kAccepted; break;
    case Phase::Erasing:
      // With erase_answers at 2, the first two polls answer kErasing and the third kReady; at 0
      // the first poll is already ready.
      if (download_.erase_left > 0) {
        --download_.erase_left;
        code = flash_ack::kErasing;
      } else {
        // The only way into Receiving: a host that sends blocks without polling this far keeps
        // getting "flash still erasing".
        download_.phase = Phase::Receiving;
        code = flash_ack::kReady;
      }
      break;
    case Phase::Receiving: code = flash_ack::kReady; break;
    case Phase::Complete: code = flash_ack::kComplete; break;
  }
  pending_answer_.assign(kAckSize, 0);
  put32(pending_answer_, 0, lying_next_.value_or(download_.next_block));
  pending_answer_[4] = code;
  lying_next_.reset();
}

void FlashProtocol::prepare_status() {
  pending_answer_.assign(kStatusSize, 0);
  // The enumerator's number goes to the host, so reordering Phase changes the protocol.
  pending_answer_[0] = static_cast<uint8_t>(download_.phase);
  const bool stored = download_.phase == Phase::Complete;
  put32(pending_answer_, 1, stored ? download_.size : static_cast<uint32_t>(download_.received.size()));
  put32(pending_answer_, 5, download_.size);
}

void FlashProtocol::prepare_payload(std::span<const uint8_t> request, CommandStatus& status) {
  if (!sized(request, kPayloadRequestSize, "payload read", status)) return;
  const uint32_t wanted = get32(request, 4);
  const FlashImage* image = upload_type_ ? store_.find(*upload_type_) : nullptr;
  if (image == nullptr) return status.fail("no stored data selected");
  if (wanted == 0 || wanted > kMaxPayload) return status.fail("bad payload length");
  // Compared by subtraction, so that cursor plus length cannot wrap. The first test keeps the
  // subtraction from going below zero, which matters when a download has stored a smaller image
  // since the query.
  if (upload_cursor_ > image->data.size() || wanted > image->data.size() - upload_cursor_)
    return status.fail("read past the end of the data");
  const auto from = image->data.begin() + upload_cursor_;
  pending_answer_.assign(from, from + wanted);
  // Advances when the read is prepared, not when it is collected; going back takes a new
  // information query, which restarts at 0.
  upload_cursor_ += wanted;
}

std::size_t FlashProtocol::answer(uint16_t value, std::span<uint8_t> data, CommandStatus& status) {
  // Cleared first, so a refused read hands back zeros rather than old buffer contents.
  std::fill(data.begin(), data.end(), uint8_t{0});
  // An empty pending_value_ is unequal to every value, so this also catches a read with no write
  // phase before it.
  if (pending_value_ != value) {
    status.fail("no read request pending");
  } else if (data.size() != pending_answer_.size()) {
    status.fail("read length does not match request");
  } else {
    std::copy(pending_answer_.begin(), pending_answer_.end(), data.begin());
  }
  // Dropped on failure too: after a read of the wrong length the host must repeat the write phase.
  pending_value_.reset();
  pending_answer_.clear();
  return data.size();
}

std::optional<FlashFault> FlashProtocol::take_fault(uint32_t block) {
  const auto it = std::find_if(faults_.begin(), faults_.end(),
                               [&](const FlashFault& f) { return f.block == block; });
  if (it == faults_.end()) return std::nullopt;
  const FlashFault f = *it;
  faults_.erase(it);
  return f;
}

}  // namespace vexil::vcam
