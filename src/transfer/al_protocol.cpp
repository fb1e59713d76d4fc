// The steps of the data protocol: one request 0xCC transfer (or a write
// phase and a read phase), each followed by the acknowledgement check.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/guard.h"
#include "core/log.h"
#include "transfer/al_protocol.h"

namespace {

using namespace vx::transfer;

constexpr int kQueryTimeoutMs = 1000;
constexpr int kAnnounceTimeoutMs = 10000;
constexpr int kAckTimeoutMs = 5000;
constexpr int kBlockTimeoutMs = 1000;
constexpr int kEraseTimeoutMs = 10000;
constexpr int kPayloadTimeoutMs = 1000;
constexpr std::size_t kPayloadRequestSize = 12;
constexpr uint32_t kMaxControlData = 0xFFFF;  // wLength of one control transfer
// A block's head and data share one control transfer, so the head's bytes come off the 0xFFFF
// limit.
constexpr uint32_t kMaxBlockLength = kMaxControlData - VEXIL_DATA_BLOCK_HEAD_SIZE;

// One step of the protocol: the transfer, then the check of the same request and value. If the
// transfer itself fails, the check is skipped.
bool exchange(vexil_ll_t *ll, bool host_to_camera, uint16_t val, void *buf, int len, int timeout_ms) {
  return vexil_ll_exe_cmd(ll, host_to_camera ? 1 : 0, kRequestData, val, buf, len, timeout_ms) &&
         vexil_ll_check_last_cmd(ll, kRequestData, val);
}

// `buf` is both question and answer: the write phase sends its `len` bytes and the read phase
// fills the same bytes with the reply. The caller must put the query in first and cannot count on
// it afterwards. Returns 1 or 0.
uint8_t get_data_info(vexil_ll_t *ll, uint16_t val, void *buf, int len) {
  static const char *const kName = "al_get_data_info";
  // The arguments are tested ahead of the exchange, so a bad one sends nothing but is logged as a
  // failed write phase.
  if (buf == nullptr || len <= 0 || !exchange(ll, true, val, buf, len, kQueryTimeoutMs)) {
    VX_ERR("[%s] write phase failed\n", kName);
    return 0;
  }
  if (!exchange(ll, false, val, buf, len, kQueryTimeoutMs)) {
    VX_ERR("[%s] read phase failed\n", kName);
    return 0;
  }
  return 1;
}

// Asks for `len` bytes with a 12-byte request, then reads exactly that many into `buf`. A length
// above 0xFFFF is refused, not split, because the answer must fit one control transfer.
uint8_t get_data_payload(vexil_ll_t *ll, void *buf, uint32_t len) {
  static const char *const kName = "al_get_data_payload";
  uint8_t request[kPayloadRequestSize] = {};
  // The wanted length sits in bytes 4 to 7, little-endian; the other request bytes stay zero.
  put32(&request[4], len);
  if (buf == nullptr || len == 0 || len > kMaxControlData ||
      !exchange(ll, true, VEXIL_DATA_CMD_PAYLOAD, request, sizeof request, kPayloadTimeoutMs)) {
    VX_ERR("[%s] write phase failed\n", kName);
    return 0;
  }
  if (!exchange(ll, false, VEXIL_DATA_CMD_PAYLOAD, buf, static_cast<int>(len), kPayloadTimeoutMs)) {
    VX_ERR("[%s] read phase failed\n", kName);
    return 0;
  }
  return 1;
}

// Returns 1 on success, 0 when the write phase failed and -1 when the read phase failed, so
// callers must compare with 1 and not test for nonzero. A `val` other than the two handled here
// also returns 1, with no transfer made and `dst` left untouched.
int read_action_info(vexil_ll_t *ll, uint16_t val, void *dst) {
  static const char *const kName = "al_data_read_action_info";
  std::size_t size = 0;
  if (val == VEXIL_DATA_CMD_ACK) size = VEXIL_DATA_ACK_SIZE;
  else if (val == VEXIL_DATA_CMD_STATUS) size = VEXIL_DATA_STATUS_SIZE;
  else return 1;

  // The request's content is not interpreted by the camera.
  uint8_t buf[VEXIL_DATA_ACK_SIZE] = {};
  if (!exchange(ll, true, val, buf, static_cast<int>(size), kAckTimeoutMs)) {
    VX_ERR("[%s] Write phase failed\n", kName);
    return 0;
  }
  if (!exchange(ll, false, val, buf, static_cast<int>(size), kAckTimeoutMs)) {
    VX_ERR("[%s] Read phase failed\n", kName);
    return -1;
  }
  // Copying only after both phases keeps `dst` unchanged on failure. It must have room for the
  // record that `val` selects; null discards the answer.
  if (dst != nullptr) std::memcpy(dst, buf, size);
  return 1;
}

// The data length comes from bytes 2 to 5 of the head, not from a parameter, so `block` must hold
// at least that many bytes. Head and data are joined because they have to leave as one transfer.
int send_block(vexil_ll_t *ll, const uint8_t *head, const uint8_t *block) {
  const uint32_t n = get32(&head[2]);
  // Checked before the allocation, so a bad length in the head can neither reserve a huge message
  // nor exceed what one transfer carries.
  if (n == 0 || n > kMaxBlockLength || block == nullptr) return -1;
  std::vector<uint8_t> message(VEXIL_DATA_BLOCK_HEAD_SIZE + n);
  std::copy_n(head, VEXIL_DATA_BLOCK_HEAD_SIZE, message.begin());
  std::copy_n(block, n, message.begin() + VEXIL_DATA_BLOCK_HEAD_SIZE);
  return exchange(ll, true, VEXIL_DATA_CMD_BLOCK, message.data(), static_cast<int>(message.size()),
                  kBlockTimeoutMs)
             ? 1
             : -1;
}

// `val` decides how many bytes of `record` are read and how long to wait; the caller's record must
// be at least that large. `block` matters only for the block command. Returns 1 or -1, unlike the
// 1 or 0 of the query steps.
int send_action_info(vexil_ll_t *ll, uint16_t val, const void *record, const uint8_t *block) {
  static const char *const kName = "al_data_send_action_info";
  if (record == nullptr) return -1;
  const auto *rec = static_cast<const uint8_t *>(record);
  // The exchange takes a writable buffer, so the caller's const record is copied instead of being
  // passed on.
  uint8_t copy[VEXIL_DATA_ERASE_SIZE] = {};
  int size = 0;
  int timeout_ms = 0;
  switch (val) {
    case VEXIL_DATA_CMD_IMAGE_INFO:
      size = VEXIL_DATA_IMAGE_INFO_SIZE;
      timeout_ms = kAnnounceTimeoutMs;
      VX_INF("[%s] type = %hu, version = %hu, size = %d\n", kName, static_cast<unsigned short>(rec[0]),
             static_cast<unsigned short>(get16(&rec[2])), static_cast<int>(get32(&rec[4])));
      break;
    case VEXIL_DATA_CMD_ACK:
      size = VEXIL_DATA_ACK_SIZE;
      timeout_ms = kAckTimeoutMs;
      break;
    case VEXIL_DATA_CMD_ERASE:
      size = VEXIL_DATA_ERASE_SIZE;
      timeout_ms = kEraseTimeoutMs;
      break;
    // A block's length varies, so it bypasses the fixed-size copy below and builds its own
    // message.
    case VEXIL_DATA_CMD_BLOCK: return send_block(ll, rec, block);
    default: return -1;
  }
  std::memcpy(copy, rec, static_cast<std::size_t>(size));
  return exchange(ll, true, val, copy, size, timeout_ms) ? 1 : -1;
}

}  // namespace

