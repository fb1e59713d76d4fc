// Capture transfers: a ring of 32 bulk transfers that keeps the stream
// endpoint busy, hands every completion to the capture callback and
// resubmits it, and the start and stop commands around it.
#include "core/log.h"
#include "transport/usb_cmd.h"
#include "transport/usb_ll.h"
#include "transport/usb_priv.h"

namespace vx::usb {
namespace {

// The first submission of slot i waits (i + 1) × 2 s, so that a silent
// camera reports its time-outs one by one; resubmissions wait 2 s.
constexpr unsigned kFirstTimeoutStepMs = 2000;
constexpr unsigned kResubmitTimeoutMs = 2000;

const char *const kEventName = "on_usb_trans_event";

// The capture event code of a finished transfer, logged as the callback
// will see it.
int event_code(libusb_transfer_status status, int slot, int got, bool cancel_asked) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return VEXIL_OK;
    case LIBUSB_TRANSFER_CANCELLED:
      if (!cancel_asked) {
        // Nobody here cancelled it: libusb does so for a device that left
        // the bus when it hears of no hotplug events (no udevd).
        VX_WRN("[%s] trans[%d] cancelled unasked: device lost (last_tx=%d)\n", kEventName, slot, got);
        return VEXIL_ERR_CAP_UNKNOWN;
      }
      VX_TRC("[%s] trans[%d] cancelled (last_tx=%d)\n", kEventName, slot, got);
      return -3;
    case LIBUSB_TRANSFER_TIMED_OUT:
      VX_DBG("[%s] trans[%d] timeout (last_tx=%d)\n", kEventName, slot, got);
      return VEXIL_ERR_CAP_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      VX_WRN("[%s] trans[%d] stall (last_tx=%d)\n", kEventName, slot, got);
      return VEXIL_ERR_CAP_STALL;
    default:
      VX_WRN("[%s] trans[%d] error (%d) (last_tx=%d)\n", kEventName, slot, static_cast<int>(status), got);
      return VEXIL_ERR_CAP_UNKNOWN;
  }
}

bool all_idle(const UsbPriv &p) {
  for (const bool busy : p.in_flight)
    if (busy) return false;
  return true;
}

// Needs ring_mutex. No slot but `slot` is in flight.
bool all_idle_but(const UsbPriv &p, int slot) {
  for (int i = 0; i < kRingSize; ++i)
    if (i != slot && p.in_flight[i]) return false;
  return true;
}

void on_usb_trans_event(transport::Transfer &t) {
  auto *ll = static_cast<vexil_ll_t *>(t.user_data);
  UsbPriv &p = *priv_of(ll);
  const int slot = t.slot;
  if (slot < 0 || slot >= kRingSize) return;  // not one of the ring's
  const int got = t.actual_length;
  VX_TRC("[%s] trans[%d]: txlen=%d, status = %d\n", kEventName, slot, got, static_cast<int>(t.status));
  bool cancel_asked = false;
  {
    std::lock_guard lock(p.ring_mutex);
    cancel_asked = p.cancel_asked[slot];
  }
  const int code = event_code(t.status, slot, got, cancel_asked);
  // Bytes that arrived before an error are passed on all the same.
  if (const vexil_ll_cap_cb_t cb = p.cap_cb.load()) cb(ll, code, t.buffer, got, p.cap_ctx.load());

  bool ran_dry = false;
  {
    std::lock_guard lock(p.ring_mutex);
    p.last_status[slot] = static_cast<int>(t.status);
    bool again = t.length != 0 && p.cap_stop.load() == 0;
    if (again) {
      VX_TRC("[%s] trans[%d] issue: size=%d \n", kEventName, slot, t.length);
      t.timeout_ms = kResubmitTimeoutMs;
      p.cancel_asked[slot] = false;
      if (const int r = t.submit(); r < 0) {
        VX_ERR("[%s] Unable to submit URB. libusb error code: %d\n", kEventName, r);
        again = false;
        // The last slot failed to go out again with no stop asked for (a
        // camera that left the bus between its completions and their
        // resubmission): nothing would ever complete to report it.
        ran_dry = all_idle_but(p, slot) && p.cap_stop.load() == 0;
      }
    }
    p.in_flight[slot] = again;
    if (!again) p.ring_changed.notify_all();
  }
  if (ran_dry) {
    VX_WRN("[%s] no transfer left in flight: device lost\n", kEventName);
    if (const vexil_ll_cap_cb_t cb = p.cap_cb.load()) cb(ll, VEXIL_ERR_CAP_UNKNOWN, t.buffer, 0, p.cap_ctx.load());
  }
}

}  // namespace

