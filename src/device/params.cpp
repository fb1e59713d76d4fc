// Register and parameter access on an open device.
#include <climits>
#include <cstring>
#include <vector>

#include "core/arg_check.h"
#include "core/guard.h"
#include "core/log.h"
#include "device/device.h"

namespace {

using vx::device::DeviceCall;
using vx::device::DeviceState;

// Ids and value lengths must fit the wire item's 8-bit id and 18-byte value.
bool params_ok(const char *fn, const vexil_param_t *params, int n, bool check_len) {
  // The count is checked before the buffer and the loop use it, so neither sees a negative n.
  if (!vx::core::in_range(fn, "n", n, 0, INT_MAX) || !vx::core::has_buffer(fn, "params", params, n)) return false;
  for (int i = 0; i < n; ++i) {
    // to_wire narrows the id to 8 bits, where 0x100 would silently become id 0.
    if (!vx::core::in_range(fn, "param_id", params[i].param_id, 0, 0xFF)) return false;
    // A get skips this check, since the caller's length is replaced by the one in the reply.
    if (check_len && !vx::core::in_range(fn, "param_val_len", params[i].param_val_len, 0, VEXIL_PARAM_VAL_SIZE))
      return false;
  }
  return true;
}

// Call only after params_ok: a negative n would turn into an enormous vector size. The whole value
// field is copied, whatever the length says.
std::vector<vexil_wire_param_t> to_wire(const vexil_param_t *params, int n) {
  std::vector<vexil_wire_param_t> wire(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    wire[static_cast<std::size_t>(i)].id = static_cast<uint8_t>(params[i].param_id);
    wire[static_cast<std::size_t>(i)].len = params[i].param_val_len;
    std::memcpy(wire[static_cast<std::size_t>(i)].val, params[i].param_val, VEXIL_PARAM_VAL_SIZE);
  }
  return wire;
}

// Common path of register reads and writes; returns 0 when the device can't be entered, an
// argument is out of range or the transfer fails.
uint8_t reg_access(const char *name, bool write, vexil_dev_t *dev, int target, int reg_base, void *val_buf,
                   int reg_cnt) {
  VX_TRC("[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", name, target, reg_base, reg_cnt, val_buf);
  DeviceCall call(dev);
  if (!call) {
    VX_ERR("[%s]  Device handler Is NULL!\r\n", name);
    return 0;
  }
  // Register numbers and counts are checked again, against the wire, by the transport call.
  if (!vx::core::in_range(name, "target", target, 0, 0xFF) || !vx::core::in_range(name, "reg_base", reg_base, 0, INT_MAX) ||
      !vx::core::in_range(name, "reg_cnt", reg_cnt, 0, 0xFFFF))
    return 0;
  const uint32_t base = static_cast<uint32_t>(reg_base);
  // Held until after the journal entry, so the reconnect watcher can't replace the connection
  // between a write and its record. Being declared after `call`, it is released first, while the
  // state that owns the lock is still alive.
  vx::device::TransportUse use(*call.state());
  if (!write) return vexil_ll_reg_read(&call->ll, target, base, val_buf, reg_cnt);
  // A failed write stays out of the journal, so its values are not replayed later.
  const uint8_t ok = vexil_ll_reg_write(&call->ll, target, base, val_buf, reg_cnt);
  // Written values are given again to a camera that comes back after an unplug.
  if (ok) call->journal.note_registers(static_cast<uint8_t>(target), base, val_buf, reg_cnt);
  return ok;
}

constexpr const char *kGetName = "_vexil_param_batch_get";

}  // namespace

