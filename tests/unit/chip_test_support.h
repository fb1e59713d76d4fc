// Virtual EPC cameras opened through the library, with the chip layer's
// console output collected, for the chip layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "chip/chip_config.h"
#include "chip/chip_temperature.h"
#include "chip/chip_timing.h"
#include "chip/epc_adapter.h"
#include "test_support.h"
#include "transport/vcam_bus.h"
#include "vcam/camera.h"
#include "vexil.h"

namespace vx::test {

// Gives each test an empty virtual bus, a started library and a string that gathers the chip
// layer's text. A test calls open() or bound() to attach and open cameras, then drives the library
// while the static helpers read or change the simulated camera directly, without going through the
// library. TearDown closes the devices before detaching their cameras and resets the chip layer's
// process-wide settings, which would otherwise reach the next test.
class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexil_vcam_detach_all();
    vexil_init("chip.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    vexil_chip_set_output([](void *ctx, const char *text) { *static_cast<std::string *>(ctx) += text; }, &out_);
  }
  void TearDown() override {
    for (vexil_dev_t &d : devs_)
      if (d.handle != nullptr) vexil_dev_close(&d);
    vexil_chip_select(nullptr);
    epcSetExtModEnable(0);
    // The callback holds a pointer to out_, so it must be unset before the fixture is destroyed.
    vexil_chip_set_output(nullptr, nullptr);
    vexil_vcam_detach_all();
    vexil_uninit();
  }

  // Attaches the cameras of `setting` and opens the next one.
  vexil_dev_t &open(const std::string &setting = "1") {
    // An empty setting attaches nothing, so a further call can open the second camera of an
    // earlier setting.
    if (!setting.empty()) {
      EXPECT_GT(vexil_vcam_attach(setting.c_str()), 0);
    }
    vexil_dev_t &d = devs_.emplace_back();
    vexil_dev_t list[8] = {};
    const int found = vexil_dev_list(list, 8);
    const std::size_t i = devs_.size() - 1;
    // The nth call takes the nth listed device; with too few listed, d stays zeroed.
    if (static_cast<int>(i) < found) d = list[i];
    EXPECT_EQ(vexil_dev_open(&d), &d);
    return d;
  }
  // Opens a camera and binds the chip layer to it.
  vexil_dev_t &bound(const std::string &setting = "1") {
    vexil_dev_t &d = open(setting);
    EXPECT_NE(epc_adapter_init(&d), 0);
    return d;
  }

 public:
  static vexil::vcam::Camera &camera(std::size_t index = 0) {
    return static_cast<vexil::vcam::Camera &>(*vx::vcam_ll::attached_cameras().at(index)->device);
  }
  static uint8_t reg(unsigned r, std::size_t cam = 0) { return camera(cam).sensor_register(static_cast<uint8_t>(r)); }
  static std::vector<uint8_t> regs(unsigned first, unsigned n, std::size_t cam = 0) {
    std::vector<uint8_t> v;
    // reg() narrows the address to eight bits, so regs(0xFF, 2) reads 0xFF and then 0x00.
    for (unsigned i = 0; i < n; ++i) v.push_back(reg(first + i, cam));
    return v;
  }
  static void poke(unsigned r, uint8_t v, std::size_t cam = 0) {
    camera(cam).set_sensor_register(static_cast<uint8_t>(r), v);
  }
  // Register commands (requests other than status) the camera received.
  static std::size_t commands(std::size_t cam = 0) {
    std::size_t n = 0;
    for (const auto &r : camera(cam).requests())
      if (r.setup.type() == 1 && r.setup.request != 0xB0) ++n;
    return n;
  }
  static std::vector<uint8_t> param(uint8_t id, std::size_t cam = 0) {
    const auto v = camera(cam).parameter(id);
    return {v.bytes.begin(), v.bytes.begin() + v.length};
  }
  static void set_param(uint8_t id, std::vector<uint8_t> bytes, std::size_t cam = 0) {
    camera(cam).set_parameter(id, vexil::vcam::ParamValue::of_bytes(bytes));
  }


 protected:
  std::string out_;  // what the chip layer printed
  ScratchDir dir_;

 private:
  // A deque, because growing it at the end leaves the references returned by open() valid.
  std::deque<vexil_dev_t> devs_;
};

}  // namespace vx::test
