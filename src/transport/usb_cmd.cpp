// The command channel: one control transfer per command, the status block
// that acknowledges it, and the register, parameter and reset commands
// built on the two.
#include "transport/usb_cmd.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "core/log.h"
#include "transport/usb_ll.h"
#include "transport/usb_priv.h"

namespace vx::usb {
namespace {

constexpr uint8_t kReqTypeOut = 0x22;  // class request, endpoint recipient, host to camera
constexpr uint8_t kReqTypeIn = 0xA2;   // the same, camera to host
constexpr int kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;
constexpr int kMaxDataStage = 0xFFFF;  // wLength is 16 bits

// The waiting thread looks for the completion for about one second,
// whatever the transfer's own time-out; a cancelled transfer then gets as
// long again to come back before it is abandoned.
constexpr std::chrono::milliseconds kCompletionWait{1000};
constexpr std::chrono::milliseconds kCancelGrace{1000};

constexpr uint8_t kStatusFailed = 0xFF;
constexpr uint8_t kStatusBusy = 0xFE;
constexpr std::size_t kErrorTextOffset = 3;

constexpr int kRegHeadSize = 7;  // target, first register, byte count
constexpr int kRegBytes = 4;
constexpr uint16_t kRegsPerRead = 16;
constexpr int kParamsPerRead = 3;
constexpr int kWireParamSize = sizeof(vexil_wire_param_t);

const char *const kExeName = "usb_ll_exe_cmd";
const char *const kCheckName = "usb_ll_check_last_cmd";

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

// The target, first register and byte count that open register writes and
// read requests.
void put_reg_head(uint8_t *p, uint8_t target, uint32_t first, uint16_t bytes) {
  p[0] = target;
  put32(p + 1, first);
  put16(p + 5, bytes);
}

// One control transfer in flight: its buffer (setup packet, then the data
// stage) and the completion the waiting thread sleeps on. Owned by the
// waiting thread; once abandoned, owned by its own completion routine.
struct Exchange {
  std::vector<uint8_t> buffer;
  TransferPtr xfer;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;       // guarded by mutex
  bool abandoned = false;  // guarded by mutex
};

void LIBUSB_CALL on_cmd_finish(libusb_transfer *t) {
  auto *ex = static_cast<Exchange *>(t->user_data);
  VX_TRC("[%s] tx actual_len = %d, status  = %d\n", "_usb_ll_on_cmd_finish", t->actual_length,
         static_cast<int>(t->status));
  std::unique_lock lock(ex->mutex);
  if (ex->abandoned) {
    lock.unlock();
    // Nobody waits any more; freeing the transfer inside its callback is allowed.
    const std::unique_ptr<Exchange> owned(ex);
    return;
  }
  ex->done = true;
  ex->finished.notify_one();
}

int result_of(const libusb_transfer &t) {
  switch (t.status) {
    case LIBUSB_TRANSFER_COMPLETED: return t.actual_length;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_IO;
  }
  VX_WRN("[%s] unrecognised status code %d", kExeName, static_cast<int>(t.status));
  return -99;
}

// Runs one control transfer. Returns the data bytes moved or a libusb
// error number, or nothing when the transfer could not even be started
// (the reason is logged).
std::optional<int> run_control(vexil_ll_t *ll, bool out, uint8_t req, uint16_t val, uint8_t *data, int len,
                               int timeout_ms) {
  UsbPriv *p = open_priv_or_log(ll, kExeName);
  if (p == nullptr) return std::nullopt;
  if (len < 0 || len > kMaxDataStage || (len > 0 && data == nullptr)) {
    VX_ERR("[%s] exe usb cmd failed: %s\n", kExeName, libusb_error_name(LIBUSB_ERROR_INVALID_PARAM));
    return std::nullopt;
  }
  std::unique_ptr<Exchange> ex;
  try {
    ex = std::make_unique<Exchange>();
    ex->buffer.assign(static_cast<std::size_t>(kSetupSize + len), 0);
  } catch (const std::bad_alloc &) {
    VX_ERR("[%s] no memory\n", kExeName);
    return std::nullopt;
  }
  ex->xfer.reset(libusb_alloc_transfer(0));
  if (!ex->xfer) {
    VX_ERR("[%s] no memory\n", kExeName);
    return std::nullopt;
  }
  uint8_t *buf = ex->buffer.data();
  libusb_fill_control_setup(buf, out ? kReqTypeOut : kReqTypeIn, req, val, 0, static_cast<uint16_t>(len));
  if (out && len > 0) std::memcpy(buf + kSetupSize, data, static_cast<std::size_t>(len));
  libusb_fill_control_transfer(ex->xfer.get(), p->devh, buf, on_cmd_finish, ex.get(),
                               static_cast<unsigned>(timeout_ms));
  if (libusb_submit_transfer(ex->xfer.get()) < 0) {
    VX_ERR("[%s] libusb_submit_transfer failed\n", kExeName);
    return std::nullopt;
  }

  std::unique_lock lock(ex->mutex);
  const auto done = [&ex] { return ex->done; };
  const bool timed_out = !ex->finished.wait_for(lock, kCompletionWait, done);
  if (timed_out) {
    lock.unlock();
    VX_WRN("[%s] contrl trans timeout , cancel it\n", kExeName);
    libusb_cancel_transfer(ex->xfer.get());
    lock.lock();
    if (!ex->finished.wait_for(lock, kCancelGrace, done)) {
      // libusb still holds the transfer: it must not be released under it.
      ex->abandoned = true;
      lock.unlock();
      (void)ex.release();  // now owned by on_cmd_finish
      VX_ERR("[%s] control transfer timeout !\n", kExeName);
      return LIBUSB_ERROR_TIMEOUT;
    }
  }
  lock.unlock();
  const libusb_transfer &t = *ex->xfer;
  if (!out && len > 0) {
    const int got = std::clamp(t.actual_length, 0, len);
    std::memcpy(data, libusb_control_transfer_get_data(ex->xfer.get()), static_cast<std::size_t>(got));
  }
  // Whatever the cancelled transfer reports, the command ran out of time.
  return timed_out ? LIBUSB_ERROR_TIMEOUT : result_of(t);
}

// run_control for a caller that needs exactly `len` bytes moved.
bool moved_exactly(const char *name, std::optional<int> result, int len) {
  if (!result) return false;
  if (*result == len) return true;
  VX_ERR("[%s] exe usb cmd failed: %s\n", name, libusb_error_name(*result));
  return false;
}

bool exe(vexil_ll_t *ll, bool out, uint8_t req, uint16_t val, void *data, int len) {
  return moved_exactly(kExeName,
                       run_control(ll, out, req, val, static_cast<uint8_t *>(data), len, kCommandTimeoutMs), len);
}

// Refuses a missing value buffer instead of reading or writing through it.
bool buffer_missing(const char *name, const void *buf, int count) {
  if (buf != nullptr || count <= 0) return false;
  VX_ERR("[%s] exe usb cmd failed: %s\n", name, libusb_error_name(LIBUSB_ERROR_INVALID_PARAM));
  return true;
}

// count × 20 bytes, or -1 (refused by run_control) when that cannot be one data stage.
int wire_length(int count) { return count > kMaxDataStage / kWireParamSize ? -1 : count * kWireParamSize; }

}  // namespace

uint8_t acknowledged(vexil_ll_t *ll, uint8_t req, uint8_t val, std::chrono::milliseconds busy_limit) {
  const auto busy_since = std::chrono::steady_clock::now();
  for (;;) {
    uint8_t block[kStatusBlockSize] = {};
    const std::optional<int> r =
        run_control(ll, false, kReqStatus, 0, block, kStatusBlockSize, kCommandTimeoutMs);
    if (!moved_exactly(kCheckName, r, kStatusBlockSize)) return 0;
    if (block[1] != req || block[2] != val) {
      VX_WRN("[%s]  last cmd (t=%u,v=%u) is not as expect(t=%u,v=%u)\r\n", kCheckName, block[1], block[2], req,
             val);
      return 0;
    }
    if (block[0] == kStatusFailed) {
      char text[kStatusBlockSize - kErrorTextOffset + 1] = {};
      std::memcpy(text, block + kErrorTextOffset, sizeof text - 1);
      VX_ERR("[%s] %s\n", kCheckName, text);
      return 0;
    }
    if (block[0] != kStatusBusy) return 1;
    const auto busy_for = std::chrono::steady_clock::now() - busy_since;
    if (busy_for >= busy_limit) {
      VX_ERR("[%s] camera still busy after %lld ms, giving up\n", kCheckName,
             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(busy_for).count()));
      return 0;
    }
  }
}

