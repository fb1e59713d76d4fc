// The virtual transport table and its connection half: listing the attached
// virtual cameras, opening one by location, closing, and the interface
// reset that closes and reopens it.
#include "transport/vcam_ll.h"

#include <libusb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace vx::vcam_ll {
namespace {

constexpr uint8_t kConfiguration = 1;
constexpr int kReopenTries = 15;
constexpr auto kReopenPause = std::chrono::milliseconds(200);

struct Identity {
  bool readable = false;
  uint16_t vid = 0;
  uint16_t pid = 0;
};

Identity identity_of(const vexil::vcam::Device &d) {
  const std::vector<uint8_t> desc = d.device_descriptor();
  if (desc.size() < LIBUSB_DT_DEVICE_SIZE) return {};
  return {true, static_cast<uint16_t>(desc[8] | (desc[9] << 8)), static_cast<uint16_t>(desc[10] | (desc[11] << 8))};
}

bool is_camera(const Identity &id) {
  return id.readable && id.vid == vexil::vcam::kVendorId && id.pid == vexil::vcam::kProductId;
}

// The virtual bus as a host enumerates it: cameras that are on it now.
std::vector<std::shared_ptr<AttachedCamera>> cameras_on_bus() {
  std::vector<std::shared_ptr<AttachedCamera>> on_bus;
  for (auto &c : attached_cameras())
    if (c->device->attached()) on_bus.push_back(std::move(c));
  return on_bus;
}

void record_location(vexil_ll_t *ll, const vexil::vcam::Device &d) {
  ll->location_valid = 1;
  ll->fd = 0;
  ll->usb_port_num = d.port();
  ll->usb_bus_num = d.bus();
  ll->usb_addr = d.address();
  ll->usb_speed = static_cast<uint8_t>(d.speed());
}

// The libusb_open of a virtual camera: it must still be on the bus.
int connect(Connection &c, const std::shared_ptr<AttachedCamera> &camera) {
  if (!camera->attached.load() || !camera->device->attached()) return LIBUSB_ERROR_NO_DEVICE;
  c.camera = camera;
  c.generation = camera->device->generation();
  return LIBUSB_SUCCESS;
}

int set_configuration(Connection &c) {
  const uint8_t setup[8] = {0x00, LIBUSB_REQUEST_SET_CONFIGURATION, kConfiguration, 0, 0, 0, 0, 0};
  if (!c.present()) return LIBUSB_ERROR_NO_DEVICE;
  switch (c.camera->device->control(std::span<const uint8_t, 8>(setup), {}).outcome) {
    case vexil::vcam::Outcome::Ok: return LIBUSB_SUCCESS;
    case vexil::vcam::Outcome::Stall: return LIBUSB_ERROR_PIPE;
    case vexil::vcam::Outcome::NoAnswer: return LIBUSB_ERROR_TIMEOUT;
    case vexil::vcam::Outcome::Gone: return LIBUSB_ERROR_NO_DEVICE;
  }
  return LIBUSB_ERROR_OTHER;
}

// Interface 0, else 1; one handle at a time holds a camera's interface.
int claim_interface(Connection &c, const vexil_ll_t *owner) {
  std::lock_guard lock(bus_mutex());
  AttachedCamera &camera = *c.camera;
  if (!c.present()) return LIBUSB_ERROR_NO_DEVICE;
  // A claim by a handle of an earlier enumeration died with it.
  const bool held = camera.claimed_by != nullptr && camera.claimed_by != owner &&
                    camera.claimed_generation == camera.device->generation();
  for (int n : {0, 1}) {
    if (!camera.device->interface_claimable(n)) continue;
    if (held) return LIBUSB_ERROR_BUSY;
    camera.claimed_by = owner;
    camera.claimed_generation = c.generation;
    return LIBUSB_SUCCESS;
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

void release_interface(Connection &c, const vexil_ll_t *owner) {
  std::lock_guard lock(bus_mutex());
  if (c.camera && c.camera->claimed_by == owner) c.camera->claimed_by = nullptr;
}

// Ends the connection and releases the private state. The event thread
// reads ll->priv (a capture event's cap_abort) until it has ended, so the
// pointer is cleared only after the thread stopped.
void disconnect(vexil_ll_t *ll) {
  std::unique_ptr<Connection> c(static_cast<Connection *>(ll->priv));
  if (!c) return;
  c->ring.stop_events();
  ll->priv = nullptr;
  release_interface(*c, ll);
}

std::unique_ptr<Connection> make_private_state() {
  try {
    return std::make_unique<Connection>();
  } catch (const std::bad_alloc &) {
    VX_ERR("[%s] malloc failed\n", "_vcam_ll_dev_priv_alloc");
    std::exit(-2);  // as the USB transport: no device without its transfer buffers
  }
}

// Walks the bus for the camera the handle names (or the first one) and
// connects to it.
bool find_and_connect(vexil_ll_t *ll, Connection &c) {
  static constexpr const char *kName = "_vcam_ll_dev_open";
  const auto cameras = cameras_on_bus();
  VX_TRC("[%s]   %d usb device found \n", kName, static_cast<int>(cameras.size()));
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const vexil::vcam::Device &d = *cameras[i]->device;
    const Identity id = identity_of(d);
    if (!id.readable) {
      VX_ERR("[%s]   Failed to get device desc of device %d\n", kName, static_cast<int>(i));
      continue;
    }
    const int speed = static_cast<int>(d.speed());
    if (ll->location_valid == 1) {
      VX_TRC("[%s] [%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", kName, static_cast<int>(i), id.vid, id.pid, speed,
             d.port(), d.bus(), d.address());
      // The address is not compared: a camera that enumerated again on the
      // same port is the same camera.
      if (!is_camera(id) || d.bus() != ll->usb_bus_num || d.port() != ll->usb_port_num) continue;
      VX_DBG("[%s] open vexil device @ %03d:%03d:%03d\n", kName, ll->usb_port_num, ll->usb_bus_num, ll->usb_addr);
      if (const int r = connect(c, cameras[i]); r != LIBUSB_SUCCESS) {
        VX_WRN("[%s] failed to open this device: %s\n", kName, libusb_error_name(r));
        continue;
      }
    } else {
      if (!is_camera(id)) continue;
      VX_DBG("[%s] found vexil device (speed=%d) @ %03d:%03d:%03d\n", kName, speed, d.port(), d.bus(), d.address());
      if (speed < static_cast<int>(vexil::vcam::Speed::High))
        VX_WRN("[%s] found vexil device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", kName, speed, d.port(), d.bus(),
               d.address());
      if (const int r = connect(c, cameras[i]); r != LIBUSB_SUCCESS) {
        VX_WRN("[%s]   failed to open this device: %s, try next ...\n", kName, libusb_error_name(r));
        continue;
      }
    }
    // The actual address and speed, also after a re-enumeration.
    record_location(ll, d);
    return true;
  }
  return false;
}

}  // namespace

Connection *connection_of(vexil_ll_t *ll) {
  if (ll == nullptr) return nullptr;
  auto *c = static_cast<Connection *>(ll->priv);
  return c != nullptr && c->camera ? c : nullptr;
}

uint8_t init() { return 1; }
void uninit() {}
void set_debug(int) {}  // no USB stack below to pass a level to

int dev_list(vexil_ll_t *ll_list, int num) {
  static constexpr const char *kName = "vcam_ll_dev_list";
  if (ll_list == nullptr || num < 1) return 0;
  std::memset(static_cast<void *>(ll_list), 0, sizeof(vexil_ll_t) * static_cast<std::size_t>(num));
  const auto cameras = cameras_on_bus();
  VX_DBG("[%s] probe vexil device (max=%d) in %d usb device\n", kName, num, static_cast<int>(cameras.size()));
  int found = 0;
  for (std::size_t i = 0; i < cameras.size() && found < num; ++i) {
    const vexil::vcam::Device &d = *cameras[i]->device;
    const Identity id = identity_of(d);
    if (!id.readable) {
      VX_ERR("[%s]   Failed to get device desc of device %d\n", kName, static_cast<int>(i));
      continue;
    }
    VX_TRC("[%s] [%02d] %04x:%04x @ %03d:%03d:%03d\n", kName, static_cast<int>(i), id.vid, id.pid, d.port(), d.bus(),
           d.address());
    if (!is_camera(id)) continue;
    vexil_ll_t *ll = &ll_list[found++];
    record_location(ll, d);
    ll->ops = &ll_op_vcam;
    VX_DBG("[%s]   VEXIL device (speed=%d) found @ %03d:%03d:%03d, %p\n", kName, ll->usb_speed, d.port(), d.bus(),
           d.address(), static_cast<void *>(ll));
  }
  return found;
}

vexil_ll_t *dev_open(vexil_ll_t *ll) {
  static constexpr const char *kName = "vcam_ll_dev_open";
  if (ll == nullptr || ll->fd != 0) return nullptr;
  if (connection_of(ll) != nullptr) return ll;  // already open
  std::unique_ptr<Connection> owned(static_cast<Connection *>(ll->priv));
  ll->priv = nullptr;
  if (!owned) owned = make_private_state();
  // Unlike the USB transport, a failed open gives the private state back at
  // once: no caller reuses the handle, and 4 MiB of buffers would leak.
  if (!find_and_connect(ll, *owned)) return nullptr;
  Connection *c = owned.get();
  ll->priv = owned.release();
  if (const int r = set_configuration(*c); r != LIBUSB_SUCCESS) {
    VX_ERR("[%s] libusb_set_configuration failed: %s\n", kName, libusb_error_name(r));
    disconnect(ll);
    return nullptr;
  }
  if (const int r = claim_interface(*c, ll); r != LIBUSB_SUCCESS) {
    VX_ERR("[%s] libusb_claim_interface failed: %s\n", kName, libusb_error_name(r));
    disconnect(ll);
    return nullptr;
  }
  try {
    c->ring.start_events(ll, c->camera->device.get(), [c] { return c->present(); });
  } catch (const std::system_error &) {
    VX_ERR("[%s]  create evt thread failed\n", kName);
    disconnect(ll);
    return nullptr;
  }
  ll->ops = &ll_op_vcam;
  return ll;
}

vexil_ll_t *dev_open_by_fd(vexil_ll_t *ll) { return dev_open(ll); }

void dev_close(vexil_ll_t *ll) {
  if (ll == nullptr || ll->fd != 0 || ll->priv == nullptr) return;
  VX_TRC("[%s] stop evt thread...\n", "vcam_ll_dev_close");
  disconnect(ll);
}

uint8_t dev_reset(vexil_ll_t *ll, uint8_t target) {
  static constexpr const char *kName = "vcam_ll_dev_reset";
  if (target != 3) return reset_command(ll, target);
  VX_TRC("[%s] rest device (target=%d)\n", kName, target);
  VX_TRC("[%s] Reset usb if (timeout = %d ms) ...\n", kName, kReopenTries * static_cast<int>(kReopenPause.count()));
  send_interface_reset(ll);
  dev_close(ll);
  for (int i = 0; i < kReopenTries; ++i) {
    std::this_thread::sleep_for(kReopenPause);
    if (vexil_ll_dev_open(ll) != nullptr) {
      VX_TRC("[%s] Reset usb if end. \n", kName);
      return 1;  // open again: the reset worked
    }
  }
  VX_WRN("[%s] reopen device failed!\n", kName);
  VX_TRC("[%s] Reset usb if end. \n", kName);
  return 0;
}

}  // namespace vx::vcam_ll

extern "C" VEXIL_API const vexil_ll_ops_t ll_op_vcam = {
    vx::vcam_ll::init,           vx::vcam_ll::uninit,         vx::vcam_ll::set_debug,
    vx::vcam_ll::dev_open,       vx::vcam_ll::dev_open_by_fd, vx::vcam_ll::dev_close,
    vx::vcam_ll::dev_list,       vx::vcam_ll::exe_cmd,        vx::vcam_ll::check_last_cmd,
    vx::vcam_ll::cap_abort,      vx::vcam_ll::cap_start,      vx::vcam_ll::cap_stop,
    vx::vcam_ll::dev_reset,      vx::vcam_ll::reg_write,      vx::vcam_ll::reg_read,
    vx::vcam_ll::param_set,      vx::vcam_ll::param_get,
};
