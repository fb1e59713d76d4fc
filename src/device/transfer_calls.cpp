// The data and firmware transfers on a device record.
#include "core/guard.h"
#include "core/log.h"
#include "device/device.h"
#include "transfer/transfer_api.h"

namespace {

// Runs `run` on the device's low-level handle within one device call.
template <typename Run>
int on_open_device(const char *name, vexil_dev_t *dev, Run run) {
  // Lives until the function returns, so the whole transfer in `run` happens within this one call.
  // A device that does not pass the test below ends here with -1 and `run` is not called.
  vx::device::DeviceCall call(dev);
  if (!call) {
    VX_DBG("[%s] Wrong params\n", name);
    return -1;
  }
  // Declared after `call` and so destroyed before it: the transport use ends while the device call
  // is still held.
  vx::device::TransportUse use(*call.state());
  return run(&call->ll);
}

}  // namespace

extern "C" {

VEXIL_API int vexil_firmware_upgrade(vexil_dev_t *dev, uint8_t type, uint16_t version, const char *path) {
  return VX_GUARDED(-1, {
    return on_open_device("vexil_firmware_upgrade", dev, [&](vexil_ll_t *ll) {
      return vx::transfer::bin_data_write(ll, type, version, path);
    });
  });
}

// Same write as vexil_firmware_upgrade, but `path` comes ahead of `type` here; the lambda puts the
// arguments back into the order bin_data_write takes.
VEXIL_API int vexil_data_download(vexil_dev_t *dev, const char *path, uint8_t type, uint16_t version,
                                  uint32_t /*addr*/) {
  return VX_GUARDED(-1, {
    return on_open_device("vexil_data_download", dev, [&](vexil_ll_t *ll) {
      return vx::transfer::bin_data_write(ll, type, version, path);
    });
  });
}

VEXIL_API int vexil_data_upload(vexil_dev_t *dev, uint8_t type, const char *path) {
  return VX_GUARDED(-1, {
    return on_open_device("vexil_data_upload", dev,
                          [&](vexil_ll_t *ll) { return vx::transfer::bin_data_read(ll, type, path); });
  });
}

}  // extern "C"
