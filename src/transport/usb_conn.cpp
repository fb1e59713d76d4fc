// The connection half of the USB transport: finding cameras on the bus,
// opening one with its interface claimed and its event thread running,
// closing it, and the interface reset that makes it enumerate again.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"
#include "platform/clock.h"
#include "transport/usb_cmd.h"
#include "transport/usb_ll.h"
#include "transport/usb_priv.h"

namespace vx::usb {
namespace {

constexpr uint16_t kVendorId = VEXIL_USB_VID;
constexpr uint16_t kProductId = VEXIL_USB_PID;
constexpr int kConfiguration = 1;
constexpr int kEventWaitSeconds = 2;
constexpr uint8_t kResetInterface = 3;
constexpr int kReopenTries = 15;
constexpr unsigned kReopenStepMs = 200;
constexpr int kReopenWindowMs = kReopenTries * static_cast<int>(kReopenStepMs);

const char *const kOpenName = "usb_ll_dev_open";
const char *const kOpenWalkName = "_usb_ll_dev_open";

// libusb's device list, released (and its devices unreferenced) on scope exit.
class DeviceList {
 public:
  explicit DeviceList(libusb_context *ctx) : count_(libusb_get_device_list(ctx, &list_)) {}
  ~DeviceList() {
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
  }
  DeviceList(const DeviceList &) = delete;
  DeviceList &operator=(const DeviceList &) = delete;

  // The device count, or a negative libusb error.
  ssize_t count() const { return count_; }
  libusb_device *at(ssize_t i) const { return list_[i]; }

