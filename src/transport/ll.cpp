// The vexil_ll_* dispatch functions: narrow the arguments and call a slot of
// the handle's table, or of the default table before a handle has one.
#include "transport/ll.h"

#include <atomic>

#include "core/guard.h"
#include "core/log.h"

namespace {

std::atomic<const vexil_ll_ops_t *> g_default_ops{&ll_op_usb};

const vexil_ll_ops_t *ops_of(const vexil_ll_t *ll) {
  return ll->ops != nullptr ? ll->ops : vx::ll::default_ops();
}

}  // namespace

namespace vx::ll {

const vexil_ll_ops_t *default_ops() { return g_default_ops.load(std::memory_order_acquire); }

void set_default_ops(const vexil_ll_ops_t *ops) {
  g_default_ops.store(ops != nullptr ? ops : &ll_op_usb, std::memory_order_release);
}

}  // namespace vx::ll

extern "C" {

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

VEXIL_API int vexil_ll_dev_list(vexil_ll_t *ll_list, int num) {
  return VX_GUARDED(0, { return num > 0 ? vx::ll::default_ops()->dev_list(ll_list, num) : 0; });
}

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

VEXIL_API uint8_t vexil_ll_exe_cmd(vexil_ll_t *ll, int dir_out, int req, int val, void *buf, int len,
                                   int timeout_ms) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->exe_cmd(ll, static_cast<uint8_t>(dir_out), static_cast<uint8_t>(req),
                               static_cast<uint16_t>(val), buf, len, timeout_ms);
  });
}

VEXIL_API uint8_t vexil_ll_check_last_cmd(vexil_ll_t *ll, int req, int val) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->check_last_cmd(ll, static_cast<uint8_t>(req), static_cast<uint8_t>(val));
  });
}

VEXIL_API void vexil_ll_cap_abort(vexil_ll_t *ll) {
  VX_GUARDED_VOID({
    if (ll != nullptr) ops_of(ll)->cap_abort(ll);
  });
}

VEXIL_API uint8_t vexil_ll_cap_start(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->cap_start(ll, arg, cb, ctx);
  });
}

VEXIL_API uint8_t vexil_ll_cap_stop(vexil_ll_t *ll) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->cap_stop(ll);
  });
}

VEXIL_API uint8_t vexil_ll_dev_reset(vexil_ll_t *ll, int target) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->dev_reset(ll, static_cast<uint8_t>(target));
  });
}

VEXIL_API uint8_t vexil_ll_reg_write(vexil_ll_t *ll, int target, uint32_t reg_base, void *val_buf,
                                     int reg_cnt) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->reg_write(ll, static_cast<uint8_t>(target), reg_base, val_buf,
                                 static_cast<uint16_t>(reg_cnt));
  });
}

VEXIL_API uint8_t vexil_ll_reg_read(vexil_ll_t *ll, int target, uint32_t reg_base, void *val_buf,
                                    int reg_cnt) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->reg_read(ll, static_cast<uint8_t>(target), reg_base, val_buf,
                                static_cast<uint16_t>(reg_cnt));
  });
}

VEXIL_API uint8_t vexil_ll_param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->param_set(ll, params, n);
  });
}

VEXIL_API uint8_t vexil_ll_param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n) {
  return VX_GUARDED(uint8_t{0}, {
    if (ll == nullptr) return uint8_t{0};
    return ops_of(ll)->param_get(ll, params, n);
  });
}

}  // extern "C"
