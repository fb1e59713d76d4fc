// What only the in-process bus has: cameras attached from a setting (by
// call or from the environment), the virtual table chosen with them, and
// a camera detached under an open handle.
#include <gtest/gtest.h>

#include <cstdlib>

#include "transport/ll.h"
#include "vcam_transport_support.h"

namespace {

using vx::test::VcamTransportTest;

TEST_F(VcamTransportTest, AttachingSelectsTheVirtualTableAndDetachingGivesUsbBack) {
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_usb);
  ASSERT_EQ(vexil_vcam_attach("2"), 2);
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_vcam);
  EXPECT_EQ(vexil_vcam_attach("1"), -1);  // bus 1 port 1 is taken
  EXPECT_TRUE(logged("[vexil_vcam_attach] bad virtual camera setting: a camera is already attached @ 001:001"));
  EXPECT_EQ(vexil_vcam_attach("colour=blue"), -1);
  EXPECT_EQ(vexil_vcam_attach(nullptr), -1);
  EXPECT_EQ(vexil_vcam_attach("bus=2"), 3);
  vexil_vcam_detach_all();
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_usb);
  EXPECT_EQ(vexil_vcam_attach(""), 0);
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_vcam);
}

TEST_F(VcamTransportTest, ACameraDetachedUnderAnOpenHandleFailsItsCommands) {
  ASSERT_EQ(vexil_vcam_attach("1"), 1);
  vexil_ll_t &ll = opened();
  vexil_vcam_detach_all();
  uint32_t value = 0;
  EXPECT_FALSE(vexil_ll_reg_read(&ll, 1, 0, &value, 1));
  EXPECT_TRUE(logged("[usb_ll_exe_cmd] libusb_submit_transfer failed"));
  EXPECT_TRUE(logged("[ERR] [usb_ll_reg_read] write phase failed"));
}

TEST_F(VcamTransportTest, VexilInitPicksTheCamerasOfTheEnvironment) {
  ::setenv("VEXIL_VCAM", "2", 1);
  vexil_init("init.log");
  ::unsetenv("VEXIL_VCAM");
  EXPECT_EQ(vx::ll::default_ops(), &ll_op_vcam);
  vexil_dev_t devs[4];
  EXPECT_EQ(vexil_dev_list(devs, 4), 2);
  EXPECT_EQ(devs[1].usb_port_num, 2);
  vexil_uninit();
}

}  // namespace
