// Attaching and detaching virtual cameras, and choosing the transport that
// serves new handles.
#include "transport/vcam_bus.h"

#include <cstdlib>
#include <exception>
#include <set>
#include <utility>

#include "core/guard.h"
#include "core/log.h"
#include "transport/ll.h"
#include "transport/vcam_env.h"

namespace vx::vcam_ll {
namespace {

std::vector<std::shared_ptr<AttachedCamera>> g_cameras;  // guarded by bus_mutex()
bool g_env_cameras_made = false;                          // guarded by bus_mutex()

// Needs bus_mutex().
int attach_devices_locked(std::vector<std::unique_ptr<vexil::vcam::Device>> devices) {
  // Two cameras at one place could not be told apart when opening by location.
  std::set<std::pair<int, int>> places;
  for (const auto &c : g_cameras) places.emplace(c->device->bus(), c->device->port());
  for (const auto &d : devices) {
    if (places.emplace(d->bus(), d->port()).second) continue;
    VX_ERR("[%s] bad virtual camera setting: a camera is already attached @ %03d:%03d\n",
           "vexil_vcam_attach", d->port(), d->bus());
    return -1;
  }
  for (auto &d : devices) g_cameras.push_back(std::make_shared<AttachedCamera>(std::move(d)));
  vx::ll::set_default_ops(&ll_op_vcam);
  return static_cast<int>(g_cameras.size());
}

// Needs bus_mutex().
int attach_locked(std::string_view setting) {
  std::vector<std::unique_ptr<vexil::vcam::Device>> devices;
  try {
    devices = vexil::vcam::make_devices(setting);
  } catch (const std::exception &e) {
    VX_ERR("[%s] bad virtual camera setting: %s\n", "vexil_vcam_attach", e.what());
    return -1;
  }
  return attach_devices_locked(std::move(devices));
}

}  // namespace

std::mutex &bus_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::shared_ptr<AttachedCamera>> attached_cameras() {
  std::lock_guard lock(bus_mutex());
  return g_cameras;
}

int attach(std::string_view setting) {
  std::lock_guard lock(bus_mutex());
  return attach_locked(setting);
}

int attach_devices(std::vector<std::unique_ptr<vexil::vcam::Device>> devices) {
  std::lock_guard lock(bus_mutex());
  return attach_devices_locked(std::move(devices));
}

void detach_all() {
  std::lock_guard lock(bus_mutex());
  for (auto &c : g_cameras) {
    c->attached = false;
    c->claimed_by = nullptr;
  }
  g_cameras.clear();
  vx::ll::set_default_ops(nullptr);
}

}  // namespace vx::vcam_ll

namespace vx::ll {

void vcam_transport_init_from_env() {
  const char *setting = std::getenv("VEXIL_VCAM");
  if (setting == nullptr || *setting == '\0') return;
  std::lock_guard lock(vx::vcam_ll::bus_mutex());
  // The cameras of the environment are made once per process; a later
  // vexil_init finds them as they are, like cameras on a real bus.
  if (!vx::vcam_ll::g_env_cameras_made) {
    vx::vcam_ll::g_env_cameras_made = true;
    vx::vcam_ll::attach_locked(setting);
  }
  // Asked for virtual cameras, the library never falls back to real ones,
  // even when the setting was bad.
  set_default_ops(&ll_op_vcam);
}

}  // namespace vx::ll

extern "C" {

VEXIL_API int vexil_vcam_attach(const char *setting) {
  return VX_GUARDED(-1, {
    if (setting == nullptr) {
      VX_ERR("[%s] bad virtual camera setting: %s\n", "vexil_vcam_attach", "(null)");
      return -1;
    }
    return vx::vcam_ll::attach(setting);
  });
}

VEXIL_API void vexil_vcam_detach_all(void) {
  VX_GUARDED_VOID({ vx::vcam_ll::detach_all(); });
}

}  // extern "C"
