// Register and parameter access on an open device.
#include <cstring>
#include <new>
#include <vector>

#include "device/device.h"
#include "core/log.h"

namespace {

using vx::core::DeviceState;

bool to_wire(const vexil_param_t *params, int n, std::vector<vexil_wire_param_t> &wire) {
  try {
    wire.assign(static_cast<std::size_t>(n), vexil_wire_param_t{});
  } catch (...) {
    return false;
  }
  for (int i = 0; i < n; ++i) {
    wire[static_cast<std::size_t>(i)].id = static_cast<uint8_t>(params[i].param_id);
    wire[static_cast<std::size_t>(i)].len = params[i].param_val_len;
    std::memcpy(wire[static_cast<std::size_t>(i)].val, params[i].param_val, VEXIL_PARAM_VAL_SIZE);
  }
  return true;
}

uint8_t reg_access(const char *name, bool write, vexil_dev_t *dev, int target, int reg_base, void *val_buf,
                   int reg_cnt) {
  VX_TRC("[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", name, target, reg_base, reg_cnt, val_buf);
  DeviceState *st = vx::core::open_state_of(dev);
  if (st == nullptr) {
    VX_ERR("[%s]  Device handler Is NULL!\r\n", name);
    return 0;
  }
  vx::core::ApiBusy busy(dev);
  const uint32_t base = static_cast<uint32_t>(reg_base);
  return write ? vexil_ll_reg_write(&st->ll, target, base, val_buf, reg_cnt)
               : vexil_ll_reg_read(&st->ll, target, base, val_buf, reg_cnt);
}

}  // namespace

namespace vx::core {

uint8_t param_batch_get(vexil_dev_t *dev, vexil_param_t *params, int n) {
  static const char *const kName = "_vexil_param_batch_get";
  vx::core::ApiBusy busy(dev);
  DeviceState *st = open_state_of(dev);
  if (st == nullptr) {
    VX_ERR("[%s]  Device handler Is NULL!\r\n", kName);
    return 0;
  }
  if (n <= 0) {
    VX_DBG("[%s] get %d param\n", kName, n);
    return 1;
  }
  if (params == nullptr) return 0;
  std::vector<vexil_wire_param_t> wire;
  if (!to_wire(params, n, wire)) return 0;
  for (auto &w : wire) std::memset(w.val, 0, sizeof w.val);
  VX_DBG("[%s] get %d param\n", kName, n);
  if (!vexil_ll_param_get(&st->ll, wire.data(), n)) return 0;
  for (int i = 0; i < n; ++i) {
    params[i].param_val_len = wire[static_cast<std::size_t>(i)].len;
    std::memcpy(params[i].param_val, wire[static_cast<std::size_t>(i)].val, VEXIL_PARAM_VAL_SIZE);
  }
  return 1;
}

}  // namespace vx::core

extern "C" {

VEXIL_API uint8_t vexil_reg_batch_write(vexil_dev_t *dev, int target, int reg_base, void *val_buf, int reg_cnt) {
  try {
    return reg_access("vexil_reg_batch_write", true, dev, target, reg_base, val_buf, reg_cnt);
  } catch (...) {
    return 0;
  }
}

VEXIL_API uint8_t vexil_reg_batch_read(vexil_dev_t *dev, int target, int reg_base, void *val_buf, int reg_cnt) {
  try {
    return reg_access("vexil_reg_batch_read", false, dev, target, reg_base, val_buf, reg_cnt);
  } catch (...) {
    return 0;
  }
}

VEXIL_API uint8_t vexil_param_batch_set(vexil_dev_t *dev, vexil_param_t *params, int n) {
  static const char *const kName = "_vexil_param_batch_set";
  if (dev == nullptr) return 0;  // the record is required; refuse rather than crash
  try {
    vx::core::ApiBusy busy(dev);
    if (n < 0 || (n > 0 && params == nullptr)) return 0;
    std::vector<vexil_wire_param_t> wire;
    if (!to_wire(params, n, wire)) return 0;
    for (int i = 0; i < n; ++i) {
      if (params[i].param_id == PARAM_FRAME_RATE) {
        uint32_t fps = 0;
        std::memcpy(&fps, params[i].param_val, sizeof fps);
        VX_DBG("[%s] Set FPS:%d\n", kName, static_cast<int>(fps));
      }
    }
    VX_DBG("[%s] set %d param\n", kName, n);
    DeviceState *st = vx::core::open_state_of(dev);
    if (st == nullptr) {
      VX_ERR("[%s]  Device handler Is NULL!\r\n", kName);
      return 0;
    }
    return vexil_ll_param_set(&st->ll, wire.data(), n);
  } catch (...) {
    return 0;
  }
}

VEXIL_API uint8_t vexil_param_batch_get(vexil_dev_t *dev, vexil_param_t *params, int n) {
  if (dev == nullptr) return 0;
  try {
    return vx::core::param_batch_get(dev, params, n);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
