// Library start/stop, data path, error names, and device handles driven
// through a fake transport table.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "device/device.h"
#include "transport/ll.h"
#include "transport/usb_ll.h"
#include "test_support.h"

namespace {

using vx::test::read_file;
using vx::test::ScratchDir;

// A transport with two cameras on bus 1, ports 3 and 4.
struct FakeBus {
  // The text f_param_get returns for PARAM_PRODUCT. Its middle part picks the driver, so
  // "VX-T0-1.0" binds the driver whose code is "T0".
  std::string product = "VX-T0-1.0";
  bool fail_param_get = false;
  int opens = 0, closes = 0, resets = 0, param_gets = 0;
  // Starts at -1, which a real call cannot leave here, because f_reset receives its target as an
  // unsigned byte.
  int last_reset_target = -1;
  uint8_t opened_port = 0;
};
// The table holds plain functions without a context argument, so they reach the test's state
// through this pointer. It must be set before an open, close, reset or parameter read, which
// dereference it unchecked.
FakeBus *g_bus = nullptr;
// Only the address matters: f_open stores it as a non-null priv, and f_close clears that again.
int g_priv_token;

uint8_t f_init() { return 1; }
void f_uninit() {}
void f_debug(int) {}
// Fills at most num records and returns how many it wrote; num 0 writes nothing. The address is
// derived from the port, so port 4 is listed with address 14.
int f_list(vexil_ll_t *lls, int num) {
  int n = 0;
  for (uint8_t port : {3, 4}) {
    if (n == num) break;
    lls[n] = vexil_ll_t{};
    lls[n].usb_bus_num = 1;
    lls[n].usb_port_num = port;
    lls[n].usb_addr = static_cast<uint8_t>(10 + port);
    lls[n].usb_speed = 3;
    lls[n].location_valid = 1;
    ++n;
  }
  return n;
}
// Declared ahead of its definition because f_open stores the table's address while the table
// itself lists f_open.
extern const vexil_ll_ops_t kFakeOps;
// A record with a valid location keeps its port; one without is given bus 1, port 3, as the
// default camera. The handle also takes the table here, so later calls on it find their
// operations.
vexil_ll_t *f_open(vexil_ll_t *ll) {
  ++g_bus->opens;
  if (!ll->location_valid) {
    ll->usb_bus_num = 1;
    ll->usb_port_num = 3;
    ll->location_valid = 1;
  }
  ll->usb_addr = static_cast<uint8_t>(10 + ll->usb_port_num);
  ll->usb_speed = 3;
  ll->priv = &g_priv_token;
  ll->ops = &kFakeOps;
  g_bus->opened_port = ll->usb_port_num;
  return ll;
}
void f_close(vexil_ll_t *ll) {
  ++g_bus->closes;
  ll->priv = nullptr;
}
uint8_t f_exe(vexil_ll_t *, uint8_t, uint8_t, uint16_t, void *, int, int) { return 1; }
uint8_t f_check(vexil_ll_t *, uint8_t, uint8_t) { return 1; }
void f_abort(vexil_ll_t *) {}
uint8_t f_cap_start(vexil_ll_t *, uint32_t, vexil_ll_cap_cb_t, void *) { return 1; }
uint8_t f_cap_stop(vexil_ll_t *) { return 1; }
uint8_t f_reset(vexil_ll_t *, uint8_t target) {
  ++g_bus->resets;
  g_bus->last_reset_target = target;
  return 1;
}
uint8_t f_reg(vexil_ll_t *, uint8_t, uint32_t, void *, uint16_t) { return 1; }
uint8_t f_param_set(vexil_ll_t *, vexil_wire_param_t *, int) { return 1; }
// Counts the call before it may fail, then answers each item by its id in place. An id it does not
// know gets length 0 and the call still succeeds.
uint8_t f_param_get(vexil_ll_t *, vexil_wire_param_t *items, int n) {
  ++g_bus->param_gets;
  if (g_bus->fail_param_get) return 0;
  for (int i = 0; i < n; ++i) {
    vexil_wire_param_t &w = items[i];
    // Cleared first, so a text shorter than the value field ends in zeros.
    std::memset(w.val, 0, sizeof w.val);
    auto text = [&](const std::string &s) {
      w.len = static_cast<uint8_t>(s.size());
      std::memcpy(w.val, s.data(), std::min<std::size_t>(s.size(), sizeof w.val));
    };
    switch (w.id) {
      case PARAM_IDENT_TEXT: text("SN-0042"); break;
      case PARAM_PRODUCT: text(g_bus->product); break;
      case PARAM_IDENT_DATA: w.len = 4; std::memcpy(w.val, "\x01\x02\x03\x04", 4); break;
      case PARAM_VERSION: w.len = 8; std::memcpy(w.val, "\x01\x00\x2a\x00\x00\x00\x00\x00", 8); break;
      default: w.len = 0;
    }
  }
  return 1;
}
// The entries are positional and must follow the member order of vexil_ll_ops_t. f_open and f_reg
// each fill two neighbouring slots.
const vexil_ll_ops_t kFakeOps = {f_init,   f_uninit,    f_debug,    f_open,  f_open,  f_close,
                                 f_list,   f_exe,       f_check,    f_abort, f_cap_start, f_cap_stop,
                                 f_reset,  f_reg,       f_reg,      f_param_set, f_param_get};

class DeviceTest : public ::testing::Test {
 protected:
  // The fake state and table go in before vexil_init, so nothing the library starts can reach real
  // USB. Console threshold 5 keeps the messages out of the test output.
  void SetUp() override {
    g_bus = &bus_;
    vx::ll::set_default_ops(&kFakeOps);
    vexil_init("test.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, 5, nullptr);
  }
  // The library stops first, while the fake table and g_bus are still in place for any transport
  // call it makes.
  void TearDown() override {
    vexil_uninit();
    vx::ll::set_default_ops(nullptr);
    g_bus = nullptr;
  }
  // Reads the file while the logger still has it open, so the tests depend on each line reaching
  // the file as soon as it is logged.
  std::string log() { return read_file("test.log"); }
  ScratchDir dir_;
  FakeBus bus_;
};

TEST_F(DeviceTest, InitWritesBannerAndUninitItsEndLine) {
  vexil_uninit();
  const std::string text = log();
  EXPECT_NE(text.find("[INF] [vexil_init]  --- VEXIL v1.30(compile at "), std::string::npos);
  EXPECT_NE(text.find("[DBG] [vexil_uninit] ----- AL log END ----\n\n"), std::string::npos);
  EXPECT_STREQ(vexil_path_get(), ".\\");
  // Starts the library again so that the uninit in TearDown has a running library to stop.
  vexil_init("test.log");
}

// The running library is stopped first, so the init without a name begins with test.log closed.
// The pattern accepts any eight digits, which keeps the test independent of the day it runs.
TEST_F(DeviceTest, DefaultLogNameCarriesTheDate) {
  vexil_uninit();
  vexil_init(nullptr);
  bool found = false;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
    found |= std::regex_match(e.path().filename().string(), std::regex(R"(vexil_\d{8}\.log)"));
  EXPECT_TRUE(found);
}

TEST_F(DeviceTest, ListCopiesLocationsAndRefusesBadCapacity) {
  vexil_dev_t devs[3];
  // A non-zero fill tells fields the call has cleared from fields it never touched. With two
  // cameras and capacity 3, the third record must come back zeroed.
  std::memset(devs, 0xAB, sizeof devs);
  ASSERT_EQ(vexil_dev_list(devs, 3), 2);
  EXPECT_EQ(devs[1].usb_port_num, 4);
  EXPECT_EQ(devs[1].usb_addr, 14);
  EXPECT_EQ(devs[1].location_valid, 1);
  EXPECT_EQ(devs[1].handle, nullptr);
  EXPECT_EQ(devs[1].product[0], 0);
  EXPECT_EQ(devs[2].usb_port_num, 0);  // zeroed up to the capacity
  EXPECT_EQ(vexil_dev_list(devs, 1), 1);
  EXPECT_EQ(vexil_dev_list(devs, 0), 0);
  EXPECT_EQ(vexil_dev_list(nullptr, 2), 0);
  EXPECT_NE(log().find("wrong params: dev_list=(nil), dev_list_num=2 \n"), std::string::npos);
}

// The second camera is opened because its port 4 differs from the fake's default port 3: a record
// whose location got lost on the way would show up as port 3.
TEST_F(DeviceTest, OpenListedRecordFillsIdentityAndBindsDriver) {
  vexil_dev_t devs[2];
  ASSERT_EQ(vexil_dev_list(devs, 2), 2);
  ASSERT_EQ(vexil_dev_open(&devs[1]), &devs[1]);
  EXPECT_EQ(bus_.opened_port, 4);
  EXPECT_STREQ(devs[1].product, "VX-T0-1.0");
  EXPECT_STREQ(devs[1].ident_text, "SN-0042");
  EXPECT_EQ(devs[1].ident_data[3], 4);
  EXPECT_EQ(devs[1].version[2], 0x2a);
  // Compares addresses, not text: the record points at the library's own path string.
  EXPECT_EQ(devs[1].path, vexil_path_get());
  ASSERT_NE(vexil_dev_get_drv(&devs[1]), nullptr);
  EXPECT_STREQ(vexil_dev_get_drv(&devs[1])->code, "T0");
  EXPECT_EQ(vexil_dev_get_drv(&devs[1])->dev, &devs[1]);
  EXPECT_EQ(vx::device::current_device(), &devs[1]);
  vexil_dev_close(&devs[1]);
  EXPECT_EQ(devs[1].handle, nullptr);
  EXPECT_EQ(vx::device::current_device(), nullptr);
  EXPECT_EQ(bus_.closes, 1);
}

// A null argument opens the library's own single record. While that is open a second such open is
// refused, and closing it makes it available again.
TEST_F(DeviceTest, DefaultRecordCannotBeOpenedTwice) {
  vexil_dev_t *dev = vexil_dev_open(nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(vexil_dev_open(nullptr), nullptr);
  EXPECT_NE(log().find("[vexil_dev_open] default device may not close properly!"), std::string::npos);
  vexil_dev_close(dev);
  dev = vexil_dev_open(nullptr);
  EXPECT_NE(dev, nullptr);
  vexil_dev_close(dev);
}

TEST_F(DeviceTest, FailedOpensLeaveTheRecordClosed) {
  struct Case {
    const char *product;
    bool fail_params;
    const char *line;
  };
  // Both cases fail after the transport is open: the first reads its identity but finds no driver
  // for E4, the second has a known product but cannot read the parameters.
  const Case cases[] = {
      {"VX-E4-1.0", false, "cannot find driver for device: product=VX-E4-1.0\n"},
      {"VX-T0-1.0", true, " cannot get info of device\n"},
  };
  for (const Case &c : cases) {
    bus_.product = c.product;
    bus_.fail_param_get = c.fail_params;
    // The counter runs on across the cases, so each one compares against its own starting value.
    const int closes = bus_.closes;
    vexil_dev_t dev{};
    EXPECT_EQ(vexil_dev_open(&dev), nullptr) << c.product;
    EXPECT_EQ(dev.handle, nullptr);
    EXPECT_EQ(bus_.closes, closes + 1);  // the transport was closed again
    EXPECT_EQ(vx::device::current_device(), nullptr);
    EXPECT_NE(log().find(c.line), std::string::npos) << c.line;
  }
}

// Two opens against one close show that the first transport handle was released before the second
// replaced it.
TEST_F(DeviceTest, ReopeningAnOpenRecordClosesItFirst) {
  vexil_dev_t dev{};
  ASSERT_NE(vexil_dev_open(&dev), nullptr);
  ASSERT_NE(vexil_dev_open(&dev), nullptr);
  EXPECT_EQ(bus_.opens, 2);
  EXPECT_EQ(bus_.closes, 1);
  EXPECT_NE(log().find("device not close correctly. close it..\n"), std::string::npos);
  vexil_dev_close(&dev);
}

TEST_F(DeviceTest, ResetChecksDeviceAndTarget) {
  vexil_dev_t dev{};
  EXPECT_FALSE(vexil_dev_reset(&dev, 1));
  EXPECT_NE(log().find("[vexil_dev_reset]  Device handler Is NULL!\r\n"), std::string::npos);
  ASSERT_NE(vexil_dev_open(&dev), nullptr);
  EXPECT_FALSE(vexil_dev_reset(&dev, 9));
  // The transport takes the target as one byte, where -1 would turn into 255 and 259 into 3, a
  // valid target. The range check therefore has to see the full int.
  EXPECT_FALSE(vexil_dev_reset(&dev, -1));  // not 255 on the wire
  EXPECT_FALSE(vexil_dev_reset(&dev, 256 + 3));
  EXPECT_EQ(bus_.resets, 0);
  EXPECT_NE(log().find("wrong reset target: 9\n"), std::string::npos);
  EXPECT_NE(log().find("wrong reset target: -1\n"), std::string::npos);
  EXPECT_TRUE(vexil_dev_reset(&dev, 8));
  EXPECT_EQ(bus_.last_reset_target, 8);
  // The busy mark must be clear again after refused and accepted resets alike.
  EXPECT_EQ(dev.api_busy, 0);
  vexil_dev_close(&dev);
  vexil_dev_close(nullptr);  // harmless
  vexil_dev_close(&dev);     // already closed: harmless
}

// Covers both ways of having no device: a record whose handle is null and no record at all.
TEST_F(DeviceTest, ParameterCallsNeedAnOpenDevice) {
  vexil_dev_t dev{};
  vexil_param_t p{};
  uint32_t regs[2] = {};
  EXPECT_FALSE(vexil_param_batch_get(&dev, &p, 1));
  EXPECT_FALSE(vexil_param_batch_set(&dev, &p, 1));
  EXPECT_FALSE(vexil_reg_batch_read(&dev, 1, 0, regs, 2));
  EXPECT_FALSE(vexil_reg_batch_write(nullptr, 1, 0, regs, 2));
  EXPECT_FALSE(vexil_param_batch_get(nullptr, &p, 1));
  EXPECT_NE(log().find("[_vexil_param_batch_get]  Device handler Is NULL!\r\n"), std::string::npos);
}

TEST_F(DeviceTest, SetFpsIsLoggedBeforeSending) {
  vexil_dev_t dev{};
  vexil_param_t p{};
  p.param_id = PARAM_FRAME_RATE;
  p.param_val_len = 4;
  // The other value bytes are zero, so the four-byte rate reads as 30.
  p.param_val[0] = 30;
  EXPECT_FALSE(vexil_param_batch_set(&dev, &p, 1));  // closed: fails, but the line is written
  EXPECT_NE(log().find("[_vexil_param_batch_set] Set FPS:30\n"), std::string::npos);
}

TEST(Lifecycle, PathCfgCreatesNestedFoldersAndKeepsText) {
  ScratchDir dir;
  vx_log_disable();
  // Backslashes separate folders on this platform too, while the stored text keeps them unchanged.
  // Repeating the call on existing folders must also succeed.
  EXPECT_EQ(vexil_path_cfg("a\\b\\c\\"), 0);
  EXPECT_TRUE(std::filesystem::is_directory("a/b/c"));
  EXPECT_EQ(vexil_path_cfg("a\\b\\c\\"), 0);
  EXPECT_STREQ(vexil_path_get(), "a\\b\\c\\");
  EXPECT_EQ(vexil_path_cfg("x/y"), 0);
  EXPECT_TRUE(std::filesystem::is_directory("x/y"));
  // A path of 300 characters is cut to 255.
  const std::string longp(300, 'p');
  vexil_path_cfg(longp.c_str());
  EXPECT_EQ(std::strlen(vexil_path_get()), 255u);
  // Directories cannot be created under /proc, even by root, so this fails whichever user runs the
  // test.
  EXPECT_EQ(vexil_path_cfg("/proc/nope/deeper"), -1);
  // The path is shared by the whole process; other tests expect this default.
  vexil_path_cfg(".\\");
}

// The named codes have gaps: 1, 2, -1 and -11 lie beside named ones and must still give the
// unknown text.
TEST(Lifecycle, ErrorNames) {
  const std::pair<int, const char *> cases[] = {
      {-10, "VEXIL_ERR_CAP_UNKNOWN"}, {-8, "VEXIL_ERR_CAP_ERROR"}, {-7, "VEXIL_ERR_CAP_STALL"},
      {-5, "VEXIL_ERR_CAP_TIMEOUT"},  {0, "OK"},                   {3, "VEXIL_ERR_CAP_FRAME_DISCARD"},
      {1, "**UNKNOWN**"},             {2, "**UNKNOWN**"},          {-1, "**UNKNOWN**"},
      {100, "**UNKNOWN**"},           {-11, "**UNKNOWN**"},        {4, "VEXIL_ERR_CAP_RECONNECTED"},
      {-12, "VEXIL_ERR_CAP_GONE"}};
  for (const auto &[code, name] : cases) EXPECT_STREQ(vexil_error_name(code), name) << code;
}

TEST(Transport, NullHandlesAreRefusedSilently) {
  ScratchDir dir;
  // Threshold 0 lets every level into the file, so the empty file at the end proves that none of
  // these calls logged anything.
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, 0, "null.log"));
  EXPECT_FALSE(vexil_ll_exe_cmd(nullptr, 1, 0xC2, 0, nullptr, 0, 1000));
  EXPECT_FALSE(vexil_ll_check_last_cmd(nullptr, 0xC2, 0));
  EXPECT_FALSE(vexil_ll_reg_read(nullptr, 1, 0, nullptr, 1));
  EXPECT_FALSE(vexil_ll_param_get(nullptr, nullptr, 1));
  EXPECT_FALSE(vexil_ll_cap_start(nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(vexil_ll_dev_reset(nullptr, 0));
  EXPECT_EQ(vexil_ll_dev_open(nullptr), nullptr);
  vexil_ll_dev_close(nullptr);
  vexil_ll_cap_abort(nullptr);
  EXPECT_EQ(vexil_ll_dev_list(nullptr, 0), 0);
  vx_log_disable();
  EXPECT_EQ(read_file("null.log"), "");
}

TEST(Transport, UsbDebugLevelMapping) {
  // The two scales run in opposite directions: level 0 here is the most talkative, while libusb's
  // is 4. Level 3 becomes 2, and from 5 upwards libusb is silent.
  const int expected[] = {4, 4, 3, 2, 1, 0, 0, 0};
  for (int level = 0; level < 8; ++level) {
    vexil_ll_set_debug(level);
    EXPECT_EQ(vx::usb::remembered_libusb_level(), expected[level]) << level;
  }
}

TEST(Transport, HandleWithoutTableUsesDefaultAndGainsOne) {
  FakeBus bus;
  g_bus = &bus;
  vx::ll::set_default_ops(&kFakeOps);
  vexil_ll_t ll{};
  ASSERT_EQ(vexil_ll_dev_open(&ll), &ll);
  EXPECT_EQ(ll.ops, &kFakeOps);
  // With the default gone, the close can only reach the fake through the table the handle gained
  // when it was opened.
  vx::ll::set_default_ops(nullptr);
  vexil_ll_dev_close(&ll);  // goes through the handle's own table
  EXPECT_EQ(bus.closes, 1);
  // The state is local to this test, so the pointer must not outlive it.
  g_bus = nullptr;
}

}  // namespace