uint8_t command(vexil_ll_t *ll, uint8_t req, uint16_t val, void *data, int len) {
  return exe(ll, true, req, val, data, len) && acknowledged(ll, req, static_cast<uint8_t>(val), kBusyLimit);
}

uint8_t reset_command(vexil_ll_t *ll, uint8_t target, bool acknowledge) {
  uint8_t arg[4];
  put32(arg, target);
  if (!acknowledge) return exe(ll, true, kReqControl, kCtlReset, arg, sizeof arg);
  return command(ll, kReqControl, kCtlReset, arg, sizeof arg);
}

uint8_t exe_cmd(vexil_ll_t *ll, uint8_t dir_out, uint8_t req, uint16_t val, void *buf, int len, int timeout_ms) {
  try {
    return moved_exactly(kExeName, run_control(ll, dir_out != 0, req, val, static_cast<uint8_t *>(buf), len, timeout_ms),
                         len);
  } catch (...) {
    return 0;
  }
}

uint8_t check_last_cmd(vexil_ll_t *ll, uint8_t req, uint8_t val) {
  try {
    return acknowledged(ll, req, val, kBusyLimit);
  } catch (...) {
    return 0;
  }
}

uint8_t reg_write(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt) {
  static const char *const kName = "usb_ll_reg_write";
  try {
    if (buffer_missing(kName, val_buf, reg_cnt)) return 0;
    const int bytes = reg_cnt * kRegBytes;
    std::vector<uint8_t> block;
    try {
      block.resize(static_cast<std::size_t>(kRegHeadSize + bytes));
    } catch (const std::bad_alloc &) {
      VX_ERR("[%s] malloc failed\n", kName);
      return 0;
    }
    // Beyond 16383 registers the block no longer fits one data stage, and
    // run_control refuses it; the byte count then never goes out truncated.
    put_reg_head(block.data(), target, reg_base, static_cast<uint16_t>(bytes));
    if (bytes > 0) std::memcpy(block.data() + kRegHeadSize, val_buf, static_cast<std::size_t>(bytes));
    return command(ll, kReqSensor, kSenRegWrite, block.data(), static_cast<int>(block.size()));
  } catch (...) {
    return 0;
  }
}

