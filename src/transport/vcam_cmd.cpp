// The command channel of the virtual transport: class requests on endpoint
// 0 of the camera model, each acknowledged through the status block, with
// the USB command channel's encodings, bounds and messages.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/log.h"
#include "transport/vcam_ll.h"

namespace vx::vcam_ll {
namespace {

using vexil::vcam::Clock;
using vexil::vcam::Outcome;

constexpr uint8_t kTypeOut = 0x22;  // class request, endpoint recipient, host to camera
constexpr uint8_t kTypeIn = 0xA2;
constexpr uint8_t kRequestStatus = 0xB0;
constexpr uint8_t kRequestControl = 0xC0;
constexpr uint8_t kRequestSensor = 0xC2;
constexpr int kStatusLength = 63;
constexpr int kCommandTimeoutMs = 1000;
// A command waits for its completion about this long, whatever its own
// time-out (the USB channel looks 100 times at 10 ms steps).
constexpr auto kCompletionWait = std::chrono::milliseconds(1000);
// A camera answering busy is asked again at once; one that stays busy longer
// than this (far beyond any real busy period) is given up.
constexpr auto kBusyLimit = std::chrono::seconds(30);
// 16 registers of 4 bytes make a data stage of 64 bytes.
constexpr int kRegistersPerRead = 16;
// 3 entries of 20 bytes make a data stage of 60 bytes.
constexpr int kParamsPerRead = 3;
constexpr int kWireParamSize = 20;
// Parameter arrays travel as raw memory, so a change in the struct's size would shift every entry
// after the first.
static_assert(sizeof(vexil_wire_param_t) == kWireParamSize);

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

// One command; logs "exe usb cmd failed" under `name` unless exactly `len`
// bytes moved.
bool exchange(Connection &c, bool dir_out, uint8_t req, uint16_t val, void *buf, int len, int timeout_ms,
              const char *name) {
  const int r = control_transfer(c, dir_out, req, val, static_cast<uint8_t *>(buf), len, timeout_ms);
  if (r == len) return true;
  VX_ERR("[%s] exe usb cmd failed: %s\n", name, libusb_error_name(r));
  return false;
}

bool send(Connection &c, uint8_t req, uint16_t val, void *buf, int len) {
  return exchange(c, true, req, val, buf, len, kCommandTimeoutMs, "vcam_ll_exe_cmd");
}

bool receive(Connection &c, uint8_t req, uint16_t val, void *buf, int len) {
  return exchange(c, false, req, val, buf, len, kCommandTimeoutMs, "vcam_ll_exe_cmd");
}

// Reads the status block until the camera stops answering busy. Byte 0 is the state (0xFF failed,
// 0xFE busy, other values done), bytes 1 and 2 echo the request and the low byte of its value, and
// error text starts at byte 3.
bool acknowledged(Connection &c, uint8_t req, uint8_t val) {
  const Clock::time_point busy_since = Clock::now();
  uint8_t status[kStatusLength];
  for (;;) {
    std::memset(status, 0, sizeof status);
    if (!receive(c, kRequestStatus, 0, status, kStatusLength)) return false;
    // Compared before the state is looked at, so that a block describing another command is not
    // taken as the answer to this one.
    if (status[1] != req || status[2] != val) {
      VX_WRN("[%s]  last cmd (t=%u,v=%u) is not as expect(t=%u,v=%u)\r\n", "vcam_ll_check_last_cmd",
             unsigned{status[1]}, unsigned{status[2]}, unsigned{req}, unsigned{val});
      return false;
    }
    if (status[0] == 0xFF) {
      // The text may fill the block without its terminator.
      VX_ERR("[%s] %.*s\n", "vcam_ll_check_last_cmd", kStatusLength - 3,
             reinterpret_cast<const char *>(status + 3));
      return false;
    }
    if (status[0] != 0xFE) return true;
    // The limit is checked only after a busy answer, so the status is read at least once. A camera
    // that does not answer at all ends the loop earlier, through the failed receive.
    const auto busy_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - busy_since);
    if (busy_for >= kBusyLimit) {
      VX_ERR("[%s] camera still busy after %lld ms, giving up\n", "vcam_ll_check_last_cmd",
             static_cast<long long>(busy_for.count()));
      return false;
    }
  }
}

// A command with its data, then its acknowledgement.
bool command(Connection &c, uint8_t req, uint16_t val, void *buf, int len) {
  // A failed send skips the status read, since there would be no command to acknowledge.
  return send(c, req, val, buf, len) && acknowledged(c, req, static_cast<uint8_t>(val));
}

// Arguments that no control transfer can carry, reported as the USB stack
// would refuse them.
uint8_t refuse_arguments() {
  VX_ERR("[%s] exe usb cmd failed: %s\n", "vcam_ll_exe_cmd", libusb_error_name(LIBUSB_ERROR_INVALID_PARAM));
  return 0;
}

Connection *open_or_log(vexil_ll_t *ll, const char *name) {
  Connection *c = connection_of(ll);
  if (c == nullptr) VX_ERR("[%s]  USB handler Is NULL!\r\n", name);
  return c;
}

}  // namespace

