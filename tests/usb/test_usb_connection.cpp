// Finding, opening, closing and re-enumerating cameras through the real USB
// backend, with virtual cameras behind the libusb stand-in.
#include <libusb.h>

#include <cstring>

#include "fake_camera.h"
#include "test_usb_support.h"

namespace vx::usbtest {
namespace {

using Connection = UsbTest;

// Lists two cameras twice, first with room for one and then with room for four, to show that the
// capacity limits both the returned count and what is written.
TEST_P(Connection, ListsCamerasInBusOrderUpToTheCapacity) {
  use_cameras("2");
  vexil_dev_t devs[4];
  // The fill makes untouched entries recognisable: a field that still reads 0xAA was not written,
  // while a 0 must have come from the listing.
  std::memset(devs, 0xAA, sizeof devs);
  ASSERT_EQ(vexil_dev_list(devs, 1), 1);
  EXPECT_EQ(devs[0].usb_bus_num, 1);
  EXPECT_EQ(devs[0].usb_port_num, 1);
  EXPECT_EQ(devs[0].usb_addr, 2);
  EXPECT_EQ(devs[0].usb_speed, VEXIL_SPEED_HIGH);
  EXPECT_EQ(devs[0].location_valid, 1);
  EXPECT_EQ(devs[0].handle, nullptr);
  EXPECT_EQ(devs[0].product[0], '\0');  // known only after opening
  EXPECT_EQ(devs[1].usb_port_num, 0xAA);  // beyond the capacity: untouched

  ASSERT_EQ(vexil_dev_list(devs, 4), 2);
  EXPECT_EQ(devs[1].usb_port_num, 2);
  // This entry lies past the two cameras found and held 0xAA before, so a 0 here means the listing
  // itself cleared it.
  EXPECT_EQ(devs[2].location_valid, 0);
  EXPECT_TRUE(recorded().empty());  // listing reads descriptors only
}

// A device whose descriptor the stack cannot read.
class UnreadableCamera : public vexil::standin::test::FakeCamera {
 public:
  using FakeCamera::FakeCamera;
  std::vector<uint8_t> device_descriptor() const override { return {}; }
};

// The unreadable camera is adopted first, so listing and opening both meet it at index 0 and have
// to go on to the one at port 2 instead of giving up.
TEST_P(Connection, DevicesWithUnreadableDescriptorsAreSkipped) {
  adopt_camera(new UnreadableCamera(1, 1, 2));
  adopt_camera(new vexil::standin::test::FakeCamera(1, 2, 3));
  vexil_dev_t devs[2];
  ASSERT_EQ(vexil_dev_list(devs, 2), 1);
  EXPECT_EQ(devs[0].usb_port_num, 2);
  vexil_ll_t ll{};
  ASSERT_NE(vexil_ll_dev_open(&ll), nullptr);  // the first camera that can be read
  EXPECT_EQ(ll.usb_port_num, 2);
  vexil_ll_dev_close(&ll);
  const std::string text = log();
  EXPECT_NE(text.find("[usb_ll_dev_list]   Failed to get device desc of device 0\n"), std::string::npos);
  EXPECT_NE(text.find("[_usb_ll_dev_open]   Failed to get device desc of device 0\n"), std::string::npos);
}

// True when another program could claim the interface.
bool interface_free(int interface_number) {
  // The in-process bus is asked for its own claim flag, which takes no account of the interface
  // number.
  if (current_bus() == Bus::InProcess) return !InProcessBus::claimed();
  // A context of its own plays the other program: its claim fails as long as the library holds the
  // interface.
  libusb_context *ctx = nullptr;
  libusb_init(&ctx);
  libusb_device **list = nullptr;
  libusb_device_handle *h = nullptr;
  bool free = false;
  // Probes the first listed device, so it suits settings with a single camera. A failed listing or
  // open also ends as "not free".
  if (libusb_get_device_list(ctx, &list) > 0 && libusb_open(list[0], &h) == 0) {
    free = libusb_claim_interface(h, interface_number) == 0;
    libusb_close(h);
  }
  // The 1 also drops the list's device references, which has to happen before the context goes.
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return free;
}

// Probes the interface before and after the close, so the claim is shown both to be taken by the
// open and to be given back, on interface 0 and on interface 1.
TEST_P(Connection, OpenClaimsTheInterfaceAndFillsTheIdentity) {
  struct Case {
    const char *setting;
    int interface_number;
  } cases[] = {{"1", 0}, {"iface1", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    use_cameras(c.setting);
    vexil_dev_t dev{};
    ASSERT_EQ(vexil_dev_open(&dev), &dev);
    EXPECT_FALSE(interface_free(c.interface_number));
    EXPECT_STREQ(dev.product, "VX660-E1-1.3.5");
    EXPECT_STREQ(dev.ident_text, "VX-W200-C298");
    // The low byte comes first: 0x35 | (0x01 << 8) gives 0x0135.
    EXPECT_EQ(dev.version[2] | (dev.version[3] << 8), 0x0135);
    EXPECT_EQ(dev.usb_speed, VEXIL_SPEED_HIGH);
    const std::vector<Wire> wire = recorded();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire[0].type, 0x00);  // SET_CONFIGURATION 1 comes first
    EXPECT_EQ(wire[0].request, LIBUSB_REQUEST_SET_CONFIGURATION);
    EXPECT_EQ(wire[0].value, 1);
    vexil_dev_close(&dev);
    EXPECT_TRUE(interface_free(c.interface_number));
  }
  // Two cases with one open and one close each: equal counts show that no event thread outlives
  // its handle.
  EXPECT_EQ(count_of(log(), "[_usb_ll_evt_thread] enter\n"), 2u);
  EXPECT_EQ(count_of(log(), "[_usb_ll_evt_thread] exit\n"), 2u);
}

TEST_P(Connection, FullSpeedCameraOpensWithAWarning) {
  use_cameras("speed=full");
  vexil_dev_t dev{};
  ASSERT_EQ(vexil_dev_open(&dev), &dev);
  EXPECT_EQ(dev.usb_speed, VEXIL_SPEED_FULL);
  vexil_dev_close(&dev);
  EXPECT_NE(log().find("[WRN] [_usb_ll_dev_open] found vexil device not in HS mode (speed=2) @ 001:001:002\n"),
            std::string::npos);
}

TEST_P(Connection, DescriptorHandlesAreRefusedWithoutTouchingTheBus) {
  use_cameras("1");
  vexil_ll_t ll{};
  // A nonzero descriptor is enough for the plain open to refuse too. The private state stays null,
  // unlike after an open that looked for a camera and found none.
  ll.fd = 5;
  EXPECT_EQ(vexil_ll_dev_open(&ll), nullptr);
  EXPECT_EQ(vexil_ll_dev_open_by_fd(&ll), nullptr);
  EXPECT_EQ(ll.priv, nullptr);
  vexil_ll_dev_close(&ll);
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(vexil_dev_open_by_fd(5), nullptr);
}

TEST_P(Connection, ClosingAHandleThatNeverOpened) {
  vexil_ll_t never{};
  vexil_ll_dev_close(&never);  // no private state: left silently
  EXPECT_EQ(log().find("no need to closed"), std::string::npos);

  vexil_ll_t failed{};  // no camera: the attempt leaves its private state
  EXPECT_EQ(vexil_ll_dev_open(&failed), nullptr);
  EXPECT_NE(failed.priv, nullptr);
  vexil_ll_dev_close(&failed);
  EXPECT_EQ(failed.priv, nullptr);
  // Exactly one message, from the failed handle, since the untouched one was left silently. A
  // failed low-level open therefore still needs its close, which clears the private state.
  EXPECT_EQ(count_of(log(), "[usb_ll_dev_close] device no need to closed!\n"), 1u);

  vexil_dev_t dev{};  // a failed open of a record leaves nothing behind
  EXPECT_EQ(vexil_dev_open(&dev), nullptr);
  EXPECT_EQ(dev.handle, nullptr);
}

// The reopened handle has no transfer ring: the capture that ran is over,
// and the device says so.
TEST_P(Connection, InterfaceResetEndsARunningCapture) {
  use_cameras("newaddr");
  vexil_dev_t dev{};
  ASSERT_EQ(vexil_dev_open(&dev), &dev);
  ASSERT_TRUE(vexil_cap_start(&dev));
  ASSERT_TRUE(vexil_cap_is_ongoing(&dev));
  EXPECT_TRUE(vexil_dev_reset(&dev, 3));
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev));
  EXPECT_LT(vexil_cap_get_frames(&dev, 1, nullptr, 0, nullptr), 0);  // the ring's end or -2: nothing to wait for
  ASSERT_TRUE(vexil_cap_start(&dev));  // the reopened camera streams again
  EXPECT_EQ(vexil_cap_get_frames(&dev, 1, nullptr, 0, nullptr), 1);
  vexil_dev_close(&dev);
}

