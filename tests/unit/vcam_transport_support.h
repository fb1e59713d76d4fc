// A scratch folder with a log file, and virtual cameras attached for the
// test's lifetime, for the tests of what only the in-process bus has.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "test_support.h"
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

  bool logged(const std::string &line) const {
    return read_file(dir_.path() / "vcam.log").find(line) != std::string::npos;
  }
  // A handle opened on the first camera, closed at the end of the test.
  vexil_ll_t &opened() {
    vexil_ll_t &ll = handles_.emplace_back();
    EXPECT_EQ(vexil_ll_dev_open(&ll), &ll);
    return ll;
  }

 private:
  ScratchDir dir_;
  std::deque<vexil_ll_t> handles_;  // stable addresses for the transport
};

}  // namespace vx::test