// Returns the number of bytes moved or a negative libusb error. Callers treat a short count as a
// failure too, through exchange().
int control_transfer(Connection &c, bool dir_out, uint8_t req, uint16_t val, uint8_t *buf, int len,
                     int timeout_ms) {
  // wLength is 16 bits: a longer data stage cannot be asked for.
  if (len < 0 || len > 0xFFFF || (len > 0 && buf == nullptr)) return LIBUSB_ERROR_INVALID_PARAM;
  // Multi-byte fields are low byte first and the index stays 0. Reading 16 registers (request
  // 0xC2, value 1, 64 bytes) gives A2 C2 01 00 00 00 40 00.
  const uint8_t setup[8] = {dir_out ? kTypeOut : kTypeIn, req, static_cast<uint8_t>(val),
                            static_cast<uint8_t>(val >> 8), 0, 0, static_cast<uint8_t>(len),
                            static_cast<uint8_t>(len >> 8)};
  // The camera works on this copy. The caller's buffer is written only at the end, for a read that
  // moved data, so a failed read leaves it as it was.
  std::vector<uint8_t> data(static_cast<std::size_t>(len));
  if (dir_out && len > 0) std::memcpy(data.data(), buf, static_cast<std::size_t>(len));

  // Starting from Gone lets a camera that has left the bus take the same path as one that leaves
  // during the request.
  vexil::vcam::TransferResult r{Outcome::Gone, 0};
  if (c.present()) r = c.camera->device->control(std::span<const uint8_t, 8>(setup), data);
  int status = LIBUSB_TRANSFER_COMPLETED;
  int result = 0;
  switch (r.outcome) {
    case Outcome::Ok:
      // Clamped to the buffer, because the copy back to the caller below relies on this length.
      result = static_cast<int>(std::min<std::size_t>(r.length, data.size()));
      break;
    case Outcome::Stall:
      status = LIBUSB_TRANSFER_STALL;
      result = LIBUSB_ERROR_PIPE;
      break;
    case Outcome::Gone:
      status = LIBUSB_TRANSFER_NO_DEVICE;
      result = LIBUSB_ERROR_NO_DEVICE;
      break;
    case Outcome::NoAnswer: {
      // Unanswered, the transfer ends at its own time-out, or is cancelled
      // when the wait for its completion runs out first.
      const auto own = std::chrono::milliseconds(timeout_ms);
      // A time-out of 500 ms sleeps 500 ms and logs as timed out; 0 or 5000 ms sleeps 1000 ms and
      // logs as cancelled. Either way the calling thread is blocked meanwhile and the caller gets
      // LIBUSB_ERROR_TIMEOUT.
      if (timeout_ms > 0 && own <= kCompletionWait) {
        std::this_thread::sleep_for(own);
        status = LIBUSB_TRANSFER_TIMED_OUT;
      } else {
        std::this_thread::sleep_for(kCompletionWait);
        VX_WRN("[%s] contrl trans timeout , cancel it\n", "vcam_ll_exe_cmd");
        status = LIBUSB_TRANSFER_CANCELLED;
      }
      result = LIBUSB_ERROR_TIMEOUT;
      break;
    }
  }
  VX_TRC("[%s] tx actual_len = %d, status  = %d\n", "_vcam_ll_on_cmd_finish", result > 0 ? result : 0, status);
  if (!dir_out && result > 0) std::memcpy(buf, data.data(), static_cast<std::size_t>(result));
  return result;
}

// Moves the data only. The camera's verdict on the command has to be fetched with check_last_cmd()
// before another command replaces it.
uint8_t exe_cmd(vexil_ll_t *ll, uint8_t dir_out, uint8_t req, uint16_t val, void *buf, int len, int timeout_ms) {
  Connection *c = open_or_log(ll, "vcam_ll_exe_cmd");
  if (c == nullptr) return 0;
  return exchange(*c, dir_out != 0, req, val, buf, len, timeout_ms, "vcam_ll_exe_cmd") ? 1 : 0;
}

uint8_t check_last_cmd(vexil_ll_t *ll, uint8_t req, uint8_t val) {
  Connection *c = open_or_log(ll, "vcam_ll_exe_cmd");
  return c != nullptr && acknowledged(*c, req, val) ? 1 : 0;
}

// Sends one block: target, 4-byte register base, 2-byte length of the values, then the values as
// they lie in memory. Two registers make 15 bytes with a length field of 8. At most 16382
// registers fit (7 + 65528 = 65535 bytes); control_transfer() refuses a larger block before it
// reaches the camera.
uint8_t reg_write(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt) {
  Connection *c = open_or_log(ll, "vcam_ll_exe_cmd");
  if (c == nullptr) return 0;
  const std::size_t values = 4u * reg_cnt;
  if (values > 0 && val_buf == nullptr) return refuse_arguments();
  std::vector<uint8_t> block;
  // Caught here because this function is called through a C table, which reports failure by
  // returning 0.
  try {
    block.resize(7 + values);
  } catch (const std::bad_alloc &) {
    VX_ERR("[%s] malloc failed\n", "vcam_ll_reg_write");
    return 0;
  }
  block[0] = target;
  put32(&block[1], reg_base);
  put16(&block[5], static_cast<uint16_t>(values));
  if (values > 0) std::memcpy(&block[7], val_buf, values);
  return command(*c, kRequestSensor, 0, block.data(), static_cast<int>(block.size())) ? 1 : 0;
}

