// The EPC driver's calibration: fetching the camera's own DRNU calibration
// from its flash into the data folder, and the lens parameters.
//
// Runs on the application thread that opens or fetches; the upload frame
// arrives through the device's normal capture path.
#pragma once

#include <cstdint>

#include "chip/chip.h"
#include "driver/calib_package.h"
#include "vexil.h"

namespace vx::driver::epc {

// The DRNU file names of set 0 and set 1 (the private block's calib_names).
struct CalibNames {
  char dist[2][256];
  char param[2][256];
};

// The calib_load slot: fills `names` from the chip's identity and, when the
// distance images of the set in use are missing, fetches the package and
// re-runs the sensor configuration. 0 when the files are present or the
// fetch ran, -1 when the camera refused it (no valid package, the upload
// mode or the information read failed, a package size out of bounds).
int calib_load(vexil_dev_t *dev, vx::chip::Chip &chip, CalibNames &names);

// vexil_calib_fetch on a device whose chip is `chip`: a VEXIL_CALIB_* result.
int fetch(vexil_dev_t *dev, vx::chip::Chip &chip, bool force, vexil_calib_progress_cb_t progress, void *ctx);

// How a download ended.
enum class Download {
  refused,      // nothing fetched: mode switch, information, package size
  no_frame,     // the package frame did not arrive, or another frame did
  not_unpacked, // stored, but unpacking or splitting failed
  unpacked,     // the DRNU files are in place
};

// _load_calib_data: the download into "calibration.bin" and its unpacking.
// The camera is back in mode 0 on every path after the mode switch.
Download load_calib_data(vexil_dev_t *dev, const Unpack &u);

// The lens parameters of one driver instance.
class LensParams {
 public:
  // The built-in values until reloaded.
  const vx_lens_param_t &value() const { return lens_; }
  // _vx_update_len_param: reloads from "lens_param.txt" in the data folder;
  // the values read stay in effect even when the file is incomplete.
  bool reload(vexil_dev_t *dev);
  // epc_lens_param_get: the values for a width x height frame.
  bool scaled(vx_lens_param_t &out, int width, int height) const { return scale_lens(lens_, out, width, height); }

 private:
  vx_lens_param_t lens_ = kBuiltInLens;
};

}  // namespace vx::driver::epc
