// Download of an image file into the camera's flash (vexil_bin_data_write):
// image information, erase and start, then the blocks, each acknowledged
// with the index of the block the camera expects next.
#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <vector>

#include "core/guard.h"
#include "core/log.h"
#include "transfer/al_protocol.h"
#include "transfer/transfer_api.h"
#include "transfer/transfer_file.h"
#include "transfer/transfer_progress.h"
#include "platform/clock.h"

namespace {

using namespace vx::transfer;

// Log lines carry this name even when the call came in through vexil_ll_firmware_upgrade.
const char *const kName = "vexil_bin_data_write";

constexpr uint8_t kFirmwareInfoType = 0;
constexpr uint32_t kBlockSize = VEXIL_DATA_BLOCK_SIZE;
// A camera that keeps answering "still erasing" is given up on after this;
// erasing the largest image takes well below it.
constexpr auto kEraseWaitLimit = std::chrono::seconds(120);
constexpr unsigned kResetWaitMs = 20000;
constexpr unsigned kRebootWaitMs = 7000;

// Folds the two failure results, 0 and -1, into false. `ack` is changed only on success.
bool read_ack(vexil_ll_t *ll, Ack &ack) {
  AckRecord r{};
  if (al_data_read_action_info(ll, VEXIL_DATA_CMD_ACK, r.data()) != 1) return false;
  ack = decode_ack(r);
  return true;
}

// The image file, whole; empty on failure (after its log line).
bool load_image(const char *path, std::vector<uint8_t> &image) {
  File f = open_file(path, vx::platform::FileUse::read, kName);
  if (!f) {
    VX_INF("[%s] File open failed\n", kName);
    return false;
  }
  const int64_t size = file_size(f.get());
  VX_INF("[%s] File size:%d\n", kName, static_cast<int>(size));
  // The image size travels as 32 bits, and all ones means "no data".
  if (size <= 0 || size >= kNoData) {
    VX_ERR("[%s] data upgrade failed!\n", kName);
    return false;
  }
  try {
    image = read_up_to(f.get(), static_cast<uint64_t>(size));
  } catch (const std::bad_alloc &) {
    // An empty image makes the length comparison below treat lack of memory like a short read.
    image.clear();
  }
  VX_INF("[%s] File read ok,%d\n", kName, static_cast<int>(image.size()));
  if (image.size() < static_cast<uint64_t>(size)) {
    VX_INF("[%s] Firmware image file loading failed.\n", kName);
    return false;
  }
  VX_INF("[%s] Firmware image file loaded.\n", kName);
  return true;
}

// Tells the camera what is coming before anything is erased. Only an answer of accepted with next
// block 0 lets the download go on.
bool announce(vexil_ll_t *ll, uint8_t type, uint16_t version, uint32_t size) {
  VX_INF("[%s] send action info\n", kName);
  const ImageInfoRecord info = image_info(type, version, size);
  if (al_data_send_action_info(ll, VEXIL_DATA_CMD_IMAGE_INFO, info.data(), nullptr) != 1) return false;
  Ack ack;
  if (!read_ack(ll, ack)) return false;
  VX_INF("[%s] read ack: next=%d, status=%d\n", kName, static_cast<int>(ack.next), ack.status);
  if (ack.next != 0 || ack.status != VEXIL_DATA_ACK_ACCEPTED) {
    // Target: the version being written; Now: what the camera answered.
    VX_ERR("[%s] Wrong version(Target:%d,Now:%d)\n", kName, version, static_cast<int>(ack.next));
    return false;
  }
  VX_INF("[%s] INFO ack ok\n", kName);
  return true;
}

// One record starts the erase and fixes the total size and block size that send_blocks must keep
// to. The acknowledgement is then read repeatedly until the status is no longer "erasing"; success
// needs "ready" and block 0 as the next one.
bool erase(vexil_ll_t *ll, uint8_t type, uint32_t size) {
  VX_INF("[%s] Wait flash erase.....\n", kName);
  const EraseRecord record = erase_and_start(type, size, kBlockSize);
  if (al_data_send_action_info(ll, VEXIL_DATA_CMD_ERASE, record.data(), nullptr) != 1) return false;
  const auto give_up = std::chrono::steady_clock::now() + kEraseWaitLimit;
  Ack ack;
  do {
    // The time limit counts only while the answer is still "erasing", so a "ready" that arrives
    // after it is accepted. The steady clock keeps changes of the wall clock from shortening or
    // stretching the wait.
    if (!read_ack(ll, ack) ||
        (ack.status == VEXIL_DATA_ACK_ERASING && std::chrono::steady_clock::now() >= give_up)) {
      VX_ERR("[%s] DATA ACK failed\n", kName);
      return false;
    }
  } while (ack.status == VEXIL_DATA_ACK_ERASING);
  VX_INF("[%s] Download.....\n", kName);
  return ack.next == 0 && ack.status == VEXIL_DATA_ACK_READY;
}

// Sends one block at a time and waits for its acknowledgement before the next. After block i the
// camera must name i + 1; after block 0, for example, it must ask for 1.
bool send_blocks(vexil_ll_t *ll, const std::vector<uint8_t> &image) {
  const uint32_t size = static_cast<uint32_t>(image.size());
  // Rounds up without adding to `size`, which could overflow near the 32-bit limit. An image one
  // byte longer than two blocks gives three, the last holding one byte.
  const uint32_t blocks = size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
  std::array<uint8_t, kBlockSize> block{};
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t at = i * kBlockSize;
    const uint32_t n = std::min(kBlockSize, size - at);
    // A short last block leaves bytes of the previous one behind it in the buffer. They are not
    // sent, because the CRC and the length in the head both cover just `n` bytes.
    std::copy_n(image.begin() + at, n, block.begin());
    const BlockHead head = block_head(crc16_xmodem({block.data(), n}), n);
    if (al_data_send_action_info(ll, VEXIL_DATA_CMD_BLOCK, head.data(), block.data()) != 1) {
      VX_INF("[%s] Data transfer failed D.\n", kName);
      return false;
    }
    Ack ack;
    if (!read_ack(ll, ack)) {
      VX_INF("[%s] Data transfer failed C.\n", kName);
      return false;
    }
    // The camera still wants the block it was just sent. That ends the download; no block is sent
    // a second time.
    if (ack.next == i) {
      VX_INF("[%s] Data transfer failed A.indx%d, %d\n", kName, static_cast<int>(i), static_cast<int>(i));
      return false;
    }
    if (ack.next != i + 1) {
      VX_INF("[%s] Data transfer failed B.\n", kName);
      return false;
    }
    // Counts bytes acknowledged so far, so the last call reports `size` of `size`.
    report_progress(at + n, size);
  }
  VX_INF("[%s] Data transfer finished.\n", kName);
  return true;
}

