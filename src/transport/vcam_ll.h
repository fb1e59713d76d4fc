// The in-process virtual transport: the seventeen operations of ll_op_vcam,
// serving the attached virtual cameras with the USB table's semantics
// (commands on endpoint 0 acknowledged by the status block, a ring of 32
// bulk transfers on 0x81 completed on a per-device event thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "transport/cmd_channel.h"
#include "transport/ll_slots.h"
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

// The commands of an open connection, on the camera model's endpoint 0.
// Results and statuses use libusb's numbers, so that log lines read as the
// USB transport's.
class VcamChannel final : public wire::CommandChannel {
 public:
  explicit VcamChannel(Connection &c);

 protected:
  std::optional<int> transfer(bool out, uint8_t req, uint16_t val, uint8_t *data, int len,
                              int timeout_ms) override;

 private:
  Connection &c_;
};

VX_LL_DECLARE_SLOTS()

uint8_t reset_command(vexil_ll_t *ll, uint8_t target);  // the command form, targets other than 3
void send_interface_reset(vexil_ll_t *ll);              // target 3, answered by leaving the bus

}  // namespace vx::vcam_ll
