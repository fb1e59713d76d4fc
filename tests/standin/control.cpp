// The tests' handle on the stand-in: the camera set and the wire recorder.
#include <algorithm>
#include <cstring>
#include <new>

#include "objects.h"
#include "standin_control.h"

using vexil::standin::Bus;
using vexil::standin::BusCamera;

namespace {

// Needs Bus::mutex, because cameras() does. The negative check comes before the cast, which would
// turn -1 into a huge index.
BusCamera *camera_at(Bus &bus, int index) {
  const auto &cameras = bus.cameras();
  if (index < 0 || static_cast<std::size_t>(index) >= cameras.size()) return nullptr;
  return cameras[static_cast<std::size_t>(index)].get();
}

}  // namespace

extern "C" {

int vexil_standin_set_cameras(const char *setting) {
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  return bus.replace_cameras(setting != nullptr ? setting : "");
}

int vexil_standin_adopt_camera(void *device) {
  if (device == nullptr) return -1;
  // The cast is exact only if the void pointer was made from a Device *; a pointer to a derived
  // class should be converted to Device * first.
  std::unique_ptr<vexil::vcam::Device> owned(static_cast<vexil::vcam::Device *>(device));
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  return bus.adopt(std::move(owned));
}

int vexil_standin_camera_count(void) {
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  return static_cast<int>(bus.cameras().size());
}

void *vexil_standin_camera(int index) {
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  BusCamera *camera = camera_at(bus, index);
  return camera != nullptr ? camera->device.get() : nullptr;
}

void vexil_standin_set_loss_as_cancel(int on) {
  // The flag is atomic, so no lock is taken. It is read when a transfer is finished, so transfers
  // already finished keep their status.
  Bus::get().loss_as_cancel = on != 0;
}

int vexil_standin_unplug(int index) {
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  BusCamera *camera = camera_at(bus, index);
  if (camera == nullptr) return -1;
  // The camera stays in the list, so the count and the other indexes do not shift.
  camera->on_bus = false;
  camera->claims.clear();
  bus.wake_all_contexts();
  return 0;
}

int vexil_standin_replug(int index) {
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  BusCamera *camera = camera_at(bus, index);
  if (camera == nullptr) return -1;
  // Replugging a camera that is still plugged in keeps its epoch, so its handles stay valid. After
  // a real unplug the epoch goes from 0 to 1, and a Sighting that noted 0 no longer counts as
  // present.
  if (!camera->on_bus) {
    camera->on_bus = true;
    ++camera->plug_epoch;
  }
  bus.wake_all_contexts();
  return 0;
}

size_t vexil_standin_recorded_count(void) {
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  return bus.recorded().size();
}

int vexil_standin_recorded_get(size_t index, vexil_standin_control_t *rec, uint8_t *data, size_t capacity) {
  if (rec == nullptr) return -1;
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  if (index >= bus.recorded().size()) return -1;
  const vexil::standin::WireControl &w = bus.recorded()[index];
  rec->bus = w.bus;
  rec->port = w.port;
  std::memcpy(rec->setup, w.setup.data(), sizeof rec->setup);
  rec->outcome = static_cast<int>(w.outcome);
  rec->data_length = static_cast<uint32_t>(w.data.size());
  // The copy is cut to capacity but the return value is the full length: 64 recorded bytes with a
  // capacity of 16 copy 16 and return 64.
  if (data != nullptr && !w.data.empty()) std::memcpy(data, w.data.data(), std::min(capacity, w.data.size()));
  return static_cast<int>(w.data.size());
}

void vexil_standin_recorder_clear(void) {
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  bus.clear_recorded();
}

}  // extern "C"
