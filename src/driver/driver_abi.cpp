// The exported operation tables: each slot finds the instance of the row it
// is given and calls into it. A row without an instance (a registry row from
// vexil_drv_find, or one whose device closed) gets the slot's failure value.
#include <cstring>

#include "core/guard.h"
#include "driver/driver.h"

namespace {

using vx::driver::Driver;
using vx::driver::instance_of;

// The failure value is 0 here, not -1, because init reports success as nonzero.
int op_init(vexil_drv_t *drv, vexil_dev_t *dev) {
  return VX_GUARDED(0, {
    Driver *d = instance_of(drv);
    return d != nullptr ? d->init(dev) : 0;
  });
}

// Does nothing for a row without an instance. Repeated calls are allowed, since Driver::uninit has
// to accept them.
void op_uninit(vexil_drv_t *drv) {
  VX_GUARDED_VOID({
    if (Driver *d = instance_of(drv)) d->uninit();
  });
}

// The driver takes references, so null pointers have to be turned away here. Its bool becomes
// exactly 1 or 0 for C callers.
uint8_t op_frame_get_info(vexil_drv_t *drv, vexil_frame_info_t *info, const vx_raw_frinfo_t *raw) {
  return VX_GUARDED(uint8_t{0}, {
    Driver *d = instance_of(drv);
    if (d == nullptr || info == nullptr || raw == nullptr) return uint8_t{0};
    return static_cast<uint8_t>(d->frame_get_info(*info, *raw) ? 1 : 0);
  });
}

// A destination of 10 bytes becomes a span of 2 floats. A null pointer or a size of 0 or below
// becomes an empty span, so a negative size never turns into a huge unsigned one. The source is
// passed as bytes, which keeps an odd length exact.
int op_frame_decode(vexil_drv_t *drv, float *dst, int dst_size, int type, const uint16_t *src, int src_size,
                    const vexil_frame_info_t *info) {
  return VX_GUARDED(-1, {
    Driver *d = instance_of(drv);
    if (d == nullptr || info == nullptr) return -1;
    // Sizes are in bytes; only whole floats of the destination are written.
    const std::size_t floats = dst != nullptr && dst_size > 0 ? static_cast<std::size_t>(dst_size) / 4 : 0;
    const std::size_t bytes = src != nullptr && src_size > 0 ? static_cast<std::size_t>(src_size) : 0;
    return d->frame_decode(std::span<float>(dst, floats), type,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(src), bytes), *info);
  });
}

// has_lens_params is asked before the call, so a driver without lens parameters gives 0 and `lens`
// is left alone.
uint8_t op_lens_param_get(vexil_drv_t *drv, vx_lens_param_t *lens, int width, int height) {
  return VX_GUARDED(uint8_t{0}, {
    Driver *d = instance_of(drv);
    if (d == nullptr || lens == nullptr || !d->has_lens_params()) return uint8_t{0};
    return static_cast<uint8_t>(d->lens_param_get(*lens, width, height) ? 1 : 0);
  });
}

int op_reserved5(vexil_drv_t *drv) {
  return VX_GUARDED(-1, {
    Driver *d = instance_of(drv);
    return d != nullptr ? d->reserved5() : -1;
  });
}

int op_reserved6(vexil_drv_t *drv, int a, int b, int c) {
  return VX_GUARDED(-1, {
    Driver *d = instance_of(drv);
    return d != nullptr ? d->reserved6(a, b, c) : -1;
  });
}

// The driver's result is passed on unchanged; -1 for a missing instance fits its rule that a
// negative value means failure.
int op_calib_load(vexil_drv_t *drv, int a, int b, int c) {
  return VX_GUARDED(-1, {
    Driver *d = instance_of(drv);
    return d != nullptr ? d->calib_load(a, b, c) : -1;
  });
}

int op_reserved8(vexil_drv_t *drv) {
  return VX_GUARDED(-1, {
    Driver *d = instance_of(drv);
    return d != nullptr ? d->reserved8() : -1;
  });
}

// A missing argument does not stop the call: a null `arg` or a size of 0 or below reaches the
// driver as an empty span, and the driver decides whether the filter can do without one.
uint8_t op_filter_enable(vexil_drv_t *drv, int id, void *arg, int arg_size) {
  return VX_GUARDED(uint8_t{0}, {
    Driver *d = instance_of(drv);
    if (d == nullptr || !d->has_filters()) return uint8_t{0};
    const std::size_t n = arg != nullptr && arg_size > 0 ? static_cast<std::size_t>(arg_size) : 0;
    return d->filter_enable(id, std::span<const uint8_t>(static_cast<const uint8_t *>(arg), n));
  });
}

// The order of the && matters: has_filters is asked only once the instance is known to exist.
uint8_t op_filter_disable(vexil_drv_t *drv, int id) {
  return VX_GUARDED(uint8_t{0}, {
    Driver *d = instance_of(drv);
    return d != nullptr && d->has_filters() ? d->filter_disable(id) : uint8_t{0};
  });
}

}  // namespace

// The TI stub has neither lens parameters nor filters: those slots stay empty.
extern "C" VEXIL_API const vexil_drv_ops_t g_vexil_driver_op_ti = {
    op_init,      op_uninit,     op_frame_get_info, op_frame_decode, nullptr,          op_reserved5,
    op_reserved6, op_calib_load, op_reserved8,      nullptr,         nullptr,
};

// The slots are filled by position, so this order has to follow the fields of vexil_drv_ops_t.
// op_reserved5 and op_reserved8 have the same signature, and swapping them would still compile.
extern "C" VEXIL_API const vexil_drv_ops_t g_vexil_driver_op_epc = {
    op_init,      op_uninit,     op_frame_get_info, op_frame_decode,  op_lens_param_get, op_reserved5,
    op_reserved6, op_calib_load, op_reserved8,      op_filter_enable, op_filter_disable,
};