namespace vx::device {

// Takes no lock itself; vexil_param_batch_get enters the device call and the transport scope
// first. The caller's array is written only after the transfer has succeeded, so a failure leaves
// it as it was.
uint8_t param_batch_get(DeviceState &st, vexil_param_t *params, int n) {
  if (!params_ok(kGetName, params, n, false)) return 0;
  // An empty request succeeds without touching the transport.
  if (n == 0) {
    VX_DBG("[%s] get %d param\n", kGetName, n);
    return 1;
  }
  std::vector<vexil_wire_param_t> wire = to_wire(params, n);
  // to_wire copied whatever the caller's value fields held; clearing keeps those old bytes out of
  // the request.
  for (auto &w : wire) std::memset(w.val, 0, sizeof w.val);
  VX_DBG("[%s] get %d param\n", kGetName, n);
  if (!vexil_ll_param_get(&st.ll, wire.data(), n)) return 0;
  // Results are matched by position, not by id, so item i of the reply goes to params[i].
  for (int i = 0; i < n; ++i) {
    params[i].param_val_len = wire[static_cast<std::size_t>(i)].len;
    std::memcpy(params[i].param_val, wire[static_cast<std::size_t>(i)].val, VEXIL_PARAM_VAL_SIZE);
  }
  return 1;
}

}  // namespace vx::device

extern "C" {

// val_buf holds four bytes per register, which is how the journal reads it back after a successful
// write: 3 registers take 12 bytes.
VEXIL_API uint8_t vexil_reg_batch_write(vexil_dev_t *dev, int target, int reg_base, void *val_buf, int reg_cnt) {
  return VX_GUARDED(uint8_t{0}, {
    return reg_access("vexil_reg_batch_write", true, dev, target, reg_base, val_buf, reg_cnt);
  });
}

VEXIL_API uint8_t vexil_reg_batch_read(vexil_dev_t *dev, int target, int reg_base, void *val_buf, int reg_cnt) {
  return VX_GUARDED(uint8_t{0}, {
    return reg_access("vexil_reg_batch_read", false, dev, target, reg_base, val_buf, reg_cnt);
  });
}

// Arguments are validated and converted before the device is entered, so a bad list never counts
// as a call on it. The same wire items are sent and then journaled.
VEXIL_API uint8_t vexil_param_batch_set(vexil_dev_t *dev, vexil_param_t *params, int n) {
  static const char *const kName = "_vexil_param_batch_set";
  return VX_GUARDED(uint8_t{0}, {
    if (dev == nullptr) return uint8_t{0};  // the record is required; refuse rather than crash
    if (!params_ok(kName, params, n, true)) return uint8_t{0};
    std::vector<vexil_wire_param_t> wire = to_wire(params, n);
    for (int i = 0; i < n; ++i) {
      if (params[i].param_id == PARAM_FRAME_RATE) {
        uint32_t fps = 0;
        // For the log line only: takes the first four value bytes in host order, so 1E 00 00 00
        // reads as 30 on a little-endian machine.
        std::memcpy(&fps, params[i].param_val, sizeof fps);
        VX_DBG("[%s] Set FPS:%d\n", kName, static_cast<int>(fps));
      }
    }
    VX_DBG("[%s] set %d param\n", kName, n);
    DeviceCall call(dev);
    if (!call) {
      VX_ERR("[%s]  Device handler Is NULL!\r\n", kName);
      return uint8_t{0};
    }
    vx::device::TransportUse use(*call.state());
    const uint8_t ok = vexil_ll_param_set(&call->ll, wire.data(), n);
    if (ok) call->journal.note_params(wire.data(), n);
    return ok;
  });
}

// Here the device is entered before the list is checked, so a closed device is reported ahead of a
// bad argument.
VEXIL_API uint8_t vexil_param_batch_get(vexil_dev_t *dev, vexil_param_t *params, int n) {
  return VX_GUARDED(uint8_t{0}, {
    if (dev == nullptr) return uint8_t{0};
    DeviceCall call(dev);
    if (!call) {
      VX_ERR("[%s]  Device handler Is NULL!\r\n", kGetName);
      return uint8_t{0};
    }
    vx::device::TransportUse use(*call.state());
    return vx::device::param_batch_get(*call.state(), params, n);
  });
}

}  // extern "C"
