// The data and firmware transfers on a device record.
#include "device/device.h"
#include "core/log.h"
#include "transfer/transfer_api.h"

namespace {

// Runs `run` on the device's low-level handle with api_busy set.
template <typename Run>
int on_open_device(const char *name, vexil_dev_t *dev, Run run) {
  vx::core::DeviceState *st = vx::core::open_state_of(dev);
  if (st == nullptr) {
    VX_DBG("[%s] Wrong params\n", name);
    return -1;
  }
  vx::core::ApiBusy busy(dev);
  return run(&st->ll);
}

}  // namespace

extern "C" {

VEXIL_API int vexil_firmware_upgrade(vexil_dev_t *dev, uint8_t type, uint16_t version, const char *path) {
  try {
    return on_open_device("vexil_firmware_upgrade", dev, [&](vexil_ll_t *ll) {
      return vx::transfer::bin_data_write(ll, type, version, path);
    });
  } catch (...) {
    return -1;
  }
}

VEXIL_API int vexil_data_download(vexil_dev_t *dev, const char *path, uint8_t type, uint16_t version,
                                  uint32_t /*addr*/) {
  try {
    return on_open_device("vexil_data_download", dev, [&](vexil_ll_t *ll) {
      return vx::transfer::bin_data_write(ll, type, version, path);
    });
  } catch (...) {
    return -1;
  }
}

VEXIL_API int vexil_data_upload(vexil_dev_t *dev, uint8_t type, const char *path) {
  try {
    return on_open_device("vexil_data_upload", dev,
                          [&](vexil_ll_t *ll) { return vx::transfer::bin_data_read(ll, type, path); });
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
