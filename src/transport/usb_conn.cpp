// The connection half of the USB transport: finding cameras on the bus,
// opening one with its interface claimed and its event thread running,
// closing it, and the interface reset that makes it enumerate again. The
// bus below is the handle's backend.
#include <cstring>
#include <new>

#include "core/log.h"
#include "transport/usb_cmd.h"
#include "transport/usb_ll.h"
#include "transport/usb_priv.h"

namespace vx::usb {
namespace {

constexpr uint16_t kVendorId = VEXIL_USB_VID;
constexpr uint16_t kProductId = VEXIL_USB_PID;
constexpr int kConfiguration = 1;
constexpr std::chrono::milliseconds kEventWait{2000};
constexpr uint8_t kResetInterface = 3;
constexpr int kReopenTries = 15;
constexpr std::chrono::milliseconds kReopenStep{200};
constexpr int kReopenWindowMs = kReopenTries * static_cast<int>(kReopenStep.count());

const char *const kOpenName = "usb_ll_dev_open";
const char *const kOpenWalkName = "_usb_ll_dev_open";

using transport::BusEntry;

// A device whose descriptor could not be read is logged under `name` with
// its list index and skipped.
bool readable(const char *name, const BusEntry &e, std::size_t index) {
  if (e.readable) return true;
  VX_ERR("[%s]   Failed to get device desc of device %d\n", name, static_cast<int>(index));
  return false;
}

bool is_camera(const BusEntry &e) { return e.vid == kVendorId && e.pid == kProductId; }

void record_place(vexil_ll_t &ll, const BusEntry &at) {
  ll.location_valid = 1;
  ll.fd = 0;
  ll.usb_bus_num = static_cast<uint8_t>(at.bus);
  ll.usb_port_num = static_cast<uint8_t>(at.port);
  ll.usb_addr = static_cast<uint8_t>(at.addr);
  ll.usb_speed = static_cast<uint8_t>(at.speed);
}

// The private state with its 32 transfers and receive buffers; null, with
// the log line, when memory runs out.
std::unique_ptr<UsbPriv> alloc_priv(transport::Backend &backend) {
  static const char *const kName = "_usb_ll_dev_priv_alloc";
  std::unique_ptr<UsbPriv> p(new (std::nothrow) UsbPriv(backend));
  if (!p) {
    VX_ERR("[%s] malloc failed\n", kName);
    return nullptr;
  }
  p->cmd_spare.reset(new (std::nothrow) CommandExchange);
  if (!p->cmd_spare || !(p->cmd_spare->xfer = backend.alloc_transfer())) {
    VX_ERR("[%s] malloc failed!\n", kName);
    return nullptr;
  }
  for (int i = 0; i < kRingSize; ++i) {
    p->xfers[i] = backend.alloc_transfer();
    p->bufs[i].reset(new (std::nothrow) uint8_t[kRingBufferSize]);
    if (!p->xfers[i] || !p->bufs[i]) {
      VX_ERR("[%s] malloc failed!\n", kName);
      return nullptr;
    }
  }
  return p;
}

// Releases the private state. A ring transfer that libusb still holds is
// left allocated, with its buffer, rather than freed under libusb.
void release_priv(vexil_ll_t *ll) {
  std::unique_ptr<UsbPriv> p(priv_of(ll));
  ll->priv = nullptr;
  std::lock_guard lock(p->ring_mutex);
  for (int i = 0; i < kRingSize; ++i) {
    if (!p->in_flight[i]) continue;
    VX_WRN("[%s] trans[%d] still in flight, left allocated\n", "usb_ll_dev_close", i);
    (void)p->xfers[i].release();
    (void)p->bufs[i].release();
  }
}

// Frees the ring transfers the backend no longer holds, before the handle
// they were submitted to is closed.
void free_idle_transfers(UsbPriv &p) {
  {
    std::lock_guard lock(p.cmd_mutex);
    p.cmd_spare.reset();
  }
  std::lock_guard lock(p.ring_mutex);
  for (int i = 0; i < kRingSize; ++i)
    if (!p.in_flight[i]) p.xfers[i].reset();
}

// After a failed open attempt: drops the private state and its context.
// A libusb context learns of a device that arrives later only through
// hotplug events, which need udevd; where none runs (containers, minimal
// systems) a kept context would never see the camera come back after an
// interface reset, so each attempt starts with a fresh one.
void discard_unopened_priv(vexil_ll_t *ll) {
  UsbPriv *p = priv_of(ll);
  if (p == nullptr || p->devh != nullptr) return;
  p->ctx.reset();
  release_priv(ll);
}

// Handles events while ring transfers are in flight. False when the event
// thread is to end: a stop was asked, or libusb reported an error it does
// not recover from.
bool serve_ring(UsbPriv &p, const char *name) {
  const auto stopping = [&p] { return std::atomic_ref<int>(p.evt_stop).load() != 0; };
  while (!ring_idle(p)) {
    const int r = p.ctx->handle_events(kEventWait, &p.evt_stop);
    if (r >= 0) {
      if (stopping()) return false;
      continue;
    }
    VX_ERR("[%s] libusb reports error: %s\n", name, libusb_error_name(r));
    if (r == LIBUSB_ERROR_INTERRUPTED) {
      VX_WRN("[%s] libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n", name);
      return false;
    }
    if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_OVERFLOW) {
      if (stopping()) return false;
      continue;
    }
    if (r == LIBUSB_ERROR_TIMEOUT) VX_WRN("[%s] libusb_handle_events timeout \n", name);
    return false;
  }
  return !stopping();
}

// Between captures the thread waits and commands handle their own events.
void event_loop(UsbPriv &p) {
  static const char *const kName = "_ll_event_loop";
  VX_TRC("[%s] Enter ll event loop...\n", kName);
  const auto stopping = [&p] { return std::atomic_ref<int>(p.evt_stop).load() != 0; };
  for (;;) {
    {
      std::unique_lock park(p.park_mutex);
      p.park_changed.wait(park, [&] { return stopping() || p.ring_owned.load(); });
    }
    if (stopping()) break;
    const bool go_on = serve_ring(p, kName);
    {
      // Commands handle their own events again, unless a capture started
      // meanwhile.
      const std::lock_guard events(p.events_mutex);
      if (ring_idle(p)) p.ring_owned = false;
    }
    if (!go_on) break;
  }
  VX_TRC("[%s] Exit ll event loop...\n", kName);
}

void evt_thread_main(UsbPriv *p) {
  static const char *const kName = "_usb_ll_evt_thread";
  VX_DBG("[%s] enter\n", kName);
  p->evt_running = 1;
  event_loop(*p);
  p->evt_running = 0;
  VX_DBG("[%s] exit\n", kName);
}

void stop_event_thread(UsbPriv &p) {
  if (std::atomic_ref<int>(p.evt_stop).load() == 0) {
    VX_TRC("[%s] stop evt thread...\n", "usb_ll_dev_close");
    std::atomic_ref<int>(p.evt_stop).store(1);
    // Seen at the latest when the current 2-second wait ends; the interrupt
    // makes that now.
    p.ctx->interrupt();
    wake_event_thread(p);
  }
  if (p.evt_thread.joinable()) p.evt_thread.join();
}

// Opens the camera the handle names (or the first camera when it names
// none). Null when none could be opened.
std::unique_ptr<transport::Handle> open_matching(vexil_ll_t *ll, UsbPriv &p) {
  std::unique_ptr<transport::DeviceList> list;
  if (const int r = p.ctx->list(list); r < 0) {
    VX_ERR("[%s]   enum libusb device failed: %d \n", kOpenWalkName, r);
    return nullptr;
  }
  VX_TRC("[%s]   %d usb device found \n", kOpenWalkName, static_cast<int>(list->entries.size()));
  for (std::size_t i = 0; i < list->entries.size(); ++i) {
    const BusEntry &at = list->entries[i];
    if (!readable(kOpenWalkName, at, i)) continue;
    std::unique_ptr<transport::Handle> devh;
    if (ll->location_valid == 1) {
      VX_TRC("[%s] [%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", kOpenWalkName, static_cast<int>(i), at.vid, at.pid,
             at.speed, at.port, at.bus, at.addr);
      // The address is not compared: a camera that enumerated again on the
      // same port is found again.
      if (!is_camera(at) || at.bus != ll->usb_bus_num || at.port != ll->usb_port_num) continue;
      VX_DBG("[%s] open vexil device @ %03d:%03d:%03d\n", kOpenWalkName, ll->usb_port_num, ll->usb_bus_num,
             ll->usb_addr);
      if (const int r = list->open(i, devh); r < 0) {
        VX_WRN("[%s] failed to open this device: %s\n", kOpenWalkName, libusb_error_name(r));
        continue;
      }
    } else {
      if (!is_camera(at)) continue;
      VX_DBG("[%s] found vexil device (speed=%d) @ %03d:%03d:%03d\n", kOpenWalkName, at.speed, at.port, at.bus,
             at.addr);
      if (at.speed < LIBUSB_SPEED_HIGH)
        VX_WRN("[%s] found vexil device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", kOpenWalkName, at.speed,
               at.port, at.bus, at.addr);
      if (const int r = list->open(i, devh); r < 0) {
        VX_WRN("[%s]   failed to open this device: %s, try next ...\n", kOpenWalkName, libusb_error_name(r));
        continue;
      }
    }
    // The address and speed may have changed since the location was
    // recorded (a camera that enumerated again); keep the actual ones.
    record_place(*ll, at);
    return devh;
  }
  return nullptr;
}

bool claim_interface(transport::Handle &devh) {
  int r = devh.claim_interface(0);
  if (r < 0) r = devh.claim_interface(1);
  if (r < 0) {
    VX_ERR("[%s] libusb_claim_interface failed: %s\n", kOpenName, libusb_error_name(r));
    return false;
  }
  return true;
}

vexil_ll_t *open_handle(transport::Backend &backend, vexil_ll_t *ll) {
  if (ll == nullptr || ll->fd != 0) return nullptr;
  if (ll->priv == nullptr) {
    std::unique_ptr<UsbPriv> fresh = alloc_priv(backend);
    if (!fresh) return nullptr;
    ll->priv = fresh.release();  // owned by the handle until close
  }
  UsbPriv &p = *priv_of(ll);
  if (p.devh != nullptr) return ll;  // already open
  if (p.ctx == nullptr) {
    VX_DBG("[%s]  create usb context\n", kOpenWalkName);
    if (const int r = p.backend.make_session(remembered_libusb_level(), p.ctx); r < 0) {
      p.ctx.reset();
      VX_ERR("[%s]  create usb context failed: %s\n", kOpenWalkName, libusb_error_name(r));
      return nullptr;
    }
  }
  p.devh = open_matching(ll, p);
  if (p.devh == nullptr) return nullptr;  // state and context stay for the next attempt

  if (const int r = p.devh->set_configuration(kConfiguration); r < 0) {
    VX_ERR("[%s] libusb_set_configuration failed: %s\n", kOpenName, libusb_error_name(r));
    dev_close(ll);
    return nullptr;
  }
  if (!claim_interface(*p.devh)) {
    dev_close(ll);
    return nullptr;
  }
  p.evt_running = 0;
  std::atomic_ref<int>(p.evt_stop).store(0);
  try {
    p.evt_thread = std::thread(evt_thread_main, &p);
  } catch (...) {
    VX_ERR("[%s]  create evt thread failed\n", kOpenName);
    dev_close(ll);
    return nullptr;
  }
  ll->ops = p.backend.table();
  return ll;
}

}  // namespace

