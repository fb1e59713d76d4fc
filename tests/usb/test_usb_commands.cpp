// Commands, registers and parameters through the real USB backend: what
// crosses the wire, and how refusals, busy answers and lost cameras end.
#include <chrono>
#include <cstring>
#include <numeric>

#include "device/device.h"
#include "test_usb_support.h"
#include "transport/usb_cmd.h"

namespace vx::usbtest {
namespace {

using namespace std::chrono_literals;

// A status request and the way the camera answered it.
constexpr const char *kStatus = "IN B0:0 63";

// Each test starts with one camera open and an empty record of transfers, so the indexes into
// commands() count from the test's own first transfer.
class Commands : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    open("1");
  }
  // The device is closed while the camera set still exists, because the base class clears up only
  // afterwards. A test may have closed dev_ itself, so closing twice has to be harmless.
  void TearDown() override {
    vexil_dev_close(&dev_);
    UsbTest::TearDown();
  }
  // Replaces the camera under test and can be called again within a test. The first call closes a
  // zeroed dev_, which must do nothing. Traffic from opening is forgotten last, so that it does
  // not shift the indexes the tests use.
  void open(const char *setting) {
    vexil_dev_close(&dev_);
    use_cameras(setting);
    dev_ = vexil_dev_t{};
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    forget_recorded();
  }
  // The transport handle inside the open device, for tests that go below the parameter and
  // register calls. It is looked up anew on each call, since open() replaces the device state.
  vexil_ll_t *ll() { return &vx::device::state_of(&dev_)->ll; }

  vexil_dev_t dev_{};
};

TEST_P(Commands, RegistersAreWrittenInOneBlockAndReadInChunksOfSixteen) {
  std::vector<uint32_t> values(40);
  std::iota(values.begin(), values.end(), 0x41u);
  ASSERT_TRUE(vexil_reg_batch_write(&dev_, 1, 0x20, values.data(), 40));
  std::vector<Wire> wire = commands();
  ASSERT_EQ(briefs(wire), (std::vector<std::string>{"OUT C2:0 167", kStatus}));
  // The block starts with 7 bytes: the 1 passed as second argument, the address 0x20 in four bytes
  // and the byte count 40 × 4 = 160 in two, low byte first. With the values that makes 167 bytes.
  EXPECT_EQ(std::vector<uint8_t>(wire[0].data.begin(), wire[0].data.begin() + 7),
            (std::vector<uint8_t>{1, 0x20, 0, 0, 0, 160, 0}));
  EXPECT_EQ(wire[0].data[7 + 4 * 39], 0x41 + 39);

  forget_recorded();
  // Filled with a value that was never written, so a register the read skips shows up in the
  // comparison.
  std::vector<uint32_t> back(40, 0xFFFFFFFF);
  ASSERT_TRUE(vexil_reg_batch_read(&dev_, 1, 0x20, back.data(), 40));
  EXPECT_EQ(back, values);
  wire = commands();
  // 40 registers split into 16 + 16 + 8, that is 64, 64 and 32 bytes. Each chunk takes four
  // transfers: the request, its status, the data and a status again.
  const std::vector<std::string> expected = {
      "OUT C2:1 7", kStatus, "IN C2:1 64", kStatus,  // registers 0x20..0x2F
      "OUT C2:1 7", kStatus, "IN C2:1 64", kStatus,  // 0x30..0x3F
      "OUT C2:1 7", kStatus, "IN C2:1 32", kStatus,  // 0x40..0x47
  };
  ASSERT_EQ(briefs(wire), expected);
  EXPECT_EQ(wire[0].data, (std::vector<uint8_t>{1, 0x20, 0, 0, 0, 64, 0}));
  EXPECT_EQ(wire[4].data, (std::vector<uint8_t>{1, 0x30, 0, 0, 0, 64, 0}));
  EXPECT_EQ(wire[8].data, (std::vector<uint8_t>{1, 0x40, 0, 0, 0, 32, 0}));
  // The odd indexes are the status answers, where byte 1 holds the request and byte 2 the value of
  // the command being acknowledged.
  for (const std::size_t ack : {1u, 3u, 5u, 7u, 9u, 11u}) {
    EXPECT_EQ(wire[ack].data[1], 0xC2) << ack;  // the status names the register read
    EXPECT_EQ(wire[ack].data[2], 1) << ack;
  }
}


