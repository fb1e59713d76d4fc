// The vexil_ll_* dispatch functions: narrow the arguments and call a slot of
// the handle's table, or of the default table before a handle has one.
#include "transport/ll.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "core/arg_check.h"
#include "core/guard.h"
#include "core/log.h"

namespace {

using vx::core::has_buffer;
using vx::core::in_range;

// Field widths of the command channel.
constexpr long long kU8 = 0xFF;
constexpr long long kU16 = 0xFFFF;
constexpr long long kRegBytes = 4;
constexpr long long kWireParamBytes = static_cast<long long>(sizeof(vexil_wire_param_t));
// A register write travels in one data stage of at most 65535 bytes: the
// 7-byte head (target, first register, byte count), then 4 bytes a register.
constexpr long long kRegHeadBytes = 7;
// (65535 - 7) / 4 = 16382 registers, which with the head fill the data stage exactly: 16382 * 4 +
// 7 = 65535.
constexpr long long kMaxRegWrite = (kU16 - kRegHeadBytes) / kRegBytes;
// All items of a parameter write travel in one transfer of at most 65535 bytes.
constexpr long long kMaxParamWrite = kU16 / kWireParamBytes;

// Never null: it starts at the USB table and set_default_ops replaces null with that table, so
// callers use the pointer without a check.
std::atomic<const vexil_ll_ops_t *> g_default_ops{&ll_op_usb};

// A handle without a table follows whatever default is current at the time of the call; one that
// has its own is unaffected by a later change of the default.
const vexil_ll_ops_t *ops_of(const vexil_ll_t *ll) {
  return ll->ops != nullptr ? ll->ops : vx::ll::default_ops();
}

// A register read or write after checking its target, count and buffer, and
// that its registers stay below 2^32; a count of 0 sends nothing.
uint8_t reg_call(const char *fn, bool write, vexil_ll_t *ll, int target, uint32_t reg_base, void *val_buf,
                 int reg_cnt) {
  if (ll == nullptr) return 0;
  // The checks run on the wide values, before the casts below could cut them: target 256 would
  // turn into 0. The last register is computed in 64 bits, so 0xFFFFFFFF with a count of 1 passes
  // and with 2 is refused instead of wrapping to 0. std::max makes a count of 0 test reg_base
  // itself; otherwise base 0 would give -1 and fail.
  if (!in_range(fn, "target", target, 0, kU8) ||
      !in_range(fn, "reg_cnt", reg_cnt, 0, write ? kMaxRegWrite : kU16) ||
      !in_range(fn, "last register", static_cast<long long>(reg_base) + std::max(reg_cnt, 1) - 1, 0, 0xFFFFFFFFll) ||
      !has_buffer(fn, "val_buf", val_buf, reg_cnt))
    return 0;
  // Comes after the checks, so an empty request with a bad target still fails.
  if (reg_cnt == 0) return 1;
  const auto op = write ? ops_of(ll)->reg_write : ops_of(ll)->reg_read;
  return op(ll, static_cast<uint8_t>(target), reg_base, val_buf, static_cast<uint16_t>(reg_cnt));
}

}  // namespace

namespace vx::ll {

// Pairs with the release store in set_default_ops: a thread that sees the new pointer also sees
// the table contents written before it was set.
const vexil_ll_ops_t *default_ops() { return g_default_ops.load(std::memory_order_acquire); }

// Only the pointer is kept, so the table must outlive its use as the default and by any call
// already running through it.
void set_default_ops(const vexil_ll_ops_t *ops) {
  g_default_ops.store(ops != nullptr ? ops : &ll_op_usb, std::memory_order_release);
}

}  // namespace vx::ll

