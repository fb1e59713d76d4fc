// The transfers on a device record, and the progress callback.
#include <mutex>

#include "core/device.h"
#include "core/log.h"
#include "output/transfer_progress.h"

namespace {

// The callback and its context change together under one lock, so a reader never pairs a new
// function with an old context. There is one pair for the process, not one per device.
struct Progress {
  std::mutex mutex;
  vexil_transfer_progress_cb_t cb = nullptr;  // guarded by mutex
  void *ctx = nullptr;                        // guarded by mutex
};

Progress &progress() {
  static Progress p;
  return p;
}

// Runs `run` on the device's low-level handle with api_busy set.
template <typename Run>
int on_open_device(const char *name, vexil_dev_t *dev, Run run) {
  vx::core::DeviceState *st = vx::core::open_state_of(dev);
  if (st == nullptr) {
    VX_DBG("[%s] Wrong params\n", name);
    return -1;
  }
  // Set only once the device is known to be open, and held until `run` returns or throws.
  vx::core::ApiBusy busy(dev);
  return run(&st->ll);
}

}  // namespace

namespace vx::transfer {

void report_progress(uint32_t done, uint32_t total) {
  vexil_transfer_progress_cb_t cb;
  void *ctx;
  {
    // The pair is copied and the lock dropped before the call, so a callback may itself call
    // vexil_transfer_set_progress without deadlock. A call already under way can still use the old
    // context after a replacement, so that context must outlive it.
    std::lock_guard lock(progress().mutex);
    cb = progress().cb;
    ctx = progress().ctx;
  }
  if (cb != nullptr) cb(done, total, ctx);
}

}  // namespace vx::transfer

extern "C" {

VEXIL_API int vexil_firmware_upgrade(vexil_dev_t *dev, uint8_t type, uint16_t version, const char *path) {
  // No exception may cross the C boundary; one ends as -1, the same result as a device that is not
  // open.
  try {
    return on_open_device("vexil_firmware_upgrade", dev, [&](vexil_ll_t *ll) {
      // The address is fixed at 0 here, while vexil_data_download passes the caller's through the
      // same write.
      return vexil_bin_data_write(ll, type, version, 0, path);
    });
  } catch (...) {
    return -1;
  }
}

VEXIL_API int vexil_data_download(vexil_dev_t *dev, const char *path, uint8_t type, uint16_t version,
                                  uint32_t addr) {
  try {
    return on_open_device("vexil_data_download", dev, [&](vexil_ll_t *ll) {
      return vexil_bin_data_write(ll, type, version, addr, path);
    });
  } catch (...) {
    return -1;
  }
}

VEXIL_API int vexil_data_upload(vexil_dev_t *dev, uint8_t type, const char *path) {
  try {
    return on_open_device("vexil_data_upload", dev,
                          [&](vexil_ll_t *ll) { return vexil_bin_data_read(ll, type, path); });
  } catch (...) {
    return -1;
  }
}

// A null `cb` turns reporting off.
VEXIL_API void vexil_transfer_set_progress(vexil_transfer_progress_cb_t cb, void *ctx) {
  std::lock_guard lock(progress().mutex);
  progress().cb = cb;
  progress().ctx = ctx;
}

}  // extern "C"