TEST_P(Commands, ParametersAreReadThreeAtATimeAndWrittenInOneTransfer) {
  vexil_param_t p[4] = {};
  const uint32_t ids[4] = {PARAM_IDENT_TEXT, PARAM_PRODUCT, PARAM_IDENT_DATA, PARAM_VERSION};
  for (int i = 0; i < 4; ++i) {
    p[i].param_id = ids[i];
    // A stale length would reach the camera as byte 1 of the item; the check on wire[0].data[1]
    // below expects 0 there.
    p[i].param_val_len = 0x55;  // cleared before it goes out
  }
  ASSERT_TRUE(vexil_param_batch_get(&dev_, p, 4));
  std::vector<Wire> wire = commands();
  // An item takes 20 bytes, so four items go as 3 × 20 = 60 and then 20. The second group starts
  // at wire[4] with the fourth id, and its answer must land in p[3].
  ASSERT_EQ(briefs(wire), (std::vector<std::string>{"OUT C0:4 60", kStatus, "IN C0:4 60", kStatus,  //
                                                    "OUT C0:4 20", kStatus, "IN C0:4 20", kStatus}));
  EXPECT_EQ(wire[0].data[0], PARAM_IDENT_TEXT);
  EXPECT_EQ(wire[0].data[1], 0);
  EXPECT_EQ(wire[4].data[0], PARAM_VERSION);
  EXPECT_STREQ(reinterpret_cast<const char *>(p[1].param_val), "VX660-E1-1.3.5");
  EXPECT_EQ(p[3].param_val_len, 8);
  EXPECT_EQ(p[3].param_id, PARAM_VERSION);

  forget_recorded();
  vexil_param_t set[4] = {};
  const uint32_t set_ids[4] = {PARAM_FRAME_RATE, PARAM_INTG_TIME, 0x40, 0x41};
  for (int i = 0; i < 4; ++i) {
    set[i].param_id = set_ids[i];
    set[i].param_val_len = 2;
    set[i].param_val[0] = static_cast<uint8_t>(20 + i);
  }
  ASSERT_TRUE(vexil_param_batch_set(&dev_, set, 4));
  wire = commands();
  ASSERT_EQ(briefs(wire), (std::vector<std::string>{"OUT C0:3 80", kStatus}));
  // The third item starts at byte 2 × 20 = 40: id 0x40, length 2, first value byte 20 + 2 = 22.
  EXPECT_EQ(std::vector<uint8_t>(wire[0].data.begin() + 40, wire[0].data.begin() + 43),
            (std::vector<uint8_t>{0x40, 2, 22}));
  EXPECT_NE(log().find("[_vexil_param_batch_set] Set FPS:20\n"), std::string::npos);
}

