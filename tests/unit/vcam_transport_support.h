// A scratch folder with a log file, and virtual cameras attached for the
// test's lifetime, for the tests of the virtual transport.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "transport/vcam_bus.h"
#include "vcam/camera.h"
#include "vexil.h"

namespace vx::test {

class VcamTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexil_vcam_detach_all();
    ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_TRC, "vcam.log"));
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  }
  void TearDown() override {
    for (vexil_ll_t &ll : handles_) vexil_ll_dev_close(&ll);
    vexil_vcam_detach_all();
    vx_log_disable();
  }

  std::string log() const { return read_file(dir_.path() / "vcam.log"); }
  bool logged(const std::string &line) const { return log().find(line) != std::string::npos; }
  // For lines the event thread writes after the callback that the test waited for.
  bool logged_within(const std::string &line, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!logged(line)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static vexil::vcam::Camera &camera(int index) {
    return static_cast<vexil::vcam::Camera &>(*vx::vcam_ll::attached_cameras().at(index)->device);
  }

  // A fresh handle naming bus 1 and `port`, or no place (0): the first
  // camera. Closed at the end of the test.
  vexil_ll_t &handle(uint8_t port = 0) {
    vexil_ll_t &ll = handles_.emplace_back();
    if (port != 0) {
      ll.usb_bus_num = 1;
      ll.usb_port_num = port;
      ll.location_valid = 1;
    }
    return ll;
  }
  // A handle opened on that camera; the test fails when it does not open.
  vexil_ll_t &opened(uint8_t port = 0) {
    vexil_ll_t &ll = handle(port);
    EXPECT_EQ(vexil_ll_dev_open(&ll), &ll);
    return ll;
  }

  // The camera's class requests other than status requests, as (request, value, length).
  static std::vector<std::vector<int>> commands(const vexil::vcam::Camera &cam) {
    std::vector<std::vector<int>> out;
    for (const auto &r : cam.requests())
      if (r.setup.type() == 1 && r.setup.request != 0xB0)
        out.push_back({r.setup.request, r.setup.value, r.setup.length, r.setup.device_to_host() ? 1 : 0});
    return out;
  }

 private:
  ScratchDir dir_;
  std::deque<vexil_ll_t> handles_;  // stable addresses for the transport
};

}  // namespace vx::test
