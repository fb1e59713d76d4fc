// The transport through the vexil_ll_* dispatch, on both buses: listing
// and opening cameras by location, and the command channel with its
// acknowledgements, busy and failure answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_usb_transport_support.h"

namespace vx::usbtest {
namespace {

using Commands = std::vector<std::vector<int>>;
using TransportCalls = TransportTest;

TEST_P(TransportCalls, ListsCamerasByLocationUpToTheCapacity) {
  // The setting has two parts: "2" makes two high-speed cameras and the part after the semicolon
  // adds one at full speed, hence three, with speeds 3, 3 and 2 below.
  ASSERT_EQ(set_cameras("2;speed=full"), 3);
  vexil_ll_t lls[4];
  ASSERT_EQ(vexil_ll_dev_list(lls, 4), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lls[i].usb_bus_num, 1);
    EXPECT_EQ(lls[i].usb_port_num, i + 1);
    // Addresses start at 2, so ports 1, 2 and 3 carry addresses 2, 3 and 4.
    EXPECT_EQ(lls[i].usb_addr, i + 2);
    EXPECT_EQ(lls[i].usb_speed, i < 2 ? 3 : 2);
    EXPECT_EQ(lls[i].location_valid, 1);
    EXPECT_EQ(lls[i].ops, table());
    // Listing opens nothing: priv stays null until an open fills it.
    EXPECT_EQ(lls[i].priv, nullptr);
  }
  EXPECT_TRUE(logged("[usb_ll_dev_list] probe vexil device (max=4) in 3 usb device"));
  // A capacity below the number of cameras cuts the list short, from port 1 on, and is no error; a
  // capacity of 0 gives 0.
  EXPECT_EQ(vexil_ll_dev_list(lls, 1), 1);
  EXPECT_EQ(lls[0].usb_port_num, 1);
  EXPECT_EQ(vexil_ll_dev_list(lls, 0), 0);
}

TEST_P(TransportCalls, OpensTheCameraAtTheHandlesLocationAndCloses) {
  ASSERT_EQ(set_cameras("2"), 2);
  vexil_ll_t &ll = opened(2);
  EXPECT_EQ(ll.ops, table());
  EXPECT_NE(ll.priv, nullptr);
  EXPECT_EQ(ll.usb_port_num, 2);
  EXPECT_EQ(ll.usb_addr, 3);
  // The location reads port, bus, address. The address is still 0 in this message, although the
  // handle holds 3 once the open is done.
  EXPECT_TRUE(logged("[_usb_ll_dev_open] open vexil device @ 002:001:000"));

  // One handle at a time holds a camera.
  vexil_ll_t &second = handle(2);
  EXPECT_EQ(vexil_ll_dev_open(&second), nullptr);
  // Interface 0 is held, and the camera has no interface 1.
  EXPECT_TRUE(logged("[usb_ll_dev_open] libusb_claim_interface failed: LIBUSB_ERROR_NOT_FOUND"));
  EXPECT_EQ(second.priv, nullptr);  // a failed claim closes the handle fully

  vexil_ll_dev_close(&ll);
  EXPECT_EQ(ll.priv, nullptr);
  EXPECT_EQ(ll.ops, table());  // a later open goes through the same table
  EXPECT_EQ(vexil_ll_dev_open(&ll), &ll);
  vexil_ll_dev_close(&ll);
  vexil_ll_dev_close(&ll);  // closing a closed handle is harmless

  // Just ports 1 and 2 have cameras. Unlike the failed claim above, a location without a camera
  // leaves priv set, so the handle needs a close even though its open failed.
  vexil_ll_t &nowhere = handle(9);
  EXPECT_EQ(vexil_ll_dev_open(&nowhere), nullptr);
  EXPECT_NE(nowhere.priv, nullptr);  // kept for another attempt, as on USB, until closed
  vexil_ll_dev_close(&nowhere);
  EXPECT_EQ(nowhere.priv, nullptr);
  vexil_ll_t &by_fd = handle();
  // A handle that carries a file descriptor is refused on both buses.
  by_fd.fd = 5;
  EXPECT_EQ(vexil_ll_dev_open(&by_fd), nullptr);
}

TEST_P(TransportCalls, FullSpeedCameraOpensWithAWarning) {
  ASSERT_EQ(set_cameras("speed=full"), 1);
  vexil_ll_t &ll = opened();
  EXPECT_EQ(ll.usb_speed, 2);
  EXPECT_TRUE(logged("[WRN] [_usb_ll_dev_open] found vexil device not in HS mode (speed=2) @ 001:001:002"));
}

TEST_P(TransportCalls, RegistersGoInOnePieceAndComeBackInChunksOf16) {
  ASSERT_EQ(set_cameras("1"), 1);
  vexil_ll_t &ll = opened();
  vexil::vcam::Camera &cam = camera(0);
  // The comparisons below are exact, so anything sent before the write must be dropped first.
  cam.clear_requests();

  std::vector<uint32_t> values(40);
  // The values 0x40 to 0x67 all differ and fit in one byte, so a chunk that is lost, repeated or
  // out of place shows in the comparison.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0x40 + static_cast<uint32_t>(i);
  ASSERT_TRUE(vexil_ll_reg_write(&ll, 1, 0x80, values.data(), 40));
  // A row holds request, value, byte count and direction, 1 being a read. The write is a 7-byte
  // header and 4 bytes for each of 40 registers, 167 in all.
  EXPECT_EQ(commands(cam), (Commands{{0xC2, 0, 7 + 160, 0}}));
  EXPECT_EQ(cam.sensor_register(0x80 + 39), 0x40 + 39);

  cam.clear_requests();
  std::vector<uint32_t> back(40, 0xFFFFFFFF);
  ASSERT_TRUE(vexil_ll_reg_read(&ll, 1, 0x80, back.data(), 40));
  EXPECT_EQ(back, values);
  // 40 registers split into 16, 16 and 8, so the data phases move 64, 64 and 32 bytes. Ahead of
  // each goes a 7-byte header that asks for the chunk.
  EXPECT_EQ(commands(cam), (Commands{{0xC2, 1, 7, 0}, {0xC2, 1, 64, 1}, {0xC2, 1, 7, 0}, {0xC2, 1, 64, 1},
                                     {0xC2, 1, 7, 0}, {0xC2, 1, 32, 1}}));
  // The counter is not reset by clear_requests: the write adds 1 and the read 3 chunks of 2
  // phases, 7 together.
  EXPECT_EQ(cam.counters().status_requests, 1u + 6u);  // one per command and phase
  // A count of 0 succeeds without a buffer.
  EXPECT_TRUE(vexil_ll_reg_read(&ll, 1, 0, nullptr, 0));
}

TEST_P(TransportCalls, ParametersAreWrittenInOneTransferAndReadInChunksOf3) {
  ASSERT_EQ(set_cameras("1"), 1);
  vexil_ll_t &ll = opened();
  vexil::vcam::Camera &cam = camera(0);
  cam.clear_requests();

  vexil_wire_param_t items[4] = {};
  const uint8_t ids[4] = {2, 3, 5, 6};
  for (int i = 0; i < 4; ++i) {
    items[i].id = ids[i];
    items[i].len = 9;
    std::memset(items[i].val, 0xEE, sizeof items[i].val);  // cleared before the read
  }
  ASSERT_TRUE(vexil_ll_param_get(&ll, items, 4));
  // An item takes 20 bytes on the wire, so four items go as 3 and 1, 60 and 20 bytes. Each chunk
  // is sent out with its ids and then read back at the same size.
  EXPECT_EQ(commands(cam), (Commands{{0xC0, 4, 60, 0}, {0xC0, 4, 60, 1}, {0xC0, 4, 20, 0}, {0xC0, 4, 20, 1}}));
  EXPECT_STREQ(reinterpret_cast<const char *>(items[1].val), "VX660-E1-1.3.5");
  // The length was 9 when asked; the read replaces it with that of the answer, at least the 14
  // characters of this text.
  EXPECT_GE(items[1].len, std::strlen("VX660-E1-1.3.5"));

  cam.clear_requests();
  vexil_wire_param_t rate[4] = {};
  for (auto &r : rate) {
    r.id = 12;
    r.len = 4;
    r.val[0] = 15;
  }
  ASSERT_TRUE(vexil_ll_param_set(&ll, rate, 4));
  // Writing is not split: four items of 20 bytes go as one transfer of 80, even with the same id
  // in all of them.
  EXPECT_EQ(commands(cam), (Commands{{0xC0, 3, 80, 0}}));
  EXPECT_EQ(cam.parameter(12).bytes[0], 15);
}

TEST_P(TransportCalls, CameraAnswersDecideTheCommandsResult) {
  struct Case {
    const char *fault;
    bool ok;
    // Null marks the case that succeeds, which is judged by its number of status requests instead
    // of a log line.
    const char *line;
  } cases[] = {
      {"busy:3@next", true, nullptr},
      {"fail:sensor on fire@next", false, "[ERR] [usb_ll_check_last_cmd] sensor on fire"},
      {"wrongreq@next", false, "[WRN] [usb_ll_check_last_cmd]  last cmd (t=192,v=5) is not as expect(t=194,v=5)"},
      {"stall@next", false, "[ERR] [usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_PIPE"},
      {"short:1@next", false, "[ERR] [usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED"},
      {"silence@next", false, "[ERR] [usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_TIMEOUT"},
  };
  ASSERT_EQ(set_cameras("1"), 1);
  vexil_ll_t &ll = opened();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    camera(0).inject(c.fault);
    const uint64_t status_before = camera(0).counters().status_requests;
    uint8_t stop = 0xC2;  // capture stop: harmless while not capturing
    // Both halves must pass. A stall, a short transfer or silence already fails the first call,
    // and the status is then not asked for. The "fail" and "wrongreq" answers come from the
    // second: there the camera names request 192 (0xC0) where 194 (0xC2) was sent.
    const bool ok = vexil_ll_exe_cmd(&ll, 1, 0xC2, 5, &stop, 1, 1000) && vexil_ll_check_last_cmd(&ll, 0xC2, 5);
    EXPECT_EQ(ok, c.ok);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line)) << log();
    } else {
      // Three busy answers and the final one make 3 + 1 = 4.
      EXPECT_EQ(camera(0).counters().status_requests - status_before, 4u);  // busy: asked again at once
    }
  }
  // Unanswered with a longer time-out of its own, a command is cancelled
  // after about one second, as on USB.
  camera(0).inject("silence@next");
  uint8_t stop = 0xC2;
  EXPECT_FALSE(vexil_ll_exe_cmd(&ll, 1, 0xC2, 5, &stop, 1, 60000));
  EXPECT_TRUE(logged("[WRN] [usb_ll_exe_cmd] contrl trans timeout , cancel it"));
}

