// The EPC sensor family's driver instance, one per open EPC camera and the
// owner of that camera's chip-layer state. Without that state it serves no
// operation: each reports failure, and lens parameters and filters count as
// absent, so an EPC camera opens for raw capture only (its calibration load
// fails, frames are neither described nor decoded).
#include "driver/driver.h"

namespace vx::driver {

namespace {

class EpcDriver final : public Driver {
 public:
  int init(vexil_dev_t *) override { return 0; }
  void uninit() override {}
  // The calibration upload frame is described, so that its fetch can tell it.
  bool frame_get_info(vexil_frame_info_t &info, const vx_raw_frinfo_t &raw) override {
    if (raw.frfmt != 171) return false;
    info = {};
    info.frame_size = raw.frlen;
    info.frame_format = raw.frfmt;
    info.frame_idx = raw.fridx;
    info.width = raw.width;
    info.height = raw.height;
    return true;
  }
  int frame_decode(std::span<float>, int, std::span<const uint8_t>, const vexil_frame_info_t &) override {
    return -1;
  }
  bool has_lens_params() const override { return false; }
  bool lens_param_get(vx_lens_param_t &, int, int) override { return false; }
  int calib_load(int, int, int) override { return -1; }
  bool has_filters() const override { return false; }
  uint8_t filter_enable(int, std::span<const uint8_t>) override { return 0; }
  uint8_t filter_disable(int) override { return 0; }
  int reserved5() override { return -1; }
  int reserved6(int, int, int) override { return -1; }
  int reserved8() override { return -1; }
};

}  // namespace

std::unique_ptr<Driver> make_epc_driver() { return std::make_unique<EpcDriver>(); }

}  // namespace vx::driver
