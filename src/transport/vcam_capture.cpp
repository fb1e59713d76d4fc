// Capture on a virtual camera: the ring of bulk transfers started and
// stopped around the camera's capture commands, as on USB.
#include <libusb.h>

#include "core/log.h"
#include "transport/vcam_ll.h"

namespace vx::vcam_ll {
namespace {

constexpr uint8_t kRequestSensor = 0xC2;
constexpr uint16_t kValueStart = 4;
constexpr uint16_t kValueStop = 5;
constexpr int kCommandTimeoutMs = 1000;

// Cancelling only marks a transfer. The event thread settles it and runs its callback later, so
// callbacks can still arrive after this returns.
void cancel_all(CaptureRing &ring, const char *name) {
  for (int i = 0; i < CaptureRing::kTransfers; ++i) {
    VX_TRC("[%s] trans[%d] cancel: status=%d\n", name, i, ring.status(i));
    ring.cancel(i);
  }
}

bool sensor_command(vexil_ll_t *ll, uint16_t value, uint8_t *data, int len) {
  return exe_cmd(ll, 1, kRequestSensor, value, data, len, kCommandTimeoutMs) &&
         check_last_cmd(ll, kRequestSensor, static_cast<uint8_t>(value));
}

}  // namespace

uint8_t cap_start(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx) {
  Connection *c = connection_of(ll);
  if (c == nullptr) {
    VX_ERR("[%s]  USB handler Is NULL!\r\n", "vcam_ll_cap_start");
    return 0;
  }
  CaptureRing &ring = c->ring;
  // Lowered before the first submit: a transfer that completes at once is queued again only while
  // the flag is down.
  ring.set_stop(false);
  if (c->present())
    c->camera->device->clear_halt(vexil::vcam::kBulkInEndpoint);
  else
    VX_ERR("[%s]  Clear halt failed on EP: %0x!\r\n", "vcam_ll_cap_start", vexil::vcam::kBulkInEndpoint);
  // Set before anything is queued, because the event thread may finish a transfer and look up the
  // callback right after its submit.
  ring.set_callback(cb, ctx);
  for (int i = 0; i < CaptureRing::kTransfers; ++i) {
    // Transfers are filled in queue order, so later ones get more time: slot 0 has 2000 ms, slot
    // 31 has 64000 ms. A failed submit is only logged; the sensor command alone decides the
    // result.
    if (ring.submit(i, 2000 * (i + 1)) == LIBUSB_SUCCESS)
      VX_TRC("[%s] trans[%d] issue: txlen=%d\n", "vcam_ll_cap_start", i, CaptureRing::kTransferSize);
    else
      VX_ERR("[%s] trans[%d] issue failed\n", "vcam_ll_cap_start", i);
  }
  VX_TRC("[%s] Enter\n", "vcam_ll_cap_start");
  uint8_t start[4] = {static_cast<uint8_t>(arg), static_cast<uint8_t>(arg >> 8), static_cast<uint8_t>(arg >> 16),
                      static_cast<uint8_t>(arg >> 24)};
  // Sent after the ring is queued, so that the first data finds transfers waiting.
  if (sensor_command(ll, kValueStart, start, sizeof start)) return 1;
  VX_WRN("[%s] vexil_ll_cap_start failed\n", "vcam_ll_cap_start");
  // Raised first, so that no cancelled transfer is resubmitted: a failed
  // start leaves nothing in flight.
  ring.set_stop(true);
  cancel_all(ring, "vcam_ll_cap_start");
  return 0;
}

uint8_t cap_stop(vexil_ll_t *ll) {
  Connection *c = connection_of(ll);
  if (c == nullptr) {
    VX_ERR("[%s]  USB handler Is NULL!\r\n", "vcam_ll_cap_stop");
    return 0;
  }
  c->ring.set_stop(true);
  cancel_all(c->ring, "vcam_ll_cap_stop");
  uint8_t stop = kRequestSensor;
  // The ring is stopped by now, whether or not the camera acknowledges the command.
  return sensor_command(ll, kValueStop, &stop, 1) ? 1 : 0;
}

void cap_abort(vexil_ll_t *ll) {
  // Only raises the flag, without cancelling or waiting, so a capture callback on the event thread
  // can call it. Transfers in flight still end by themselves.
  if (Connection *c = connection_of(ll)) c->ring.set_stop(true);
}

}  // namespace vx::vcam_ll
