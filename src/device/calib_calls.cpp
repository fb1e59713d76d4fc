// The calibration fetch of an open EPC camera, on demand.
#include "chip/chip.h"
#include "core/guard.h"
#include "core/log.h"
#include "device/device.h"
#include "driver/epc_calib.h"

// A closed device and a missing chip layer return the same code; only the log tells them apart.
// The call object stays in scope until fetch returns, and any nonzero force counts as true.
extern "C" VEXIL_API int vexil_calib_fetch(vexil_dev_t *dev, int force, vexil_calib_progress_cb_t progress,
                                           void *ctx) {
  return VX_GUARDED(VEXIL_CALIB_ERR_ARG, {
    static const char *const kName = "vexil_calib_fetch";
    vx::device::DeviceCall call(dev);
    if (!call) {
      VX_ERR("[%s] device not open\n", kName);
      return VEXIL_CALIB_ERR_ARG;
    }
    vx::chip::Chip *chip = vx::chip::find(dev);
    if (chip == nullptr) {
      VX_ERR("[%s] no chip layer bound to the device\n", kName);
      return VEXIL_CALIB_ERR_ARG;
    }
    return vx::driver::epc::fetch(dev, *chip, force != 0, progress, ctx);
  });
}
