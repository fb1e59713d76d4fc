// Device handles: listing, opening, closing and resetting cameras.
#include "device/device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/data_path.h"
#include "core/log.h"
#include "platform/clock.h"

namespace {

vexil_dev_t g_default_dev{};
std::atomic<vexil_dev_t *> g_current_dev{nullptr};

constexpr int kStreamFrames = 10;
constexpr int kBusyWaitLooks = 30;
constexpr unsigned kBusyWaitStepMs = 100;

using vx::core::DeviceState;

// Copies a parameter value as text: at most its 18 bytes, zero-filled to 32.
void copy_param_text(char (&dst)[32], const vexil_param_t &p) {
  std::memset(dst, 0, sizeof dst);
  std::size_t n = 0;
  while (n < sizeof p.param_val && p.param_val[n] != 0) ++n;
  std::memcpy(dst, p.param_val, n);
}

template <std::size_t N>
void copy_param_bytes(uint8_t (&dst)[N], const vexil_param_t &p) {
  const std::size_t n = std::min<std::size_t>(std::min<std::size_t>(p.param_val_len, N), sizeof p.param_val);
  std::memcpy(dst, p.param_val, n);
}

void release_state(vexil_dev_t *dev) {
  delete vx::core::state_of(dev);
  dev->handle = nullptr;
}

// The common end of a failed open.
vexil_dev_t *fail_open(vexil_dev_t *dev) {
  if (DeviceState *st = vx::core::state_of(dev)) st->is_open = 0;
  release_state(dev);
  if (dev->free_on_close) std::free(dev);
  vx::core::set_current_device(nullptr);
  return nullptr;
}

}  // namespace

namespace vx::core {

vexil_dev_t *current_device() { return g_current_dev.load(); }
void set_current_device(vexil_dev_t *dev) { g_current_dev.store(dev); }

namespace {
// Both records carry the same location fields under the same names.
template <class To, class From>
void copy_location_fields(To &dst, const From &src) {
  dst.fd = src.fd;
  dst.usb_bus_num = src.usb_bus_num;
  dst.usb_port_num = src.usb_port_num;
  dst.usb_addr = src.usb_addr;
  dst.usb_speed = src.usb_speed;
  std::memcpy(dst.reserved0, src.reserved0, sizeof dst.reserved0);
  dst.location_valid = src.location_valid;
}
}  // namespace

void copy_location(vexil_dev_t &dst, const vexil_ll_t &src) { copy_location_fields(dst, src); }
void copy_location(vexil_ll_t &dst, const vexil_dev_t &src) { copy_location_fields(dst, src); }

}  // namespace vx::core

