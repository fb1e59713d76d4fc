// The chip drivers. Each open device owns one driver instance, created from
// the constant registry by the chip code in its product text. The exported
// registry rows and operation tables are the C face of the same drivers: a
// device's own row carries that device in `dev` and its instance in `priv`,
// and every slot of a table calls into the instance of the row it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "vexil.h"

namespace vx::driver {

// One device's driver. Runs on application threads only; the device layer
// keeps the instance alive (and the device open) for every call into it.
class Driver {
 public:
  virtual ~Driver() = default;
  Driver() = default;
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  // Binds the instance to the open device record. Nonzero on success.
  virtual int init(vexil_dev_t *dev) = 0;
  // Releases what init set up; may be called more than once.
  virtual void uninit() = 0;
  // Describes a raw frame for the application; false when it cannot.
  virtual bool frame_get_info(vexil_frame_info_t &info, const vx_raw_frinfo_t &raw) = 0;
  // Decodes the raw samples `src` into `dst` as `type` (VEXIL_DECODE_*),
  // described by `info`. Returns the frame's size in bytes, negative on
  // failure; never writes past `dst` nor reads past `src`.
  virtual int frame_decode(std::span<float> dst, int type, std::span<const uint8_t> src,
                           const vexil_frame_info_t &info) = 0;
  // Whether the driver has lens parameters at all (an empty table slot).
  virtual bool has_lens_params() const = 0;
  // The lens parameters for a width × height image; false when not filled.
  virtual bool lens_param_get(vx_lens_param_t &lens, int width, int height) = 0;
  // Loads the camera's calibration; negative on failure.
  virtual int calib_load(int a, int b, int c) = 0;
  // Whether the driver has filters at all (empty table slots).
  virtual bool has_filters() const = 0;
  virtual uint8_t filter_enable(int id, std::span<const uint8_t> arg) = 0;
  virtual uint8_t filter_disable(int id) = 0;
  // The table's reserved slots.
  virtual int reserved5() = 0;
  virtual int reserved6(int a, int b, int c) = 0;
  virtual int reserved8() = 0;
};

// The registry row serving `product` (the 32-byte field of a device record,
// terminated or not), or null. Logs the match as vexil_drv_find does.
const vexil_drv_t *find_row(const char (&product)[32]);

// A fresh instance of the driver of a registry row found by find_row.
std::unique_ptr<Driver> create(const vexil_drv_t &row);

// The instance behind a row, or null for a registry row (no device).
inline Driver *instance_of(const vexil_drv_t *row) {
  return row != nullptr ? static_cast<Driver *>(row->priv) : nullptr;
}

// The instances of the two drivers.
std::unique_ptr<Driver> make_ti_driver();
std::unique_ptr<Driver> make_epc_driver();

}  // namespace vx::driver