void wake_event_thread(UsbPriv &p) {
  { const std::lock_guard park(p.park_mutex); }
  p.park_changed.notify_all();
}

UsbPriv *open_priv_or_log(const vexil_ll_t *ll, const char *name) {
  UsbPriv *p = open_priv_of(ll);
  if (p == nullptr) VX_ERR("[%s]  USB handler Is NULL!\r\n", name);
  return p;
}

int dev_list(transport::Backend &backend, vexil_ll_t *ll_list, int num) {
  static const char *const kName = "usb_ll_dev_list";
  if (ll_list == nullptr || num < 1) return 0;
  try {
    std::unique_ptr<transport::Session> temp;
    if (const int r = backend.make_session(remembered_libusb_level(), temp); r < 0) {
      VX_ERR("[%s]   enum usb device failed: %d \n", kName, r);
      return 0;
    }
    std::memset(static_cast<void *>(ll_list), 0, sizeof(vexil_ll_t) * static_cast<std::size_t>(num));
    std::unique_ptr<transport::DeviceList> list;
    if (const int r = temp->list(list); r < 0) {
      VX_ERR("[%s]   enum usb device failed: %d \n", kName, r);
      return 0;
    }
    VX_DBG("[%s] probe vexil device (max=%d) in %d usb device\n", kName, num, static_cast<int>(list->entries.size()));
    int found = 0;
    for (std::size_t i = 0; i < list->entries.size() && found < num; ++i) {
      const BusEntry &at = list->entries[i];
      if (!readable(kName, at, i)) continue;
      VX_TRC("[%s] [%02d] %04x:%04x @ %03d:%03d:%03d\n", kName, static_cast<int>(i), at.vid, at.pid, at.port, at.bus,
             at.addr);
      if (!is_camera(at)) continue;
      vexil_ll_t &ll = ll_list[found++];
      ll = vexil_ll_t{};
      record_place(ll, at);
      ll.ops = backend.table();
      VX_DBG("[%s]   VEXIL device (speed=%d) found @ %03d:%03d:%03d, %p\n", kName, at.speed, at.port, at.bus,
             at.addr, static_cast<void *>(&ll));
    }
    return found;
  } catch (...) {
    return 0;
  }
}