 private:
  libusb_device **list_ = nullptr;
  ssize_t count_;
};

// A temporary context for listing, ended on scope exit.
struct ScopedContext {
  libusb_context *ctx = nullptr;
  ~ScopedContext() {
    if (ctx != nullptr) libusb_exit(ctx);
  }
};

// Reads a device's descriptor; a device that has none readable is logged
// under `name` with its list index and skipped.
bool read_descriptor(const char *name, libusb_device *d, ssize_t index, libusb_device_descriptor &desc) {
  if (libusb_get_device_descriptor(d, &desc) == 0) return true;
  VX_ERR("[%s]   Failed to get device desc of device %d\n", name, static_cast<int>(index));
  return false;
}

bool is_camera(const libusb_device_descriptor &d) { return d.idVendor == kVendorId && d.idProduct == kProductId; }

struct BusPlace {
  int bus, port, addr, speed;
};

BusPlace place_of(libusb_device *d) {
  return {libusb_get_bus_number(d), libusb_get_port_number(d), libusb_get_device_address(d),
          libusb_get_device_speed(d)};
}

void record_place(vexil_ll_t &ll, const BusPlace &at) {
  ll.location_valid = 1;
  ll.fd = 0;
  ll.usb_bus_num = static_cast<uint8_t>(at.bus);
  ll.usb_port_num = static_cast<uint8_t>(at.port);
  ll.usb_addr = static_cast<uint8_t>(at.addr);
  ll.usb_speed = static_cast<uint8_t>(at.speed);
}

[[noreturn]] void out_of_memory(const char *text, int status) {
  VX_ERR(text, "_usb_ll_dev_priv_alloc");
  std::exit(status);
}

// The private state with its 32 transfers and receive buffers. Running out
// of memory here ends the process.
std::unique_ptr<UsbPriv> alloc_priv() {
  std::unique_ptr<UsbPriv> p(new (std::nothrow) UsbPriv());
  if (!p) out_of_memory("[%s] malloc failed\n", -2);
  for (int i = 0; i < kRingSize; ++i) {
    p->xfers[i].reset(libusb_alloc_transfer(0));
    p->bufs[i].reset(new (std::nothrow) uint8_t[kRingBufferSize]);
    if (!p->xfers[i] || !p->bufs[i]) out_of_memory("[%s] malloc failed!\n", -1);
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

// Frees the ring transfers libusb no longer holds. libusb_free_transfer
// reads the transfer's device handle (and through it the context), so this
// must come before the handle is closed.
void free_idle_transfers(UsbPriv &p) {
  std::lock_guard lock(p.ring_mutex);
  for (int i = 0; i < kRingSize; ++i)
    if (!p.in_flight[i]) p.xfers[i].reset();
}

// After a failed open attempt: drops the private state and its libusb
// context. A context learns of a device that arrives later only through
// hotplug events, which need udevd; where none runs (containers, minimal
// systems) a kept context would never see the camera come back after an
// interface reset, so each attempt starts with a fresh one.
void discard_unopened_priv(vexil_ll_t *ll) {
  UsbPriv *p = priv_of(ll);
  if (p == nullptr || p->devh != nullptr) return;
  if (p->ctx != nullptr) libusb_exit(p->ctx);
  p->ctx = nullptr;
  release_priv(ll);
}

void event_loop(UsbPriv &p) {
  static const char *const kName = "_ll_event_loop";
  VX_TRC("[%s] Enter ll event loop...\n", kName);
  const auto stopping = [&p] { return std::atomic_ref<int>(p.evt_stop).load() != 0; };
  for (;;) {
    timeval tv{kEventWaitSeconds, 0};
    const int r = libusb_handle_events_timeout_completed(p.ctx, &tv, &p.evt_stop);
    if (r >= 0) {
      if (stopping()) break;
      continue;
    }
    VX_ERR("[%s] libusb reports error: %s\n", kName, libusb_error_name(r));
    if (r == LIBUSB_ERROR_INTERRUPTED) {
      VX_WRN("[%s] libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n", kName);
      break;
    }
    if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_OVERFLOW) {
      if (stopping()) break;
      continue;
    }
    if (r == LIBUSB_ERROR_TIMEOUT) VX_WRN("[%s] libusb_handle_events timeout \n", kName);
    break;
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
    libusb_interrupt_event_handler(p.ctx);
  }
  if (p.evt_thread.joinable()) p.evt_thread.join();
}

// Opens the camera the handle names (or the first camera when it names
// none). Null when none could be opened.
libusb_device_handle *open_matching(vexil_ll_t *ll, UsbPriv &p) {
  const DeviceList list(p.ctx);
  if (list.count() < 0) {
    VX_ERR("[%s]   enum libusb device failed: %d \n", kOpenWalkName, static_cast<int>(list.count()));
    return nullptr;
  }
  VX_TRC("[%s]   %d usb device found \n", kOpenWalkName, static_cast<int>(list.count()));
  for (ssize_t i = 0; i < list.count(); ++i) {
    libusb_device *d = list.at(i);
    libusb_device_descriptor desc{};
    if (!read_descriptor(kOpenWalkName, d, i, desc)) continue;
    const BusPlace at = place_of(d);
    libusb_device_handle *devh = nullptr;
    if (ll->location_valid == 1) {
      VX_TRC("[%s] [%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", kOpenWalkName, static_cast<int>(i),
             desc.idVendor, desc.idProduct, at.speed, at.port, at.bus, at.addr);
      // The address is not compared: a camera that enumerated again on the
      // same port is found again.
      if (!is_camera(desc) || at.bus != ll->usb_bus_num || at.port != ll->usb_port_num) continue;
      VX_DBG("[%s] open vexil device @ %03d:%03d:%03d\n", kOpenWalkName, ll->usb_port_num, ll->usb_bus_num,
             ll->usb_addr);
      if (const int r = libusb_open(d, &devh); r < 0) {
        VX_WRN("[%s] failed to open this device: %s\n", kOpenWalkName, libusb_error_name(r));
        continue;
      }
    } else {
      if (!is_camera(desc)) continue;
      VX_DBG("[%s] found vexil device (speed=%d) @ %03d:%03d:%03d\n", kOpenWalkName, at.speed, at.port, at.bus,
             at.addr);
      if (at.speed < LIBUSB_SPEED_HIGH)
        VX_WRN("[%s] found vexil device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", kOpenWalkName, at.speed,
               at.port, at.bus, at.addr);
      if (const int r = libusb_open(d, &devh); r < 0) {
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

bool claim_interface(libusb_device_handle *devh) {
  libusb_set_auto_detach_kernel_driver(devh, 1);
  int r = libusb_claim_interface(devh, 0);
  if (r < 0) r = libusb_claim_interface(devh, 1);
  if (r < 0) {
    VX_ERR("[%s] libusb_claim_interface failed: %s\n", kOpenName, libusb_error_name(r));
    return false;
  }
  return true;
}

vexil_ll_t *open_handle(vexil_ll_t *ll) {
  if (ll == nullptr || ll->fd != 0) return nullptr;
  if (ll->priv == nullptr) ll->priv = alloc_priv().release();  // owned by the handle until close
  UsbPriv &p = *priv_of(ll);
  if (p.devh != nullptr) return ll;  // already open
  if (p.ctx == nullptr) {
    VX_DBG("[%s]  create usb context\n", kOpenWalkName);
    if (const int r = libusb_init(&p.ctx); r < 0) {
      p.ctx = nullptr;
      VX_ERR("[%s]  create usb context failed: %s\n", kOpenWalkName, libusb_error_name(r));
      return nullptr;
    }
    libusb_set_option(p.ctx, LIBUSB_OPTION_LOG_LEVEL, remembered_libusb_level());
  }
  p.devh = open_matching(ll, p);
  if (p.devh == nullptr) return nullptr;  // state and context stay for the next attempt

  if (const int r = libusb_set_configuration(p.devh, kConfiguration); r < 0) {
    VX_ERR("[%s] libusb_set_configuration failed: %s\n", kOpenName, libusb_error_name(r));
    dev_close(ll);
    return nullptr;
  }
  if (!claim_interface(p.devh)) {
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
  ll->ops = &ll_op_usb;
  return ll;
}

}  // namespace

UsbPriv *open_priv_or_log(const vexil_ll_t *ll, const char *name) {
  UsbPriv *p = open_priv_of(ll);
  if (p == nullptr) VX_ERR("[%s]  USB handler Is NULL!\r\n", name);
  return p;
}

int dev_list(vexil_ll_t *ll_list, int num) {
  static const char *const kName = "usb_ll_dev_list";
  if (ll_list == nullptr || num < 1) return 0;
  try {
    ScopedContext temp;
    if (const int r = libusb_init(&temp.ctx); r < 0) {
      temp.ctx = nullptr;
      VX_ERR("[%s]   enum usb device failed: %d \n", kName, r);
      return 0;
    }
    std::memset(static_cast<void *>(ll_list), 0, sizeof(vexil_ll_t) * static_cast<std::size_t>(num));
    const DeviceList list(temp.ctx);
    if (list.count() < 0) {
      VX_ERR("[%s]   enum usb device failed: %d \n", kName, static_cast<int>(list.count()));
      return 0;
    }
    VX_DBG("[%s] probe vexil device (max=%d) in %d usb device\n", kName, num, static_cast<int>(list.count()));
    int found = 0;
    for (ssize_t i = 0; i < list.count() && found < num; ++i) {
      libusb_device *d = list.at(i);
      libusb_device_descriptor desc{};
      if (!read_descriptor(kName, d, i, desc)) continue;
      const BusPlace at = place_of(d);
      VX_TRC("[%s] [%02d] %04x:%04x @ %03d:%03d:%03d\n", kName, static_cast<int>(i), desc.idVendor,
             desc.idProduct, at.port, at.bus, at.addr);
      if (!is_camera(desc)) continue;
      vexil_ll_t &ll = ll_list[found++];
      ll = vexil_ll_t{};
      record_place(ll, at);
      ll.ops = &ll_op_usb;
      VX_DBG("[%s]   VEXIL device (speed=%d) found @ %03d:%03d:%03d, %p\n", kName, at.speed, at.port, at.bus,
             at.addr, static_cast<void *>(&ll));
    }
    return found;
  } catch (...) {
    return 0;
  }
}

vexil_ll_t *dev_open(vexil_ll_t *ll) {
  try {
    return open_handle(ll);
  } catch (...) {
    return nullptr;
  }
}

vexil_ll_t *dev_open_by_fd(vexil_ll_t *ll) {
  // Only descriptor 0 is accepted, which means: open by location.
  return dev_open(ll);
}

void dev_close(vexil_ll_t *ll) {
  static const char *const kName = "usb_ll_dev_close";
  if (ll == nullptr || ll->fd != 0 || ll->priv == nullptr) return;
  try {
    UsbPriv &p = *priv_of(ll);
    if (p.ctx == nullptr || p.devh == nullptr) {
      VX_WRN("[%s] device no need to closed!\n", kName);
      // Kept between failed open attempts; nobody reopens it after a close.
      if (p.ctx != nullptr) libusb_exit(p.ctx);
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
    libusb_release_interface(p.devh, 0);
    libusb_release_interface(p.devh, 1);
    libusb_close(p.devh);
    libusb_exit(p.ctx);
    p.devh = nullptr;
    p.ctx = nullptr;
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
    dev_close(ll);
    for (int i = 0; i < kReopenTries; ++i) {
      vx::platform::sleep_ms(kReopenStepMs);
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
