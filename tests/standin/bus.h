// The virtual USB bus of the stand-in: the cameras every libusb context of
// the process sees (like one real bus shared by all contexts), the wire
// recorder, and the one lock that guards all transfer state (the stand-in's
// "host controller lock").
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "vcam/vcam_device.h"

struct libusb_context;
struct libusb_device_handle;

namespace vexil::standin {

using Clock = vcam::Clock;

// A camera's place on the bus.
struct BusCamera {
  explicit BusCamera(std::unique_ptr<vcam::Device> d) : device(std::move(d)) {}

  const std::unique_ptr<vcam::Device> device;
  // The fields below are guarded by Bus::mutex.
  bool on_bus = true;        // false once unplugged or replaced
  uint32_t plug_epoch = 0;   // grows with every replug
  std::map<int, const libusb_device_handle *> claims;  // interface -> claiming handle
};

// What a host saw when it enumerated a camera. Handles opened from it go
// stale once the camera leaves the bus or enumerates again.
struct Sighting {
  std::shared_ptr<BusCamera> camera;
  uint32_t plug_epoch = 0;
  uint32_t generation = 0;

  // Needs Bus::mutex.
  bool present() const {
    return camera->on_bus && camera->plug_epoch == plug_epoch && camera->device->attached() &&
           camera->device->generation() == generation;
  }
};

struct WireControl {
  uint8_t bus = 0;
  uint8_t port = 0;
  std::array<uint8_t, 8> setup{};
  vcam::Outcome outcome = vcam::Outcome::Ok;
  std::vector<uint8_t> data;
};

class Bus {
 public:
  // Kept alive for the whole process: event threads of a careless program
  // may still run while static destructors do.
  static Bus &get();

  std::mutex mutex;
  // Transfers of a camera gone from the bus complete as cancelled, as a
  // libusb that hears of no hotplug events (no udevd) reports it, instead
  // of with "no device".
  std::atomic<bool> loss_as_cancel{false};

  // Cameras in bus order. The first call reads VEXIL_STANDIN_VCAM.
  // Needs `mutex`.
  const std::vector<std::shared_ptr<BusCamera>> &cameras();
  // Needs `mutex`. Returns the camera count, or -1 (message on stderr).
  int replace_cameras(std::string_view setting);
  int adopt(std::unique_ptr<vcam::Device> device);  // needs `mutex`

  // One control transfer on a camera's endpoint 0, recorded. Needs `mutex`.
  vcam::TransferResult control(BusCamera &camera, std::span<const uint8_t, 8> setup,
                               std::span<uint8_t> data);
  // CLEAR_FEATURE(ENDPOINT_HALT), recorded like the request it stands for.
  void clear_halt(BusCamera &camera, uint8_t endpoint);  // needs `mutex`

  // Needs `mutex`.
  const std::deque<WireControl> &recorded() const { return recorded_; }
  void clear_recorded() { recorded_.clear(); }

  // Contexts to wake when the bus changes under them. Need `mutex`.
  void add_context(libusb_context *ctx) { contexts_.insert(ctx); }
  void remove_context(libusb_context *ctx) { contexts_.erase(ctx); }
  void wake_all_contexts();

 private:
  Bus() = default;
  void record(const BusCamera &camera, std::span<const uint8_t, 8> setup,
              vcam::TransferResult result, std::span<const uint8_t> data);
  void leave_bus(std::vector<std::shared_ptr<BusCamera>> &cameras);

  static constexpr std::size_t kRecorderDepth = 65536;

  bool loaded_ = false;                               // guarded by mutex
  std::vector<std::shared_ptr<BusCamera>> cameras_;   // guarded by mutex
  std::deque<WireControl> recorded_;                  // guarded by mutex
  std::set<libusb_context *> contexts_;               // guarded by mutex
};

// How often an idle event handler looks again at what it cannot be woken
// for: a camera that a test unplugged or stalled through the model's own
// controls, and a completion flag that another thread set.
inline constexpr std::chrono::milliseconds kEventTick{10};

}  // namespace vexil::standin
