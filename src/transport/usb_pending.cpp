// USB operations whose implementation has not landed yet: each refuses.
#include "core/log.h"
#include "transport/usb_ll.h"

namespace vx::usb {

// Answers transport calls with fixed refusals: null for an open, zero for a count or status.
// Arguments are never read, so no state is kept and call order does not matter.
vexil_ll_t *dev_open(vexil_ll_t *) { return nullptr; }
vexil_ll_t *dev_open_by_fd(vexil_ll_t *) { return nullptr; }
void dev_close(vexil_ll_t *) {}
int dev_list(vexil_ll_t *, int) { return 0; }
uint8_t exe_cmd(vexil_ll_t *, uint8_t, uint8_t, uint16_t, void *, int, int) { return 0; }
uint8_t check_last_cmd(vexil_ll_t *, uint8_t, uint8_t) { return 0; }
void cap_abort(vexil_ll_t *) {}
// The callback and its context are dropped, so nothing is called back after this zero.
uint8_t cap_start(vexil_ll_t *, uint32_t, vexil_ll_cap_cb_t, void *) { return 0; }
uint8_t cap_stop(vexil_ll_t *) { return 0; }
uint8_t dev_reset(vexil_ll_t *, uint8_t) { return 0; }
uint8_t reg_write(vexil_ll_t *, uint8_t, uint32_t, void *, uint16_t) { return 0; }
// Leaves val_buf as the caller filled it; check the result before using the values.
uint8_t reg_read(vexil_ll_t *, uint8_t, uint32_t, void *, uint16_t) { return 0; }
uint8_t param_set(vexil_ll_t *, vexil_wire_param_t *, int) { return 0; }
uint8_t param_get(vexil_ll_t *, vexil_wire_param_t *, int) { return 0; }

}  // namespace vx::usb