TEST_P(Commands, ResetCommandCarriesItsTargetAndIsAcknowledged) {
  EXPECT_TRUE(vexil_dev_reset(&dev_, 1));
  const std::vector<Wire> wire = commands();
  ASSERT_EQ(briefs(wire), (std::vector<std::string>{"OUT C0:0 4", kStatus}));
  EXPECT_EQ(wire[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
  // Target 9 is refused before anything is sent: the count stays at the two transfers of the first
  // reset.
  EXPECT_FALSE(vexil_dev_reset(&dev_, 9));
  EXPECT_EQ(commands().size(), 2u);
}

TEST_P(Commands, BusyAnswersAreFollowedAtOnceByAnotherStatusRequest) {
  camera(0).inject("busy:3@next");
  vexil_param_t p{};
  p.param_id = PARAM_FRAME_RATE;
  p.param_val_len = 4;
  p.param_val[0] = 15;
  ASSERT_TRUE(vexil_param_batch_set(&dev_, &p, 1));
  const std::vector<Wire> wire = commands();
  // Three busy answers and the final one make four status requests, while the command itself goes
  // out only once.
  ASSERT_EQ(briefs(wire), (std::vector<std::string>{"OUT C0:3 20", kStatus, kStatus, kStatus, kStatus}));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(wire[i].data[0], 0xFE) << i;
  EXPECT_NE(wire[4].data[0], 0xFE);
}

TEST_P(Commands, EndlessBusyIsGivenUpAfterTheBound) {
  camera(0).inject("busy:forever@next");
  uint8_t item[20] = {PARAM_FRAME_RATE, 4, 10};
  // Sending succeeds although the camera will stay busy: the command and its acknowledgement are
  // separate steps, so the wait can be given a bound of 200 ms here.
  ASSERT_TRUE(vexil_ll_exe_cmd(ll(), 1, 0xC0, 3, item, sizeof item, 1000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(vx::usb::acknowledged(ll(), 0xC0, 3, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_GT(commands().size(), 2u);
  EXPECT_NE(log().find("[ERR] [usb_ll_check_last_cmd] camera still busy after "), std::string::npos);
}

// Each fault fails a parameter write with the message that names it.
TEST_P(Commands, FailuresOfTheCommandOrItsAcknowledgementFailIt) {
  // The first two faults surface in the status check, the other four in the transfer itself. In
  // the first message 194 is 0xC2 and 192 is 0xC0, the request of a parameter write.
  struct Case {
    const char *fault;
    const char *message;
  } cases[] = {
      {"wrongreq@next", "[WRN] [usb_ll_check_last_cmd]  last cmd (t=194,v=3) is not as expect(t=192,v=3)\r\n"},
      {"fail:value out of range@next", "[ERR] [usb_ll_check_last_cmd] value out of range\n"},
      {"short:5@next", "[ERR] [usb_ll_exe_cmd] exe usb cmd failed: **UNKNOWN**\n"},
      {"stall@next", "[ERR] [usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_PIPE\n"},
      {"unplug@next", "[ERR] [usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_NO_DEVICE\n"},
      {"silence@next", "[ERR] [usb_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_TIMEOUT\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh camera for each case, since a fault such as the unplug outlasts the write it hits.
    open("1");
    camera(0).inject(c.fault);
    const std::size_t log_before = log().size();
    vexil_param_t p{};
    p.param_id = PARAM_FRAME_RATE;
    p.param_val_len = 4;
    p.param_val[0] = 30;
    EXPECT_FALSE(vexil_param_batch_set(&dev_, &p, 1));
    const std::string text = log().substr(log_before);
    const std::size_t fps = text.find("[_vexil_param_batch_set] Set FPS:30\n");
    const std::size_t failure = text.find(c.message);
    EXPECT_NE(failure, std::string::npos) << text;
    // The value is logged before the outcome. If the first line is missing, npos is the largest
    // value and this fails too; a missing failure line would pass here, hence the check above.
    EXPECT_LT(fps, failure);
  }
}

TEST_P(Commands, MissingOrClosedDevicesSendNothing) {
  vexil_dev_t never{};
  vexil_dev_t &closed = dev_;
  vexil_dev_close(&closed);
  // Drops the traffic of the close, so that the final check for an empty wire covers only the
  // refused calls.
  forget_recorded();
  uint32_t regs[2] = {};
  vexil_param_t p{};
  p.param_id = PARAM_PRODUCT;
  for (vexil_dev_t *dev : {static_cast<vexil_dev_t *>(nullptr), &never, &closed}) {
    EXPECT_FALSE(vexil_reg_batch_read(dev, 1, 0, regs, 2));
    EXPECT_FALSE(vexil_reg_batch_write(dev, 1, 0, regs, 2));
    EXPECT_FALSE(vexil_param_batch_set(dev, &p, 1));
    EXPECT_FALSE(vexil_param_batch_get(dev, &p, 1));
    EXPECT_FALSE(vexil_dev_reset(dev, 1));
  }
  const std::string text = log();
  EXPECT_EQ(count_of(text, "[vexil_reg_batch_read]  Device handler Is NULL!\r\n"), 3u);
  EXPECT_EQ(count_of(text, "[_vexil_param_batch_get]  Device handler Is NULL!\r\n"), 2u);  // null: refused silently

  vexil_ll_t unopened{};
  EXPECT_FALSE(vexil_ll_exe_cmd(nullptr, 1, 0xC0, 3, regs, 4, 1000));
  EXPECT_FALSE(vexil_ll_exe_cmd(&unopened, 1, 0xC0, 3, regs, 4, 1000));
  EXPECT_FALSE(vexil_ll_check_last_cmd(&unopened, 0xC0, 3));
  // Called through the backend's own table, so the backend itself has to refuse the unopened
  // handle.
  EXPECT_FALSE(ll_op_usb.reg_read(&unopened, 1, 0, regs, 2));
  EXPECT_FALSE(ll_op_usb.cap_start(&unopened, 0, nullptr, nullptr));
  EXPECT_EQ(count_of(log(), "[usb_ll_exe_cmd]  USB handler Is NULL!\r\n"), 3u);
  EXPECT_TRUE(commands().empty());
}

TEST_P(Commands, BadArgumentsAreRefusedBeforeTheWire) {
  EXPECT_FALSE(vexil_ll_exe_cmd(ll(), 1, 0xC0, 3, nullptr, 20, 1000));
  // Both arguments are bad, but the log must name the length: it is checked before the buffer, and
  // "buf is NULL" may appear only once, from the call above.
  EXPECT_FALSE(vexil_ll_exe_cmd(ll(), 1, 0xC0, 3, nullptr, -1, 1000));
  EXPECT_FALSE(vexil_ll_reg_write(ll(), 1, 0, nullptr, 2));
  EXPECT_FALSE(vexil_ll_reg_read(ll(), 1, 0, nullptr, 2));
  // 7 + 4 × 16382 is exactly 65535, the largest length accepted, so 16383 registers are the first
  // count too many.
  std::vector<uint32_t> many(16383);  // 7 + 4 × 16383 bytes: more than one data stage holds
  EXPECT_FALSE(vexil_ll_reg_write(ll(), 1, 0, many.data(), 16383));
  const std::string text = log();
  for (const char *line : {"[vexil_ll_exe_cmd] buf is NULL\n", "[vexil_ll_exe_cmd] len out of range: -1 (0 to 65535)\n",
                           "[vexil_ll_reg_write] val_buf is NULL\n", "[vexil_ll_reg_read] val_buf is NULL\n",
                           "[vexil_ll_reg_write] reg_cnt out of range: 16383 (0 to 16382)\n"})
    EXPECT_EQ(count_of(text, line), 1u) << line;
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(vexil_ll_param_get(ll(), nullptr, 0));  // nothing to read
}

INSTANTIATE_TEST_SUITE_P(Buses, Commands, kBuses, bus_name);

}  // namespace
}  // namespace vx::usbtest