uint8_t reg_read(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt) {
  static const char *const kName = "usb_ll_reg_read";
  try {
    if (reg_cnt == 0) return 1;
    if (buffer_missing(kName, val_buf, reg_cnt)) return 0;
    auto *out = static_cast<uint8_t *>(val_buf);
    uint32_t first = reg_base;
    for (uint16_t left = reg_cnt; left > 0;) {
      const uint16_t chunk = std::min(left, kRegsPerRead);
      const int bytes = chunk * kRegBytes;
      uint8_t request[kRegHeadSize];
      put_reg_head(request, target, first, static_cast<uint16_t>(bytes));
      if (!command(ll, kReqSensor, kSenRegRead, request, sizeof request)) {
        VX_ERR("[%s] write phase failed\n", kName);
        return 0;
      }
      if (!exe(ll, false, kReqSensor, kSenRegRead, out, bytes) ||
          !acknowledged(ll, kReqSensor, kSenRegRead, kBusyLimit)) {
        VX_ERR("[%s] read phase failed\n", kName);
        return 0;
      }
      first += chunk;
      out += bytes;
      left = static_cast<uint16_t>(left - chunk);
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

uint8_t param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  try {
    if (n < 0 || buffer_missing("usb_ll_param_set", params, n)) return 0;
    return command(ll, kReqControl, kCtlParamWrite, params, wire_length(n));
  } catch (...) {
    return 0;
  }
}

uint8_t param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  static const char *const kName = "usb_ll_param_get";
  try {
    if (n <= 0) return 1;
    if (buffer_missing(kName, params, n)) return 0;
    for (int i = 0; i < n; ++i) {
      params[i].len = 0;
      std::memset(params[i].val, 0, sizeof params[i].val);
    }
    for (int at = 0; at < n;) {
      const int chunk = std::min(n - at, kParamsPerRead);
      const int bytes = chunk * kWireParamSize;
      if (!exe(ll, true, kReqControl, kCtlParamRead, params + at, bytes)) {
        VX_ERR("[%s] write phase failed\n", kName);
        return 0;
      }
      if (!acknowledged(ll, kReqControl, kCtlParamRead, kBusyLimit)) return 0;
      if (!exe(ll, false, kReqControl, kCtlParamRead, params + at, bytes) ||
          !acknowledged(ll, kReqControl, kCtlParamRead, kBusyLimit)) {
        VX_ERR("[%s] read phase failed\n", kName);
        return 0;
      }
      at += chunk;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace vx::usb
