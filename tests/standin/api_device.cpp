// Enumeration, descriptors, opening, configuration and interface claims.
#include <cstring>

#include "config_descriptor.h"
#include "objects.h"

using namespace vexil::standin;

namespace {

// Descriptors store the low byte first: 0x34 followed by 0x12 gives 0x1234. Both bytes must exist,
// so callers check the length beforehand.
uint16_t le16(const std::vector<uint8_t> &b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Builds a new device object for one enumeration. The descriptor and address getters answer from
// the fields filled here, without taking Bus::mutex.
std::unique_ptr<libusb_device> sight(libusb_context *ctx, const std::shared_ptr<BusCamera> &camera) {
  const vexil::vcam::Device &d = *camera->device;
  auto dev = std::make_unique<libusb_device>();
  dev->ctx = ctx;
  // Ties the object to this particular appearance of the camera; later calls ask
  // sighting.present() before they touch the bus.
  dev->sighting = {camera, camera->plug_epoch, d.generation()};
  dev->bus = d.bus();
  dev->port = d.port();
  dev->address = d.address();
  dev->speed = static_cast<int>(d.speed());
  dev->device_descriptor = d.device_descriptor();
  dev->config_descriptor = d.config_descriptor();
  return dev;
}

// The sighting shares ownership of the camera, so the reference stays valid after
// Bus::replace_cameras has dropped it from the bus.
BusCamera &camera_of(const libusb_device_handle *h) { return *h->dev->sighting.camera; }

// Result of a standard request that the host sends on the device's behalf.
int standard_request_result(vexil::vcam::Outcome outcome) {
  // There is no default case, so compilers can warn when Outcome gains a value that is not mapped
  // here.
  switch (outcome) {
    case vexil::vcam::Outcome::Ok: return LIBUSB_SUCCESS;
    case vexil::vcam::Outcome::Stall: return LIBUSB_ERROR_PIPE;
    case vexil::vcam::Outcome::NoAnswer: return LIBUSB_ERROR_TIMEOUT;
    case vexil::vcam::Outcome::Gone: return LIBUSB_ERROR_NO_DEVICE;
  }
  return LIBUSB_ERROR_OTHER;
}

// Claims are kept as one bit per interface in a uint32_t, so a larger limit would need a wider
// mask and shift.
constexpr int kMaxInterfaces = 32;

}  // namespace

extern "C" {

// Every call creates fresh device objects, so the same camera has a different pointer in each
// list. The caller gives the list back through libusb_free_device_list.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
  if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  ctx = resolve_context(ctx);
  if (ctx == nullptr) return LIBUSB_ERROR_INVALID_PARAM;  // no libusb_init(NULL) before
  std::vector<std::unique_ptr<libusb_device>> found;
  for (const auto &camera : bus.cameras())
    if (camera->on_bus && camera->device->attached()) found.push_back(sight(ctx, camera));
  // Allocated while found still owns the devices, so a throw here leaks nothing; the releases that
  // follow cannot throw. Two cameras give three slots, the last one null, and a result of 2. With
  // no camera the list is still an array, holding just the null.
  auto array = std::make_unique<libusb_device *[]>(found.size() + 1);
  for (std::size_t i = 0; i < found.size(); ++i) array[i] = found[i].release();
  array[found.size()] = nullptr;
  *list = array.release();
  return static_cast<ssize_t>(found.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
  if (list == nullptr) return;
  std::unique_ptr<libusb_device *[]> owned(list);
  // Without unref_devices only the array is freed, and the caller keeps one reference to each
  // device.
  if (unref_devices)
    for (libusb_device **d = list; *d != nullptr; ++d) libusb_unref_device(*d);
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
  if (dev != nullptr) dev->refs.fetch_add(1);
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
  if (dev == nullptr) return;
  // fetch_sub returns the old count, so exactly one thread sees 1 and the temporary unique_ptr
  // deletes the device. With a handle open, freeing the list takes the count from 2 to 1 and the
  // device lives on until libusb_close.
  if (dev->refs.fetch_sub(1) == 1) std::unique_ptr<libusb_device>{dev};
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
  if (dev == nullptr || desc == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  const auto &d = dev->device_descriptor;
  // The fixed part is 18 bytes long, which covers the highest index read below, 17.
  if (d.size() < LIBUSB_DT_DEVICE_SIZE) return LIBUSB_ERROR_IO;
  desc->bLength = d[0];
  desc->bDescriptorType = d[1];
  desc->bcdUSB = le16(d, 2);
  desc->bDeviceClass = d[4];
  desc->bDeviceSubClass = d[5];
  desc->bDeviceProtocol = d[6];
  desc->bMaxPacketSize0 = d[7];
  desc->idVendor = le16(d, 8);
  desc->idProduct = le16(d, 10);
  desc->bcdDevice = le16(d, 12);
  desc->iManufacturer = d[14];
  desc->iProduct = d[15];
  desc->iSerialNumber = d[16];
  desc->bNumConfigurations = d[17];
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                             struct libusb_config_descriptor **config) {
  if (dev == nullptr || config == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;  // the camera has one configuration
  // On success the caller owns the parsed copy and returns it through
  // libusb_free_config_descriptor.
  return parse_config_descriptor(dev->config_descriptor, config);
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev,
                                                    struct libusb_config_descriptor **config) {
  return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
  if (config != nullptr) free_config_descriptor(config);
}

// These getters need no lock, since they read what enumeration stored; dev must not be null.
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) { return dev->bus; }
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev) { return dev->port; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) { return dev->address; }
int LIBUSB_CALL libusb_get_device_speed(libusb_device *dev) { return dev->speed; }

// Opening is not exclusive: several handles may exist for one camera, and they compete only when
// claiming an interface.
int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
  if (dev == nullptr || dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  {
    std::lock_guard lock(Bus::get().mutex);
    if (!dev->sighting.present()) return LIBUSB_ERROR_NO_DEVICE;
  }
  auto handle = std::make_unique<libusb_device_handle>();
  // The handle holds its own reference, so the application may free the device list while the
  // handle stays open.
  handle->dev = libusb_ref_device(dev);
  *dev_handle = handle.release();
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle) {
  if (dev_handle == nullptr) return;
  std::unique_ptr<libusb_device_handle> handle(dev_handle);
  {
    std::lock_guard lock(Bus::get().mutex);
    libusb_context *ctx = handle->dev->ctx;
    // As libusb does: transfers still in flight are taken out of the
    // context (they never complete) and lose their device handle.
    for (auto it = ctx->flying.begin(); it != ctx->flying.end();) {
      // erase returns the next iterator, so the loop advances by itself only past transfers of
      // other handles.
      Transfer *t = *it;
      if (t->handle != dev_handle) {
        ++it;
        continue;
      }
      // Closing after an unplug is normal, so the message is limited to a device that is still
      // there.
      if (handle->dev->sighting.present())
        log(ctx, LIBUSB_LOG_LEVEL_ERROR, "do_close",
            "Device handle closed while transfer was still being processed, but the device is "
            "still connected as far as we know");
      t->flying = false;
      t->ctx = nullptr;
      t->handle = nullptr;
      // The application still holds the public transfer, which must not keep pointing at the
      // handle about to be freed.
      t->pub->dev_handle = nullptr;
      it = ctx->flying.erase(it);
    }
    // Removes just the entries this handle owns; claims of other handles on the same camera stay.
    auto &claims = camera_of(dev_handle).claims;
    for (auto it = claims.begin(); it != claims.end();)
      it = it->second == dev_handle ? claims.erase(it) : std::next(it);
  }
  // Comes last because it may free the device, through which the code above reaches the context
  // and the camera.
  libusb_unref_device(handle->dev);
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *dev_handle) { return dev_handle->dev; }

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *dev_handle, int configuration) {
  if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  if (!dev_handle->dev->sighting.present()) return LIBUSB_ERROR_NO_DEVICE;
  // -1 asks for the unconfigured state and is sent as value 0; any other number must be the one in
  // the configuration descriptor.
  if (configuration != -1 && configuration != config_value(dev_handle->dev->config_descriptor))
    return LIBUSB_ERROR_NOT_FOUND;
  if (dev_handle->claimed != 0) return LIBUSB_ERROR_BUSY;
  const uint8_t value = configuration == -1 ? 0 : static_cast<uint8_t>(configuration);
  // The value is the low byte of wValue and there is no data stage: configuration 1 is sent as 00
  // 09 01 00 00 00 00 00.
  const std::array<uint8_t, 8> setup{0x00 /* standard, to the device */,
                                     LIBUSB_REQUEST_SET_CONFIGURATION, value, 0, 0, 0, 0, 0};
  // Goes through Bus::control so that the request is recorded like any other.
  return standard_request_result(bus.control(camera_of(dev_handle), setup, {}).outcome);
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *dev_handle, int) {
  return dev_handle == nullptr ? LIBUSB_ERROR_INVALID_PARAM : LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number) {
  if (dev_handle == nullptr || interface_number < 0 || interface_number >= kMaxInterfaces)
    return LIBUSB_ERROR_INVALID_PARAM;
  std::lock_guard lock(Bus::get().mutex);
  if (!dev_handle->dev->sighting.present()) return LIBUSB_ERROR_NO_DEVICE;
  const uint32_t bit = 1u << interface_number;
  // Claims are not counted: claiming twice succeeds, and a single release undoes both.
  if (dev_handle->claimed & bit) return LIBUSB_SUCCESS;
  BusCamera &camera = camera_of(dev_handle);
  if (!config_has_interface(dev_handle->dev->config_descriptor, interface_number))
    return LIBUSB_ERROR_NOT_FOUND;
  // Another open handle (any context) holding it, or a driver the model
  // says keeps it, makes the interface busy, as the kernel does.
  auto holder = camera.claims.find(interface_number);
  // A claim left by a handle whose device is no longer present does not block; the assignment
  // below replaces it.
  const bool held = holder != camera.claims.end() && holder->second->dev->sighting.present();
  if (held || !camera.device->interface_claimable(interface_number)) return LIBUSB_ERROR_BUSY;
  // The map tells other handles who owns the interface, the mask tells this handle what it holds.
  // Both must change together; interface 3 sets bit 0x08.
  camera.claims[interface_number] = dev_handle;
  dev_handle->claimed |= bit;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number) {
  if (dev_handle == nullptr || interface_number < 0 || interface_number >= kMaxInterfaces)
    return LIBUSB_ERROR_INVALID_PARAM;
  std::lock_guard lock(Bus::get().mutex);
  const uint32_t bit = 1u << interface_number;
  if (!(dev_handle->claimed & bit)) return LIBUSB_ERROR_NOT_FOUND;
  dev_handle->claimed &= ~bit;
  BusCamera &camera = camera_of(dev_handle);
  auto it = camera.claims.find(interface_number);
  // leave_bus may have cleared the entry, or another handle may have taken it over, so it is
  // erased only if it is still this handle's.
  if (it != camera.claims.end() && it->second == dev_handle) camera.claims.erase(it);
  // The claim is dropped even when the device has gone; the result merely reports that.
  return dev_handle->dev->sighting.present() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *dev_handle, unsigned char endpoint) {
  if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Bus &bus = Bus::get();
  std::lock_guard lock(bus.mutex);
  if (!dev_handle->dev->sighting.present()) return LIBUSB_ERROR_NO_DEVICE;
  // The endpoint is the full address including the direction bit, such as 0x81 for IN endpoint 1.
  if (!config_has_endpoint(dev_handle->dev->config_descriptor, endpoint)) return LIBUSB_ERROR_NOT_FOUND;
  bus.clear_halt(camera_of(dev_handle), endpoint);
  return LIBUSB_SUCCESS;
}

}  // extern "C"
