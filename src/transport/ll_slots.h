// The seventeen functions behind the slots of a transport table, declared
// from one list in each transport's namespace, and the table filled from
// them in slot order.
#pragma once

#include "vexil.h"

#define VX_LL_DECLARE_SLOTS()                                                                           \
  uint8_t init();                                                                                       \
  void uninit();                                                                                        \
  void set_debug(int level);                                                                            \
  vexil_ll_t *dev_open(vexil_ll_t *ll);                                                                 \
  vexil_ll_t *dev_open_by_fd(vexil_ll_t *ll);                                                           \
  void dev_close(vexil_ll_t *ll);                                                                       \
  int dev_list(vexil_ll_t *ll_list, int num);                                                           \
  uint8_t exe_cmd(vexil_ll_t *ll, uint8_t dir_out, uint8_t req, uint16_t val, void *buf, int len,       \
                  int timeout_ms);                                                                      \
  uint8_t check_last_cmd(vexil_ll_t *ll, uint8_t req, uint8_t val);                                     \
  void cap_abort(vexil_ll_t *ll);                                                                       \
  uint8_t cap_start(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx);                     \
  uint8_t cap_stop(vexil_ll_t *ll);                                                                     \
  uint8_t dev_reset(vexil_ll_t *ll, uint8_t target);                                                    \
  uint8_t reg_write(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt); \
  uint8_t reg_read(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt);  \
  uint8_t param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n);                                 \
  uint8_t param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n);

#define VX_LL_SLOT_TABLE(ns)                                                                            \
  {                                                                                                     \
    ns::init, ns::uninit, ns::set_debug, ns::dev_open, ns::dev_open_by_fd, ns::dev_close, ns::dev_list, \
        ns::exe_cmd, ns::check_last_cmd, ns::cap_abort, ns::cap_start, ns::cap_stop, ns::dev_reset,     \
        ns::reg_write, ns::reg_read, ns::param_set, ns::param_get,                                      \
  }