TEST_P(TransportCalls, CommandsWithoutAnOpenCameraFailAsOnUsb) {
  EXPECT_EQ(vexil_ll_exe_cmd(nullptr, 1, 0xC2, 0, nullptr, 0, 1000), 0);
  // This check has to come before the next call, which logs that very text.
  EXPECT_FALSE(logged("USB handler Is NULL"));  // the dispatch refuses a null handle silently
  vexil_ll_t closed{};
  // With a table set, the call gets past the dispatch, and the transport itself refuses the handle
  // because it was never opened.
  closed.ops = table();
  EXPECT_EQ(vexil_ll_exe_cmd(&closed, 1, 0xC2, 0, nullptr, 0, 1000), 0);
  EXPECT_TRUE(logged("[ERR] [usb_ll_exe_cmd]  USB handler Is NULL!\r\n"));

  ASSERT_EQ(set_cameras("1"), 1);
  vexil_ll_t &ll = opened();
  // An open camera does not help here: a count of 1 without values is refused, whereas a read of 0
  // registers without a buffer succeeds.
  EXPECT_FALSE(vexil_ll_reg_write(&ll, 1, 0, nullptr, 1));  // no values to send
}

TEST_P(TransportCalls, ResetCommandIsAcknowledgedAndInterfaceResetReopens) {
  ASSERT_EQ(set_cameras("newaddr,reenum=100ms"), 1);
  vexil_ll_t &ll = opened();
  // The 7 is a marker put straight into the camera model; reading 0 afterwards shows that the
  // sensor was really reset.
  camera(0).set_sensor_register(0x90, 7);
  EXPECT_TRUE(vexil_ll_dev_reset(&ll, 1));  // the sensor chip
  EXPECT_EQ(camera(0).sensor_register(0x90), 0);

  EXPECT_TRUE(vexil_ll_dev_reset(&ll, 3));
  // The caller keeps using the same handle: the reset finds the camera again by its port, since
  // the address has changed, and leaves the handle open.
  EXPECT_NE(ll.priv, nullptr);
  EXPECT_EQ(ll.usb_port_num, 1);
  EXPECT_NE(ll.usb_addr, 2);  // enumerated again under a new address
  EXPECT_TRUE(logged("[usb_ll_dev_reset] Reset usb if (timeout = 3000 ms) ..."));
  EXPECT_TRUE(logged("[usb_ll_dev_reset] Reset usb if end. "));
  uint32_t value = 0;
  // A register read proves that the reopened handle carries commands; the value itself is not
  // checked.
  EXPECT_TRUE(vexil_ll_reg_read(&ll, 1, 0x90, &value, 1));
}

INSTANTIATE_TEST_SUITE_P(Buses, TransportCalls, kBuses, bus_name);

}  // namespace
}  // namespace vx::usbtest