// Each chunk takes two acknowledged phases: an outgoing request names the range, then an incoming
// one with the same value fetches it. 40 registers go as 16, 16 and 8, from bases b, b + 16 and b
// + 32. After a failure, val_buf keeps the chunks already read.
uint8_t reg_read(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt) {
  // Tested before the handle, so an empty read succeeds even on a closed one.
  if (reg_cnt == 0) return 1;
  Connection *c = open_or_log(ll, "vcam_ll_exe_cmd");
  if (c == nullptr) return 0;
  if (val_buf == nullptr) return refuse_arguments();
  auto *out = static_cast<uint8_t *>(val_buf);
  for (int left = reg_cnt; left > 0;) {
    const int chunk = std::min(left, kRegistersPerRead);
    uint8_t request[7];
    request[0] = target;
    put32(&request[1], reg_base);
    put16(&request[5], static_cast<uint16_t>(chunk * 4));
    if (!command(*c, kRequestSensor, 1, request, sizeof request)) {
      VX_ERR("[%s] write phase failed\n", "vcam_ll_reg_read");
      return 0;
    }
    if (!receive(*c, kRequestSensor, 1, out, chunk * 4) || !acknowledged(*c, kRequestSensor, 1)) {
      VX_ERR("[%s] read phase failed\n", "vcam_ll_reg_read");
      return 0;
    }
    reg_base += static_cast<uint32_t>(chunk);  // registers are numbered, not addressed by byte
    out += chunk * 4;
    left -= chunk;
  }
  return 1;
}

uint8_t param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  Connection *c = open_or_log(ll, "vcam_ll_exe_cmd");
  if (c == nullptr) return 0;
  // Widened first, since n * 20 can overflow an int. The whole array goes in one transfer, unlike
  // in param_get(), so 3276 entries (65520 bytes) are the most it takes.
  const long long bytes = static_cast<long long>(n) * kWireParamSize;
  if (bytes < 0 || bytes > 0xFFFF) return refuse_arguments();
  return command(*c, kRequestControl, 3, params, static_cast<int>(bytes)) ? 1 : 0;
}

uint8_t param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  if (n <= 0) return 1;
  Connection *c = open_or_log(ll, "vcam_ll_exe_cmd");
  if (c == nullptr) return 0;
  if (params == nullptr) return refuse_arguments();
  // All entries are cleared before the first exchange, so those in chunks never reached after a
  // failure show length 0 instead of old values.
  for (int i = 0; i < n; ++i) {
    params[i].len = 0;
    std::memset(params[i].val, 0, sizeof params[i].val);
  }
  for (int at = 0; at < n;) {
    // Seven entries go as 3, 3 and 1, that is 60, 60 and 20 bytes. Each chunk is sent out first
    // and then read back over the same entries.
    const int chunk = std::min(n - at, kParamsPerRead);
    if (!send(*c, kRequestControl, 4, params + at, chunk * kWireParamSize)) {
      VX_ERR("[%s] write phase failed\n", "vcam_ll_param_get");
      return 0;
    }
    if (!acknowledged(*c, kRequestControl, 4)) return 0;
    if (!receive(*c, kRequestControl, 4, params + at, chunk * kWireParamSize) ||
        !acknowledged(*c, kRequestControl, 4)) {
      VX_ERR("[%s] read phase failed\n", "vcam_ll_param_get");
      return 0;
    }
    at += chunk;
  }
  return 1;
}

uint8_t reset_command(vexil_ll_t *ll, uint8_t target) {
  VX_TRC("[%s] rest device (target=%d)\n", "vcam_ll_dev_reset", target);
  Connection *c = open_or_log(ll, "vcam_ll_exe_cmd");
  if (c == nullptr) return 0;
  uint8_t arg[4];
  // The one-byte target is widened to four bytes, low byte first: target 2 goes out as 02 00 00
  // 00.
  put32(arg, target);
  return command(*c, kRequestControl, 0, arg, sizeof arg) ? 1 : 0;
}

void send_interface_reset(vexil_ll_t *ll) {
  Connection *c = open_or_log(ll, "vcam_ll_exe_cmd");
  if (c == nullptr) return;
  uint8_t arg[4];
  put32(arg, 3);
  // The result is dropped; dev_reset() judges success by whether the handle can be opened again.
  send(*c, kRequestControl, 0, arg, sizeof arg);  // not acknowledged: the camera drops off the bus
}

}  // namespace vx::vcam_ll
