// Handles at the transport level (the vexil_ll_* calls) on either bus,
// closed at the end of the test, and what the camera model received.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "test_usb_support.h"

namespace vx::usbtest {

class TransportTest : public UsbTest {
 protected:
  void TearDown() override {
    for (vexil_ll_t &ll : handles_) vexil_ll_dev_close(&ll);
    UsbTest::TearDown();
  }

  // The table that serves the test's bus.
  const vexil_ll_ops_t *table() const { return GetParam() == Bus::InProcess ? &ll_op_vcam : &ll_op_usb; }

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

  // The camera's class requests other than status requests, as (request, value, length, in).
  static std::vector<std::vector<int>> commands(const vexil::vcam::Camera &cam) {
    std::vector<std::vector<int>> out;
    for (const auto &r : cam.requests())
      if (r.setup.type() == 1 && r.setup.request != 0xB0)
        out.push_back({r.setup.request, r.setup.value, r.setup.length, r.setup.device_to_host() ? 1 : 0});
    return out;
  }

 private:
  std::deque<vexil_ll_t> handles_;  // stable addresses for the transport
};

}  // namespace vx::usbtest
