// Capture on a virtual camera: the ring of bulk transfers started and
// stopped around the camera's capture commands, as on USB.
#include <libusb.h>

#include "core/log.h"
#include "transport/vcam_ll.h"

namespace vx::vcam_ll {

uint8_t cap_start(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx) {
  Connection *c = connection_of(ll);
  if (c == nullptr) {
    VX_ERR("[%s]  USB handler Is NULL!\r\n", "vcam_ll_cap_start");
    return 0;
  }
  CaptureRing &ring = c->ring;
  ring.set_stop(false);
  if (c->present())
    c->camera->device->clear_halt(vexil::vcam::kBulkInEndpoint);
  else
    VX_ERR("[%s]  Clear halt failed on EP: %0x!\r\n", "vcam_ll_cap_start", vexil::vcam::kBulkInEndpoint);
  ring.set_callback(cb, ctx);
  for (int i = 0; i < CaptureRing::kTransfers; ++i) {
    if (ring.submit(i, 2000 * (i + 1)) == LIBUSB_SUCCESS)
      VX_TRC("[%s] trans[%d] issue: txlen=%d\n", "vcam_ll_cap_start", i, CaptureRing::kTransferSize);
    else
      VX_ERR("[%s] trans[%d] issue failed\n", "vcam_ll_cap_start", i);
  }
  VX_TRC("[%s] Enter\n", "vcam_ll_cap_start");
  if (VcamChannel(*c).start_capture(arg)) return 1;
  VX_WRN("[%s] vexil_ll_cap_start failed\n", "vcam_ll_cap_start");
  // The stop flag goes up with the cancellations, so that none of them is
  // resubmitted: a failed start leaves nothing in flight.
  ring.cancel_all("vcam_ll_cap_start", true);
  ring.wait_idle(CaptureRing::kDrainWait);
  return 0;
}

uint8_t cap_stop(vexil_ll_t *ll) {
  Connection *c = connection_of(ll);
  if (c == nullptr) {
    VX_ERR("[%s]  USB handler Is NULL!\r\n", "vcam_ll_cap_stop");
    return 0;
  }
  // Cancel, then command the camera while the cancellations come back;
  // waiting for them afterwards keeps their -3 from reaching a capture
  // started next, and lets that start resubmit every slot.
  c->ring.cancel_all("vcam_ll_cap_stop", true);
  const bool ok = VcamChannel(*c).stop_capture();
  c->ring.wait_idle(CaptureRing::kDrainWait);
  return ok ? 1 : 0;
}

void cap_abort(vexil_ll_t *ll) {
  if (Connection *c = connection_of(ll)) c->ring.set_stop(true);
}

}  // namespace vx::vcam_ll