bool ring_idle(UsbPriv &p) {
  std::lock_guard lock(p.ring_mutex);
  return all_idle(p);
}

void cancel_ring(UsbPriv &p, const char *name, bool log_slots) {
  std::lock_guard lock(p.ring_mutex);
  p.cap_stop = 1;
  for (int i = 0; i < kRingSize; ++i) {
    if (log_slots) VX_TRC("[%s] trans[%d] cancel: status=%d\n", name, i, p.last_status[i]);
    // Cancelling an idle transfer would be refused anyway.
    if (p.in_flight[i]) {
      p.cancel_asked[i] = true;
      p.xfers[i]->cancel();
    }
  }
}

bool wait_ring_idle(UsbPriv &p, std::chrono::milliseconds wait) {
  std::unique_lock lock(p.ring_mutex);
  // The cancellations come back on the event thread, which cannot wait
  // for itself; nor can a thread that ended.
  if (on_event_thread(p) || p.evt_running.load() == 0) return all_idle(p);
  return p.time().wait_for(lock, p.ring_changed, wait, [&p] { return all_idle(p); });
}

void cap_abort(vexil_ll_t *ll) {
  if (UsbPriv *p = ll != nullptr ? priv_of(ll) : nullptr) p->cap_stop = 1;
}

uint8_t cap_start(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx) {
  static const char *const kName = "usb_ll_cap_start";
  try {
    UsbPriv *p = open_priv_or_log(ll, kName);
    if (p == nullptr) return 0;
    p->cap_stop = 0;
    if (p->devh->clear_halt(kStreamEndpoint) < 0)
      VX_ERR("[%s]  Clear halt failed on EP: %0x!\r\n", kName, kStreamEndpoint);
    p->cap_cb = cb;
    p->cap_ctx = ctx;
    // A command handling its own events stops at the end of its current
    // wait, and none starts again, so that the lock below comes soon.
    p->ring_owned = true;
    {
      // No command handles events on its own thread while the ring goes
      // out: bulk completions run on the event thread. Raised again here:
      // the event thread may have given the role back in between.
      const std::lock_guard events(p->events_mutex);
      p->ring_owned = true;
      const std::lock_guard lock(p->ring_mutex);
      for (int i = 0; i < kRingSize; ++i) {
        // A slot still running since an abort goes on as it is: with
        // cap_stop clear it is resubmitted when it comes back.
        if (p->in_flight[i]) continue;
        transport::Transfer &t = *p->xfers[i];
        t.handle = p->devh.get();
        t.type = transport::Transfer::Type::Bulk;
        t.endpoint = kStreamEndpoint;
        t.buffer = p->bufs[i].get();
        t.length = kRingBufferSize;
        t.callback = on_usb_trans_event;
        t.user_data = ll;
        t.slot = i;
        t.timeout_ms = kFirstTimeoutStepMs * static_cast<unsigned>(i + 1);
        p->cancel_asked[i] = false;
        if (t.submit() == 0) {
          p->in_flight[i] = true;
          VX_TRC("[%s] trans[%d] issue: txlen=%d\n", kName, i, kRingBufferSize);
        } else {
          VX_ERR("[%s] trans[%d] issue failed\n", kName, i);
        }
      }
    }
    wake_event_thread(*p);
    VX_TRC("[%s] Enter\n", kName);
    if (UsbChannel(ll).start_capture(arg)) return 1;
    VX_WRN("[%s] vexil_ll_cap_start failed\n", kName);
    // cap_stop is raised before the cancellations so that they do not come
    // back into the ring, and the ring is idle when start reports failure.
    cancel_ring(*p, kName, true);
    wait_ring_idle(*p, kRingDrainWait);
    return 0;
  } catch (...) {
    return 0;
  }
}

uint8_t cap_stop(vexil_ll_t *ll) {
  static const char *const kName = "usb_ll_cap_stop";
  try {
    UsbPriv *p = open_priv_or_log(ll, kName);
    if (p == nullptr) return 0;
    // Cancel, then command the camera while the cancellations come back;
    // waiting for them afterwards keeps their -3 completions from reaching
    // a capture that is started next.
    cancel_ring(*p, kName, true);
    const uint8_t ok = UsbChannel(ll).stop_capture();
    wait_ring_idle(*p, kRingDrainWait);
    return ok;
  } catch (...) {
    return 0;
  }
}

}  // namespace vx::usb
