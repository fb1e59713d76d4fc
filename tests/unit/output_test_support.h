// Fixtures of the output tests: a scratch folder with the log in a file, and
// an open T0 (stub driver) device on a fake transport.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/device.h"
#include "table_driver.h"
#include "test_support.h"
#include "transport/ll.h"
#include "vexil.h"

namespace vx::test {

// The transport: one camera that answers parameter reads with `product`.
struct FakeCamera {
  static inline std::string product = "VX-T0-1.0";

  static uint8_t ok() { return 1; }
  static void nothing() {}
  static void set_debug(int) {}
  static vexil_ll_t *open(vexil_ll_t *ll) {
    ll->priv = ll;
    ll->ops = &ops;
    ll->location_valid = 1;
    return ll;
  }
  static void close(vexil_ll_t *ll) { ll->priv = nullptr; }
  static int list(vexil_ll_t *, int) { return 1; }
  static uint8_t param_get(vexil_ll_t *, vexil_wire_param_t *items, int n) {
    for (int i = 0; i < n; ++i) {
      std::memset(items[i].val, 0, sizeof items[i].val);
      items[i].len = 0;
      if (items[i].id != PARAM_PRODUCT) continue;
      items[i].len = static_cast<uint8_t>(product.size());
      std::memcpy(items[i].val, product.data(), product.size());
    }
    return 1;
  }
  static inline const vexil_ll_ops_t ops = {ok,      nothing, set_debug, open,    open,    close,
                                            list,    nullptr, nullptr,   nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr,   nullptr, param_get};
};

// Runs in a scratch folder; library messages of every level go to
// `log_name` only.
class LogFileTest : public ::testing::Test {
 protected:
  explicit LogFileTest(const char *log_name) : log_name_(log_name) {}
  void SetUp() override {
    ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_TRC, log_name_));
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  }
  void TearDown() override { vx_log_disable(); }
  std::string log() { return read_file(log_name_); }

 private:
  ScratchDir dir_;
  const char *log_name_;
};

class OpenDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCamera::product = "VX-T0-1.0";
    vx::ll::set_default_ops(&FakeCamera::ops);
    vexil_init("test.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
  }
  void TearDown() override {
    vexil_dev_close(&dev_);
    vexil_uninit();
    vx::ll::set_default_ops(nullptr);
  }
  vx::device::DeviceState &state() { return *vx::device::state_of(&dev_); }
  std::string log() { return read_file("test.log"); }

  ScratchDir dir_;
  vexil_dev_t dev_{};
};

}  // namespace vx::test
