/*
 * Carries out camera commands as sequences of transfers, each a data stage that must move its
 * exact length, usually followed by a status read. Writes send their block and then wait for the
 * acknowledgement. Reads take two acknowledged phases per chunk: the request goes out, then the
 * answer comes in. The status block names the command it belongs to, so two sequences on one
 * camera must not interleave. The first failure ends an operation with false, and names_ supplies
 * the labels for the log.
 */
#include "transport/cmd_channel.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "core/log.h"

namespace vx::wire {
namespace {

// count × 20 bytes, or -1 when that cannot be one data stage.
int wire_length(int count) { return count > kMaxDataStage / kWireParamSize ? -1 : count * kWireParamSize; }

}  // namespace

// One data stage in either direction, without a status read. A short transfer counts as a failure
// just like a missing result.
bool CommandChannel::exchange(bool out, uint8_t req, uint16_t val, void *data, int len, int timeout_ms) {
  const std::optional<int> r = transfer(out, req, val, static_cast<uint8_t *>(data), len, timeout_ms);
  return r && moved_exactly(names_.exe, *r, len);
}

// Reads the status until it reports this command as done or failed, names another command, or
// stays busy for busy_limit. The loop adds no pause of its own between reads.
bool CommandChannel::acknowledged(uint8_t req, uint8_t val, std::chrono::milliseconds busy_limit) {
  // Timed from the first busy answer: an acknowledgement at once needs no clock.
  std::optional<std::chrono::steady_clock::time_point> busy_since;
  for (;;) {
    // Cleared on each round, so nothing of an earlier answer can be decoded again.
    uint8_t block[kStatusBlockSize] = {};
    const std::optional<int> r = transfer(false, kReqStatus, 0, block, kStatusBlockSize, kCommandTimeoutMs);
    if (!r || !moved_exactly(names_.status_exe, *r, kStatusBlockSize)) return false;
    switch (decode_status(block, req, val)) {
      case Ack::OtherCommand:
        VX_WRN("[%s]  last cmd (t=%u,v=%u) is not as expect(t=%u,v=%u)\r\n", names_.check, block[1], block[2], req,
               val);
        return false;
      case Ack::Failed: {
        StatusText text;
        status_text(block, text);
        VX_ERR("[%s] %s\n", names_.check, text);
        return false;
      }
      case Ack::Done: return true;
      case Ack::Busy: break;
    }
    // The first busy answer starts the clock, so a limit of 0 gives up right there. With a limit
    // of 1000 ms and busy answers at 0, 400 and 1000 ms, the third one ends the wait. The limit is
    // checked only between reads, so a slow status read can overrun it.
    if (!busy_since) busy_since = now();
    const auto busy_for = now() - *busy_since;
    if (busy_for >= busy_limit) {
      VX_ERR("[%s] camera still busy after %lld ms, giving up\n", names_.check,
             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(busy_for).count()));
      return false;
    }
  }
}

bool CommandChannel::command(uint8_t req, uint16_t val, void *data, int len) {
  // The status is matched on the low byte of val only: 0x0102 is sent whole but checked as 0x02.
  // When the data stage fails, no status is read.
  return exchange(true, req, val, data, len) && acknowledged(req, static_cast<uint8_t>(val));
}

bool CommandChannel::write_registers(uint8_t target, uint32_t first, const void *values, uint16_t count) {
  const int bytes = count * kRegBytes;
  const std::size_t size = static_cast<std::size_t>(kRegHeadSize + bytes);
  // The blocks of the sensor's 256 registers go out of the stack.
  std::array<uint8_t, kRegHeadSize + 256 * kRegBytes> small;
  std::vector<uint8_t> large;
  uint8_t *block = small.data();
  // Running out of memory is turned into false here, so the exception does not leave this method.
  if (size > small.size()) {
    try {
      large.resize(size);
    } catch (const std::bad_alloc &) {
      VX_ERR("[%s] malloc failed\n", names_.reg_write);
      return false;
    }
    block = large.data();
  }
  // Beyond 16383 registers the block no longer fits one data stage, and the
  // transfer refuses it; the byte count then never goes out truncated.
  put_reg_head(block, target, first, static_cast<uint16_t>(bytes));
  // With a count of 0, values may be null, which memcpy does not allow even for zero bytes. The
  // head is then sent alone.
  if (bytes > 0) std::memcpy(block + kRegHeadSize, values, static_cast<std::size_t>(bytes));
  return command(kReqSensor, kSenRegWrite, block, static_cast<int>(size));
}