void warn_do_not_power_off() {
  VX_WRN("[%s] ----------------------------------------------------------\n", kName);
  VX_WRN("[%s] !!! DO NOT RESET or POWER OFF the board until return !!!!\n", kName);
  VX_WRN("[%s] ----------------------------------------------------------\n", kName);
}

// Firmware (types 0 and 1) runs only after a restart of the camera; types 2
// and 3 are taken over by the camera on its own.
void wait_for_camera(vexil_ll_t *ll, uint8_t type) {
  // The waits are fixed times and the camera is not queried afterwards, so returning means only
  // that the time has passed. Other types return at once.
  if (type == 0 || type == 1) {
    vexil_ll_dev_reset(ll, 0);
    VX_WRN("[%s]  * Wait board to reset...\n", kName);
    warn_do_not_power_off();
    vx::platform::sleep_ms(kResetWaitMs);
  } else if (type == 2 || type == 3) {
    warn_do_not_power_off();
    vx::platform::sleep_ms(kRebootWaitMs);
  }
}

}  // namespace

namespace vx::transfer {

// The file is loaded before the camera is asked anything, so an unreadable image leaves the camera
// untouched. The version check comes next, ahead of the steps that change the flash.
int bin_data_write(vexil_ll_t *ll, uint8_t type, uint16_t version, const char *path) {
  VX_INF("[%s] name:%s, type:%hu, version:%hu\n", kName, path != nullptr ? path : "(null)",
         static_cast<unsigned short>(type), version);
  if (ll == nullptr) {
    VX_DBG("[%s] Wrong params\n", kName);
    return -1;
  }
  std::vector<uint8_t> image;
  if (!load_image(path, image)) return -1;

  const std::optional<DataInfo> now = query_data_info(ll, kFirmwareInfoType, kName);
  if (!now) return -1;
  // The version compared is that of type 0, whichever type is being written. It must be strictly
  // newer: with 5 in the camera, 5 is refused and 6 goes on.
  if (now->version >= version) {
    VX_ERR("[%s] Wrong version(Target:%d,Now:%d)\n", kName, version, now->version);
    return -1;
  }

  const uint32_t size = static_cast<uint32_t>(image.size());
  // The order matters, and || keeps it: each step runs only if the one before succeeded. The
  // camera is reset or waited for only after the last block was acknowledged.
  if (!announce(ll, type, version, size) || !erase(ll, type, size) || !send_blocks(ll, image)) {
    VX_ERR("[%s] data upgrade failed!\n", kName);
    return -1;
  }
  wait_for_camera(ll, type);
  return 1;
}

}  // namespace vx::transfer

extern "C" {

VEXIL_API int vexil_bin_data_write(vexil_ll_t *ll, uint8_t type, uint16_t version, uint32_t addr,
                                   const char *path) {
  (void)addr;  // the camera places each type itself
  return VX_GUARDED(-1, { return vx::transfer::bin_data_write(ll, type, version, path); });
}

// Takes the same path as vexil_bin_data_write, which ignores its address argument.
VEXIL_API int vexil_ll_firmware_upgrade(vexil_ll_t *ll, uint8_t type, uint16_t version, const char *path) {
  return VX_GUARDED(-1, { return vx::transfer::bin_data_write(ll, type, version, path); });
}

}  // extern "C"
