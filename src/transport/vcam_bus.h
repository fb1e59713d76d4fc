// The virtual cameras that the in-process backend serves: attached from
// a camera setting (VEXIL_VCAM at start-up, or vexil_vcam_attach), detached
// all at once. Shared by every handle of the process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "vcam/vcam_device.h"
#include "vexil.h"

namespace vx::vcam_ll {

// One camera as the transport sees it. A handle keeps it alive after a
// detach; it then answers as a camera that left the bus.
struct AttachedCamera {
  explicit AttachedCamera(std::unique_ptr<vexil::vcam::Device> d) : device(std::move(d)) {}

  const std::unique_ptr<vexil::vcam::Device> device;
  std::atomic<bool> attached{true};  // false once detached
  // Guarded by bus_mutex(): the handle that claimed its interface, and the
  // enumeration it claimed it in.
  const void *claimed_by = nullptr;
  uint32_t claimed_generation = 0;
};

std::mutex &bus_mutex();

// The cameras attached now, in bus order.
std::vector<std::shared_ptr<AttachedCamera>> attached_cameras();

// Adds the cameras of `setting`. Returns how many are attached now, or -1
// (with a log line) for a bad setting or one naming a place already taken.
int attach(std::string_view setting);
// The same for device models made elsewhere (any vexil::vcam::Device).
int attach_devices(std::vector<std::unique_ptr<vexil::vcam::Device>> devices);
void detach_all();

// The camera model behind an open handle of ll_op_vcam, else null.
vexil::vcam::Device *device_of(const vexil_ll_t *ll);

}  // namespace vx::vcam_ll