// Splits the range into chunks of at most kRegsPerRead. After a failure, values already holds the
// chunks read before it. A count of 0 succeeds without a transfer.
bool CommandChannel::read_registers(uint8_t target, uint32_t first, void *values, uint16_t count) {
  auto *out = static_cast<uint8_t *>(values);
  for (int left = count; left > 0;) {
    const int chunk = std::min(left, kRegsPerRead);
    const int bytes = chunk * kRegBytes;
    uint8_t request[kRegHeadSize];
    put_reg_head(request, target, first, static_cast<uint16_t>(bytes));
    if (!command(kReqSensor, kSenRegRead, request, sizeof request)) {
      VX_ERR("[%s] write phase failed\n", names_.reg_read);
      return false;
    }
    // The data stage has its own acknowledgement; the one inside command covered only the request.
    if (!exchange(false, kReqSensor, kSenRegRead, out, bytes) || !acknowledged(kReqSensor, kSenRegRead)) {
      VX_ERR("[%s] read phase failed\n", names_.reg_read);
      return false;
    }
    first += static_cast<uint32_t>(chunk);  // registers are numbered, not addressed by byte
    out += bytes;
    left -= chunk;
  }
  return true;
}

// Goes out as a single data stage, never in chunks. wire_length yields -1 for a count that is too
// large, so the multiplication cannot overflow.
bool CommandChannel::write_params(vexil_wire_param_t *params, int n) {
  return command(kReqControl, kCtlParamWrite, params, wire_length(n));
}

// The array is both request and answer: each chunk is sent as it stands and overwritten in place
// by what the camera returns.
bool CommandChannel::read_params(vexil_wire_param_t *params, int n) {
  // All entries are cleared before the first transfer, so old values are not sent along, and
  // chunks not reached after a failure read as empty.
  for (int i = 0; i < n; ++i) {
    params[i].len = 0;
    std::memset(params[i].val, 0, sizeof params[i].val);
  }
  for (int at = 0; at < n;) {
    const int chunk = std::min(n - at, kParamsPerRead);
    const int bytes = chunk * kWireParamSize;
    // Sent apart from its acknowledgement, unlike in read_registers, so this message appears only
    // when the data stage itself fails.
    if (!exchange(true, kReqControl, kCtlParamRead, params + at, bytes)) {
      VX_ERR("[%s] write phase failed\n", names_.param_get);
      return false;
    }
    if (!acknowledged(kReqControl, kCtlParamRead)) return false;
    if (!exchange(false, kReqControl, kCtlParamRead, params + at, bytes) || !acknowledged(kReqControl, kCtlParamRead)) {
      VX_ERR("[%s] read phase failed\n", names_.param_get);
      return false;
    }
    at += chunk;
  }
  return true;
}

// Without acknowledge, true means only that the request went out in full, not that the camera
// carried it out.
bool CommandChannel::reset(uint8_t target, bool acknowledge) {
  uint8_t arg[4];
  put32(arg, target);
  if (!acknowledge) return exchange(true, kReqControl, kCtlReset, arg, sizeof arg);
  return command(kReqControl, kCtlReset, arg, sizeof arg);
}

bool CommandChannel::start_capture(uint32_t arg) {
  uint8_t start_arg[4];
  put32(start_arg, arg);
  return command(kReqSensor, kSenCaptureStart, start_arg, sizeof start_arg);
}

bool CommandChannel::stop_capture() {
  // A local copy, because the data pointer serves both directions and cannot point to a constant.
  uint8_t stop_byte = kCaptureStopByte;
  return command(kReqSensor, kSenCaptureStop, &stop_byte, 1);
}

}  // namespace vx::wire
