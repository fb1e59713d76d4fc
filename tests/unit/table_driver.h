// A driver whose operations are the slots of a C table, so that a test can
// give an open device exactly the driver behaviour it needs. An empty slot
// fails, and empty lens or filter slots make those absent.
#pragma once

#include <memory>
#include <utility>

#include "device/device.h"

namespace vx::test {

class TableDriver final : public vx::driver::Driver {
 public:
  explicit TableDriver(const vexil_drv_ops_t &ops) : ops_(ops) {}
  int init(vexil_dev_t *dev) override { return ops_.init != nullptr ? ops_.init(&row_, dev) : 0; }
  void uninit() override {
    if (ops_.uninit != nullptr) ops_.uninit(&row_);
  }
  bool frame_get_info(vexil_frame_info_t &info, const vx_raw_frinfo_t &raw) override {
    return ops_.frame_get_info != nullptr && ops_.frame_get_info(&row_, &info, &raw) != 0;
  }
  int frame_decode(std::span<float> dst, int type, std::span<const uint8_t> src,
                   const vexil_frame_info_t &info) override {
    if (ops_.frame_decode == nullptr) return -1;
    return ops_.frame_decode(&row_, dst.data(), static_cast<int>(dst.size() * 4), type,
                             reinterpret_cast<const uint16_t *>(src.data()), static_cast<int>(src.size()), &info);
  }
  bool has_lens_params() const override { return ops_.lens_param_get != nullptr; }
  bool lens_param_get(vx_lens_param_t &lens, int w, int h) override {
    return ops_.lens_param_get != nullptr && ops_.lens_param_get(&row_, &lens, w, h) != 0;
  }
  int calib_load(int a, int b, int c) override {
    return ops_.calib_load != nullptr ? ops_.calib_load(&row_, a, b, c) : -1;
  }
  bool has_filters() const override { return ops_.filter_enable != nullptr || ops_.filter_disable != nullptr; }
  uint8_t filter_enable(int id, std::span<const uint8_t> arg) override {
    return ops_.filter_enable != nullptr
               ? ops_.filter_enable(&row_, id, const_cast<uint8_t *>(arg.data()), static_cast<int>(arg.size()))
               : 0;
  }
  uint8_t filter_disable(int id) override {
    return ops_.filter_disable != nullptr ? ops_.filter_disable(&row_, id) : 0;
  }
  int reserved5() override { return 0; }
  int reserved6(int, int b, int) override { return b; }
  int reserved8() override { return 1; }

 private:
  vexil_drv_ops_t ops_;
  vexil_drv_t row_{"table", "XX", &ops_, nullptr, this};
};

// Serves an open device with a TableDriver for the scope, then gives the
// device its own driver back.
class ScopedTableDriver {
 public:
  ScopedTableDriver(vexil_dev_t &dev, const vexil_drv_ops_t &ops)
      : st_(*vx::device::state_of(&dev)),
        saved_(std::exchange(st_.driver, std::make_unique<TableDriver>(ops))) {}
  ~ScopedTableDriver() { st_.driver = std::move(saved_); }
  ScopedTableDriver(const ScopedTableDriver &) = delete;
  ScopedTableDriver &operator=(const ScopedTableDriver &) = delete;

 private:
  vx::device::DeviceState &st_;
  std::unique_ptr<vx::driver::Driver> saved_;
};

}  // namespace vx::test
