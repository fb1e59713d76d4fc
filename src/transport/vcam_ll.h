// The in-process virtual transport: the seventeen operations of ll_op_vcam,
// serving the attached virtual cameras with the USB table's semantics
// (commands on endpoint 0 acknowledged by the status block, a ring of 32
// bulk transfers on 0x81 completed on a per-device event thread).
#pragma once

#include <cstdint>
#include <memory>

#include "transport/vcam_bus.h"
#include "transport/vcam_ring.h"
#include "vexil.h"

namespace vx::vcam_ll {

// The private state of an open handle (vexil_ll_t::priv).
struct Connection {
  std::shared_ptr<AttachedCamera> camera;  // null while not connected
  uint32_t generation = 0;                 // the enumeration that was opened
  CaptureRing ring;                        // created with the state, as USB's 32 transfers are

  // The camera as this handle opened it is still on the bus.
  bool present() const {
    return camera && camera->attached.load() && camera->device->attached() &&
           camera->device->generation() == generation;
  }
};

// The handle's connection when it is open, else null.
Connection *connection_of(vexil_ll_t *ll);

// Results and statuses use libusb's numbers, so that log lines read as the
// USB transport's.
int control_transfer(Connection &c, bool dir_out, uint8_t req, uint16_t val, uint8_t *buf, int len,
                     int timeout_ms);

uint8_t init();
void uninit();
void set_debug(int level);
vexil_ll_t *dev_open(vexil_ll_t *ll);
vexil_ll_t *dev_open_by_fd(vexil_ll_t *ll);
void dev_close(vexil_ll_t *ll);
int dev_list(vexil_ll_t *ll_list, int num);
uint8_t exe_cmd(vexil_ll_t *ll, uint8_t dir_out, uint8_t req, uint16_t val, void *buf, int len,
                int timeout_ms);
uint8_t check_last_cmd(vexil_ll_t *ll, uint8_t req, uint8_t val);
void cap_abort(vexil_ll_t *ll);
uint8_t cap_start(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx);
uint8_t cap_stop(vexil_ll_t *ll);
uint8_t dev_reset(vexil_ll_t *ll, uint8_t target);
uint8_t reset_command(vexil_ll_t *ll, uint8_t target);  // the command form, targets other than 3
void send_interface_reset(vexil_ll_t *ll);              // target 3, answered by leaving the bus
uint8_t reg_write(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt);
uint8_t reg_read(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf, uint16_t reg_cnt);
uint8_t param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n);
uint8_t param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n);

}  // namespace vx::vcam_ll