namespace vx::transfer {

// `answer` goes out holding just the type and comes back overwritten with the camera's record,
// which is then decoded. Nullopt means the exchange failed; a camera with nothing stored still
// gives a value, with size kNoData.
std::optional<DataInfo> query_data_info(vexil_ll_t *ll, uint8_t type, const char *name) {
  VX_DBG("[%s] Get info\n", name);
  InfoRecord answer = info_query(type);
  if (!get_data_info(ll, VEXIL_DATA_CMD_INFO, answer.data(), static_cast<int>(answer.size()))) return std::nullopt;
  const DataInfo info = decode_info(answer);
  VX_INF("[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", name, info.version,
         static_cast<unsigned short>(info.type), info.address, static_cast<int>(info.size));
  return info;
}

}  // namespace vx::transfer

extern "C" {

VEXIL_API uint8_t al_get_data_info(vexil_ll_t *ll, uint16_t val, void *buf, int len) {
  return VX_GUARDED(uint8_t{0}, { return get_data_info(ll, val, buf, len); });
}

VEXIL_API uint8_t al_get_data_payload(vexil_ll_t *ll, void *buf, uint32_t len) {
  return VX_GUARDED(uint8_t{0}, { return get_data_payload(ll, buf, len); });
}

VEXIL_API int al_data_read_action_info(vexil_ll_t *ll, uint16_t val, void *dst) {
  return VX_GUARDED(-1, { return read_action_info(ll, val, dst); });
}

VEXIL_API int al_data_send_action_info(vexil_ll_t *ll, uint16_t val, const void *record,
                                       const uint8_t *block) {
  return VX_GUARDED(-1, { return send_action_info(ll, val, record, block); });
}

}  // extern "C"