extern "C" {

// There is no handle yet, so the default table is initialised. The table is looked up anew in each
// call: a default changed between init and uninit sends the two to different tables.
VEXIL_API uint8_t vexil_ll_init(void) {
  return VX_GUARDED(uint8_t{0}, {
    const uint8_t ok = vx::ll::default_ops()->init();
    if (!ok) VX_ERR("[%s] ll_init failed: ll[%d]\n", "vexil_ll_init", 0);
    return ok;
  });
}

VEXIL_API void vexil_ll_uninit(void) {
  VX_GUARDED_VOID({ vx::ll::default_ops()->uninit(); });
}

VEXIL_API void vexil_ll_set_debug(int level) {
  VX_GUARDED_VOID({ vx::ll::default_ops()->set_debug(level); });
}

// A num of zero or less returns 0 without calling the table.
VEXIL_API int vexil_ll_dev_list(vexil_ll_t *ll_list, int num) {
  return VX_GUARDED(0, { return num > 0 ? vx::ll::default_ops()->dev_list(ll_list, num) : 0; });
}

// A handle that has no table yet is opened through the default one; a null handle gives null back.
VEXIL_API vexil_ll_t *vexil_ll_dev_open(vexil_ll_t *ll) {
  return VX_GUARDED(static_cast<vexil_ll_t *>(nullptr), {
    return ll != nullptr ? ops_of(ll)->dev_open(ll) : nullptr;
  });
}

VEXIL_API vexil_ll_t *vexil_ll_dev_open_by_fd(vexil_ll_t *ll) {
  return VX_GUARDED(static_cast<vexil_ll_t *>(nullptr), {
    return ll != nullptr ? ops_of(ll)->dev_open_by_fd(ll) : nullptr;
  });
}

VEXIL_API void vexil_ll_dev_close(vexil_ll_t *ll) {
  VX_GUARDED_VOID({
    if (ll != nullptr) ops_of(ll)->dev_close(ll);
  });
}

// `len` counts the data bytes alone, without the setup packet, and 65535 is the most its 16-bit
// length field can announce. Any nonzero dir_out becomes 1 before it reaches the slot.
VEXIL_API uint8_t vexil_ll_exe_cmd(vexil_ll_t *ll, int dir_out, int req, int val, void *buf, int len,
                                   int timeout_ms) {
  return VX_GUARDED(uint8_t{0}, {
    static const char *const kName = "vexil_ll_exe_cmd";
    if (ll == nullptr) return uint8_t{0};
    if (!in_range(kName, "req", req, 0, kU8) || !in_range(kName, "val", val, 0, kU16) ||
        !in_range(kName, "len", len, 0, kU16) || !in_range(kName, "timeout_ms", timeout_ms, 0, INT_MAX) ||
        !has_buffer(kName, "buf", buf, len))
      return uint8_t{0};
    return ops_of(ll)->exe_cmd(ll, dir_out != 0 ? 1 : 0, static_cast<uint8_t>(req), static_cast<uint16_t>(val),
                               buf, len, timeout_ms);
  });
}

// `val` is limited to 8 bits although vexil_ll_exe_cmd takes 16, because the status block echoes
// the value in a single byte.
VEXIL_API uint8_t vexil_ll_check_last_cmd(vexil_ll_t *ll, int req, int val) {
  return VX_GUARDED(uint8_t{0}, {
    static const char *const kName = "vexil_ll_check_last_cmd";
    if (ll == nullptr) return uint8_t{0};
    if (!in_range(kName, "req", req, 0, kU8) || !in_range(kName, "val", val, 0, kU8)) return uint8_t{0};
    return ops_of(ll)->check_last_cmd(ll, static_cast<uint8_t>(req), static_cast<uint8_t>(val));
  });
}

// In the USB table this only raises the stop flag, which keeps finished transfers from being
// resubmitted. It neither cancels nor waits; vexil_ll_cap_stop is the call that cancels the ring
// and commands the camera.
VEXIL_API void vexil_ll_cap_abort(vexil_ll_t *ll) {
  VX_GUARDED_VOID({
    if (ll != nullptr) ops_of(ll)->cap_abort(ll);
  });
}

// `arg` already has its full 32-bit width, so there is nothing to narrow. `cb` may be null with
// the USB table, whose completion handler then skips the call.
VEXIL_API uint8_t vexil_ll_cap_start(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->cap_start(ll, arg, cb, ctx);
  });
}

// The USB slot waits for the cancelled transfers to come back, except on its event thread, where
// they could not arrive during the wait.
VEXIL_API uint8_t vexil_ll_cap_stop(vexil_ll_t *ll) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->cap_stop(ll);
  });
}

// Checked before narrowing, since 256 would otherwise reset target 0.
VEXIL_API uint8_t vexil_ll_dev_reset(vexil_ll_t *ll, int target) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    if (!in_range("vexil_ll_dev_reset", "target", target, 0, kU8)) return uint8_t{0};
    return ops_of(ll)->dev_reset(ll, static_cast<uint8_t>(target));
  });
}

VEXIL_API uint8_t vexil_ll_reg_write(vexil_ll_t *ll, int target, uint32_t reg_base, void *val_buf,
                                     int reg_cnt) {
  return VX_GUARDED(uint8_t{0}, { return reg_call("vexil_ll_reg_write", true, ll, target, reg_base, val_buf, reg_cnt); });
}

// The count may go up to 65535 here, against 16382 for a write, because the reply is fetched in
// chunks and need not fit one data stage.
VEXIL_API uint8_t vexil_ll_reg_read(vexil_ll_t *ll, int target, uint32_t reg_base, void *val_buf,
                                    int reg_cnt) {
  return VX_GUARDED(uint8_t{0}, { return reg_call("vexil_ll_reg_read", false, ll, target, reg_base, val_buf, reg_cnt); });
}

// At 20 bytes an item, n may reach 65535 / 20 = 3276; a larger set must be split by the caller.
VEXIL_API uint8_t vexil_ll_param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  return VX_GUARDED(uint8_t{0}, {
    static const char *const kName = "vexil_ll_param_set";
    if (ll == nullptr) return uint8_t{0};
    if (!in_range(kName, "n", n, 0, kMaxParamWrite) || !has_buffer(kName, "params", params, n)) return uint8_t{0};
    if (n == 0) return uint8_t{1};
    return ops_of(ll)->param_set(ll, params, n);
  });
}

// Reads go in chunks, so n has no upper limit beyond int, unlike in vexil_ll_param_set.
VEXIL_API uint8_t vexil_ll_param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  return VX_GUARDED(uint8_t{0}, {
    static const char *const kName = "vexil_ll_param_get";
    if (ll == nullptr) return uint8_t{0};
    if (!in_range(kName, "n", n, 0, INT_MAX) || !has_buffer(kName, "params", params, n)) return uint8_t{0};
    if (n == 0) return uint8_t{1};
    return ops_of(ll)->param_get(ll, params, n);
  });
}

}  // extern "C"
