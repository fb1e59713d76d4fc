/*
 * Keeps the process-wide set of virtual cameras and carries control requests to them. The set is
 * loaded from an environment variable on first use and can later be replaced or extended, which
 * wakes the registered contexts. Requests go through control or clear_halt, and both add an entry
 * to a bounded log. The methods take no lock themselves, so callers hold the bus mutex around
 * them.
 */
#include "bus.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "objects.h"

namespace vexil::standin {

Bus &Bus::get() {
  static Bus *const bus = new Bus;  // never destroyed, see the header
  return *bus;
}

const std::vector<std::shared_ptr<BusCamera>> &Bus::cameras() {
  if (!loaded_) {
    // Set before parsing, so a bad setting is reported once and not tried again on every call.
    loaded_ = true;
    const char *setting = std::getenv("VEXIL_STANDIN_VCAM");
    if (setting != nullptr && *setting != '\0') replace_cameras(setting);
  }
  return cameras_;
}

// Returns the new number of cameras, or -1 with the old set untouched. An empty setting is valid
// and removes every camera.
int Bus::replace_cameras(std::string_view setting) {
  std::vector<std::unique_ptr<vcam::Device>> devices;
  try {
    if (!setting.empty()) devices = vcam::make_devices(setting);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "libusb stand-in: bad camera setting \"%.*s\": %s\n",
                 static_cast<int>(setting.size()), setting.data(), e.what());
    return -1;
  }
  loaded_ = true;
  // Device objects already handed out share these cameras, so they must be marked as off the bus,
  // not merely dropped from the list.
  leave_bus(cameras_);
  cameras_.clear();
  for (auto &d : devices) cameras_.push_back(std::make_shared<BusCamera>(std::move(d)));
  wake_all_contexts();
  return static_cast<int>(cameras_.size());
}

int Bus::adopt(std::unique_ptr<vcam::Device> device) {
  // Must come before the push: a first load happening later would replace the set and lose the
  // adopted camera.
  cameras();  // an adopted camera joins the cameras of the setting
  cameras_.push_back(std::make_shared<BusCamera>(std::move(device)));
  wake_all_contexts();
  // The index of the new camera: with two already present it is 2.
  return static_cast<int>(cameras_.size()) - 1;
}

void Bus::leave_bus(std::vector<std::shared_ptr<BusCamera>> &cameras) {
  for (auto &c : cameras) {
    c->on_bus = false;
    c->claims.clear();
  }
}

vcam::TransferResult Bus::control(BusCamera &camera, std::span<const uint8_t, 8> setup,
                                  std::span<uint8_t> data) {
  vcam::TransferResult result = camera.device->control(setup, data);
  if (result.length > data.size()) result.length = data.size();  // a model cannot overfill
  // first() requires a length within the span, which the clamp above ensures.
  record(camera, setup, result, data.first(result.length));
  return result;
}

void Bus::clear_halt(BusCamera &camera, uint8_t endpoint) {
  camera.device->clear_halt(endpoint);
  // CLEAR_FEATURE, recipient endpoint, feature ENDPOINT_HALT, wIndex = endpoint.
  const std::array<uint8_t, 8> setup{0x02, 0x01, 0x00, 0x00, endpoint, 0x00, 0x00, 0x00};
  record(camera, setup, {vcam::Outcome::Ok, 0}, {});
}

void Bus::record(const BusCamera &camera, std::span<const uint8_t, 8> setup,
                 vcam::TransferResult result, std::span<const uint8_t> data) {
  WireControl w;
  w.bus = camera.device->bus();
  w.port = camera.device->port();
  std::copy(setup.begin(), setup.end(), w.setup.begin());
  w.outcome = result.outcome;
  w.data.assign(data.begin(), data.end());
  // Dropping the oldest entry before adding one keeps the log at kRecorderDepth entries at most.
  if (recorded_.size() == kRecorderDepth) recorded_.pop_front();
  recorded_.push_back(std::move(w));
}

void Bus::wake_all_contexts() {
  for (libusb_context *ctx : contexts_) ctx->work.notify_all();
}

}  // namespace vexil::standin