extern "C" {

VEXIL_API int vexil_dev_list(vexil_dev_t *dev_list, int num) {
  if (dev_list == nullptr || num <= 0) {
    VX_ERR("[%s]   wrong params: dev_list=%p, dev_list_num=%d \n", "vexil_dev_list",
           static_cast<void *>(dev_list), num);
    return 0;
  }
  try {
    std::memset(static_cast<void *>(dev_list), 0, sizeof(vexil_dev_t) * static_cast<std::size_t>(num));
    std::vector<vexil_ll_t> lls(static_cast<std::size_t>(num));
    const int found = vexil_ll_dev_list(lls.data(), num);
    const int count = found < 0 ? 0 : (found > num ? num : found);
    for (int i = 0; i < count; ++i) vx::core::copy_location(dev_list[i], lls[static_cast<std::size_t>(i)]);
    return count;
  } catch (...) {
    return 0;
  }
}

VEXIL_API vexil_dev_t *vexil_dev_open(vexil_dev_t *dev) {
  try {
    if (dev == nullptr) {
      if (g_default_dev.handle != nullptr) {
        VX_ERR("[%s] default device may not close properly!", "vexil_dev_open");
        return nullptr;
      }
      std::memset(static_cast<void *>(&g_default_dev), 0, sizeof g_default_dev);
      dev = &g_default_dev;
    }
    if (DeviceState *st = vx::core::state_of(dev); st != nullptr && st->is_open.load()) {
      VX_WRN("[%s] device not close correctly. close it..\n", "vexil_dev_open");
      const uint8_t keep_free = dev->free_on_close;
      dev->free_on_close = 0;  // the record itself lives on into the new open
      vexil_dev_close(dev);
      dev->free_on_close = keep_free;
    }
    if (dev->handle == nullptr) {
      auto fresh = std::unique_ptr<DeviceState>(new (std::nothrow) DeviceState());
      if (!fresh) return fail_open(dev);
      vx::core::copy_location(fresh->ll, *dev);
      dev->handle = fresh.release();
    }
    DeviceState *st = vx::core::state_of(dev);

    VX_DBG("[%s] open vexil device @ %p\n", "vexil_dev_open", static_cast<void *>(dev));
    if (vexil_ll_dev_open(&st->ll) == nullptr) {
      VX_ERR("[%s] open device failed!\n", "vexil_dev_open");
      // A failed open may leave transport state behind for a retry; nobody
      // retries on this handle, so it is released with it.
      vexil_ll_dev_close(&st->ll);
      return fail_open(dev);
    }
    vx::core::copy_location(*dev, st->ll);
    dev->path = const_cast<char *>(vx::core::path_prefix());
    st->is_open = 1;

    vexil_param_t info[4] = {};
    info[0].param_id = PARAM_IDENT_TEXT;
    info[1].param_id = PARAM_PRODUCT;
    info[2].param_id = PARAM_IDENT_DATA;
    info[3].param_id = PARAM_VERSION;
    if (!vx::core::param_batch_get(dev, info, 4)) {
      VX_WRN("[%s]  cannot get info of device\n", "vexil_dev_open");
      vexil_ll_dev_close(&st->ll);
      return fail_open(dev);
    }
    copy_param_text(dev->ident_text, info[0]);
    copy_param_text(dev->product, info[1]);
    std::memset(dev->ident_data, 0, sizeof dev->ident_data);
    copy_param_bytes(dev->ident_data, info[2]);
    std::memset(dev->version, 0, sizeof dev->version);
    copy_param_bytes(dev->version, info[3]);

    st->drv = vexil_drv_find(dev);
    if (st->drv == nullptr) {
      VX_ERR("[%s] cannot find driver for device: product=%s\n", "vexil_dev_open", dev->product);
      vexil_ll_dev_close(&st->ll);
      return fail_open(dev);
    }

    vx_stream_cfg_t cfg{kStreamFrames};
    st->stream = vx_stream_create(&cfg);
    if (st->stream == nullptr) {
      VX_ERR("[%s] vx_stream_create failed\n", "vexil_dev_open");
      std::exit(-1);
    }

    vx::core::set_api_busy(dev, false);
    st->capturing = 0;
    st->cap.cap_stopped = 1;
    vx::core::set_current_device(dev);

    // A driver row whose slots are not filled yet cannot serve the camera;
    // an empty slot counts as failure and is never called.
    const vexil_drv_ops_t *ops = st->drv->ops;
    if (ops != nullptr && ops->init != nullptr) ops->init(st->drv, dev);
    const int calib = (ops != nullptr && ops->calib_load != nullptr) ? ops->calib_load(st->drv, 0, 0, 2) : -1;
    if (calib < 0) VX_ERR("[%s] Load calibration data failed\n", "vexil_dev_open");
    return dev;
  } catch (...) {
    return dev != nullptr ? fail_open(dev) : nullptr;
  }
}

VEXIL_API vexil_dev_t *vexil_dev_open_by_fd(int /*fd*/) {
  VX_ERR("[%s] vexil_dev_open_by_fd currently only support in android!\n", "vexil_dev_open_by_fd");
  return nullptr;
}

VEXIL_API void vexil_dev_close(vexil_dev_t *dev) {
  try {
    VX_DBG("[%s] close vexil device @ %p\n", "vexil_dev_close", static_cast<void *>(dev));
    DeviceState *st = vx::core::state_of(dev);
    if (st == nullptr) return;
    if (st->capturing.load() && !vexil_cap_stop(dev)) VX_ERR("[%s] stop capture failed!\n", "vexil_dev_close");
    // Refuse new calls, let the ones in flight finish, and only then take the
    // transport away: closing it first would free state that a command on
    // another thread is still using.
    st->is_open = 0;
    int looks = 0;
    while (vx::core::api_busy(dev) && looks < kBusyWaitLooks) {
      vx::platform::sleep_ms(kBusyWaitStepMs);
      ++looks;
    }
    if (vx::core::api_busy(dev)) VX_WRN("[%s]  api wait timeout\n", "vexil_dev_close");
    vexil_ll_dev_close(&st->ll);
    if (st->drv != nullptr && st->drv->ops != nullptr && st->drv->ops->uninit != nullptr)
      st->drv->ops->uninit(st->drv);
    if (st->stream != nullptr) vx_stream_destroy(st->stream);
    release_state(dev);
    if (dev->free_on_close) std::free(dev);
    vx::core::set_current_device(nullptr);
  } catch (...) {
  }
}

VEXIL_API uint8_t vexil_dev_reset(vexil_dev_t *dev, int target) {
  VX_DBG("[%s] rest device (target=%d)\n", "vexil_dev_reset", target);
  DeviceState *st = vx::core::open_state_of(dev);
  if (st == nullptr) {
    VX_ERR("[%s]  Device handler Is NULL!\r\n", "vexil_dev_reset");
    return 0;
  }
  if (target > 8) {
    VX_ERR("[%s] wrong reset target: %d\n", "vexil_dev_reset", target);
    return 0;
  }
  vx::core::ApiBusy busy(dev);
  const uint8_t ok = vexil_ll_dev_reset(&st->ll, target);
  // An interface reset reopens the camera, possibly at a new address.
  vx::core::copy_location(*dev, st->ll);
  return ok;
}

VEXIL_API vexil_drv_t *vexil_dev_get_drv(vexil_dev_t *dev) {
  DeviceState *st = vx::core::state_of(dev);
  return st != nullptr ? st->drv : nullptr;
}

}  // extern "C"