TEST_P(Connection, InterfaceResetFindsTheCameraAgainAtItsNewAddress) {
  use_cameras("newaddr");
  vexil_dev_t dev{};
  ASSERT_EQ(vexil_dev_open(&dev), &dev);
  // Copied beforehand because the reset rewrites the address in the record itself.
  const uint8_t old_addr = dev.usb_addr;
  // Drops the traffic of the open, so that wire[0] below is the first transfer of the reset.
  forget_recorded();
  EXPECT_TRUE(vexil_dev_reset(&dev, 3));
  EXPECT_EQ(dev.usb_bus_num, 1);
  EXPECT_EQ(dev.usb_port_num, 1);
  EXPECT_NE(dev.usb_addr, old_addr);
  const std::vector<Wire> wire = recorded();
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(wire[0].brief(), "OUT C0:0 4");
  // The timeout argument 3 travels as four bytes, lowest first; the log gives the same value as
  // 3000 ms.
  EXPECT_EQ(wire[0].data, (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(wire[1].request, LIBUSB_REQUEST_SET_CONFIGURATION);  // reopened, not acknowledged

  vexil_param_t p{};
  p.param_id = PARAM_PRODUCT;
  EXPECT_TRUE(vexil_param_batch_get(&dev, &p, 1));  // the reopened handle works
  vexil_dev_close(&dev);
  EXPECT_NE(log().find("[usb_ll_dev_reset] Reset usb if (timeout = 3000 ms) ...\n"), std::string::npos);
  EXPECT_NE(log().find("[usb_ll_dev_reset] Reset usb if end. \n"), std::string::npos);
}

TEST_P(Connection, InterfaceResetReportsACameraThatStaysAway) {
  // Ten seconds away outlasts the 3 s the reset is given, so the reopening fails.
  use_cameras("reenum=10s");
  vexil_dev_t dev{};
  ASSERT_EQ(vexil_dev_open(&dev), &dev);
  EXPECT_FALSE(vexil_dev_reset(&dev, 3));
  EXPECT_NE(log().find("[WRN] [usb_ll_dev_reset] reopen device failed!\n"), std::string::npos);
  vexil_param_t p{};
  p.param_id = PARAM_PRODUCT;
  // After the failed reset the record has no USB handle behind it: commands fail with a log line,
  // and the record still has to be closed.
  EXPECT_FALSE(vexil_param_batch_get(&dev, &p, 1));
  EXPECT_NE(log().find("[usb_ll_exe_cmd]  USB handler Is NULL!\r\n"), std::string::npos);
  vexil_dev_close(&dev);
  EXPECT_EQ(dev.handle, nullptr);
}

TEST_P(Connection, CameraLostDuringOpenLeavesTheRecordClosed) {
  // The camera vanishes once commands start, so the failure comes while the open is asking for the
  // device's information, and the open must undo what it had set up.
  use_cameras("fault=unplug@cmd:0");
  vexil_dev_t dev{};
  EXPECT_EQ(vexil_dev_open(&dev), nullptr);
  EXPECT_EQ(dev.handle, nullptr);
  const std::string text = log();
  EXPECT_NE(text.find("[usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_NO_DEVICE\n"), std::string::npos);
  EXPECT_NE(text.find("[vexil_dev_open]  cannot get info of device\n"), std::string::npos);
}

// Runs the tests above on each bus in kBuses, which is why helpers such as interface_free have to
// cope with both kinds.
INSTANTIATE_TEST_SUITE_P(Buses, Connection, kBuses, bus_name);

}  // namespace
}  // namespace vx::usbtest