vexil_ll_t *dev_open(transport::Backend &backend, vexil_ll_t *ll) {
  try {
    return open_handle(backend, ll);
  } catch (...) {
    return nullptr;
  }
}

void dev_close(vexil_ll_t *ll) {
  static const char *const kName = "usb_ll_dev_close";
  if (ll == nullptr || ll->fd != 0 || ll->priv == nullptr) return;
  try {
    UsbPriv &p = *priv_of(ll);
    if (p.ctx == nullptr || p.devh == nullptr) {
      VX_WRN("[%s] device no need to closed!\n", kName);
      // Kept between failed open attempts; nobody reopens it after a close.
      p.ctx.reset();
      release_priv(ll);
      return;
    }
    // Capture is normally stopped by now; anything still in the ring is
    // cancelled while the event thread can still bring it back.
    if (!ring_idle(p)) {
      cancel_ring(p, kName, false);
      wait_ring_idle(p, kRingDrainWait);
    }
    stop_event_thread(p);
    free_idle_transfers(p);
    p.devh->release_interface(0);
    p.devh->release_interface(1);
    p.devh.reset();
    p.ctx.reset();
    release_priv(ll);
  } catch (...) {
  }
}

uint8_t dev_reset(vexil_ll_t *ll, uint8_t target) {
  static const char *const kName = "usb_ll_dev_reset";
  try {
    VX_TRC("[%s] rest device (target=%d)\n", kName, target);
    if (target != kResetInterface) return UsbChannel(ll).reset(target, true);
    // Resetting a closed handle must not open a camera.
    if (open_priv_or_log(ll, kName) == nullptr) return 0;
    VX_TRC("[%s] Reset usb if (timeout = %d ms) ...\n", kName, kReopenWindowMs);
    (void)UsbChannel(ll).reset(target, false);  // the camera drops off the bus: no answer to wait for
    transport::TimeSource &time = priv_of(ll)->time();
    dev_close(ll);
    for (int i = 0; i < kReopenTries; ++i) {
      time.sleep_for(kReopenStep);
      if (vexil_ll_dev_open(ll) != nullptr) {
        VX_TRC("[%s] Reset usb if end. \n", kName);
        return 1;
      }
      discard_unopened_priv(ll);
    }
    VX_WRN("[%s] reopen device failed!\n", kName);
    VX_TRC("[%s] Reset usb if end. \n", kName);
    return 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace vx::usb
