// The USB transport: the functions behind the slots of ll_op_usb (over
// libusb) and ll_op_vcam (over the in-process virtual cameras). Only
// listing and opening need to be told the backend; an open handle's
// private state knows its own.
#pragma once

#include "transport/backend.h"
#include "vexil.h"

namespace vx::usb {

// Library log level -> libusb log level (0 none .. 4 debug).
int libusb_level_for(int library_level);
// The level set_debug remembered for the next context.
int remembered_libusb_level();

// The backend behind a table (the libusb one for tables it does not know),
// whose time source clocks everything the handles of that table do.
transport::Backend &backend_for(const vexil_ll_ops_t *ops);

uint8_t init();
void uninit();
void set_debug(int level);
vexil_ll_t *dev_open(transport::Backend &backend, vexil_ll_t *ll);
void dev_close(vexil_ll_t *ll);
int dev_list(transport::Backend &backend, vexil_ll_t *ll_list, int num);
uint8_t exe_cmd(vexil_ll_t *ll, uint8_t dir_out, uint8_t req, uint16_t val, void *buf, int len, int timeout_ms);
uint8_t check_last_cmd(vexil_ll_t *ll, uint8_t req, uint8_t val);
void cap_abort(vexil_ll_t *ll);
uint8_t cap_start(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx);
uint8_t cap_stop(vexil_ll_t *ll);
uint8_t dev_reset(vexil_ll_t *ll, uint8_t target);
uint8_t reg_write(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt);
uint8_t reg_read(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt);
uint8_t param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n);
uint8_t param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n);

}  // namespace vx::usb
