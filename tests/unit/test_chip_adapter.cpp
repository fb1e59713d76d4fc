// Chip layer: register bus, binding and identity, one chip per camera,
// helpers, console output and the frame queue.
#include <clocale>
#include <cstring>

#include "chip/calculation.h"
#include "chip/calibration.h"
#include "chip/pru.h"
#include "chip_test_support.h"

namespace {

using vx::test::ChipTest;

unsigned char *as_buf(uint8_t *p) { return p; }

TEST_F(ChipTest, BusRefusesWhatDoesNotFitTheRegisterSpace) {
  bound();
  struct Case {
    unsigned dev, reg, count;
    int op;
    int result;
    const char *line;
  };
  // The cases sit on both sides of each limit: device 127 passes and 128 fails, register 255
  // passes and 256 fails. Start and count are also checked together: 256 registers from 0 just
  // fit, while 7 from 250 would end at 257. A null line marks a request that must succeed.
  const Case cases[] = {
      {128, 0, 1, 'r', -1, "Device address is out of range.\n"},
      {127, 0, 1, 'r', 0, nullptr},
      {0x20, 256, 1, 'r', -1, "Register address is out of range.\n"},
      {0x20, 255, 1, 'r', 0, nullptr},
      {0x20, 0, 0, 'r', -1, "rw much data: 0\n"},
      {0x20, 0, 257, 'w', -1, "rw much data: 257\n"},
      {0x20, 250, 7, 'r', -1, "rw much data: 7\n"},
      {0x20, 0, 256, 'r', 0, nullptr},
      {0x20, 0, 1, 'x', -1, "Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' (software "
                           "reset) are allowed.\n"},
  };
  std::vector<uint8_t> buf(300, 0);
  for (const Case &c : cases) {
    out_.clear();
    const std::size_t before = commands();
    // The bus call takes the address of the pointer, so it is set to the buffer's start anew for
    // each case.
    unsigned char *p = as_buf(buf.data());
    EXPECT_EQ(i2c(c.dev, c.op, c.reg, c.count, &p), c.result) << c.dev << " " << c.reg << " " << c.count;
    if (c.line != nullptr) {
      EXPECT_EQ(out_, c.line);
      EXPECT_EQ(commands(), before);  // refused before anything reached the camera
    }
  }
}

TEST_F(ChipTest, BusReadsAndWritesBytesAndListsOneDevice) {
  bound();
  uint8_t w[3] = {0x11, 0x22, 0x33};
  unsigned char *p = w;
  ASSERT_EQ(i2c(0x20, 'w', 0xC0, 3, &p), 0);
  EXPECT_EQ(regs(0xC0, 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  uint8_t r[3] = {};
  p = r;
  ASSERT_EQ(i2c(0x20, 'r', 0xC0, 3, &p), 0);
  EXPECT_EQ(std::memcmp(r, w, 3), 0);

  // Listing devices yields the one address followed by 0xFF as end mark, and is answered without a
  // command to the camera.
  const std::size_t before = commands();
  uint8_t list[2] = {};
  p = list;
  EXPECT_EQ(i2c(0x20, 'd', 0, 0, &p), 0);
  EXPECT_EQ(list[0], 0x20);
  EXPECT_EQ(list[1], 0xFF);
  EXPECT_EQ(commands(), before);
}

// Nothing is bound here. Register access returns -1, while the frame-valid flag still has a usable
// value, 1.
TEST_F(ChipTest, UnboundLayerFailsRegisterAccessWithoutCrashing) {
  uint8_t r[2] = {};
  unsigned char *p = r;
  EXPECT_EQ(i2c(0x20, 'r', 0, 2, &p), -1);
  EXPECT_EQ(out_, "reg read faild!\n");
  EXPECT_EQ(vexil_chip_current(), nullptr);
  EXPECT_EQ(epc_adapater_get_frame_valid(), 1);
  uint16_t dump[256];
  EXPECT_EQ(dumpAllRegisters(0x20, dump), -1);
}

TEST_F(ChipTest, BindingReadsTheIdentityAndAppliesTheCameraDefaults) {
  vexil_dev_t &d = bound();
  EXPECT_EQ(vexil_chip_current(), &d);
  EXPECT_EQ(configGetPartType(), 2);
  EXPECT_EQ(configGetPartVersion(), 7);
  EXPECT_EQ(configGetIcVersion(), 7);
  EXPECT_EQ(configGetChipID(), 298);
  EXPECT_EQ(configGetWaferID(), 200);
  EXPECT_EQ(configGetChipType(), 27);
  EXPECT_EQ(configGetDeviceAddress(), 0x20);
  EXPECT_EQ(configGetSequencerVersion(), 9);

  // The same identity has to come out of the config getters, the ChipInfo structure and the boot
  // read.
  ChipInfo info{};
  ASSERT_EQ(chipInfoGetInfo(0x20, &info), 8);
  EXPECT_EQ(info.waferID, 200);
  EXPECT_EQ(info.chipID, 298);
  EXPECT_EQ(info.partType, 2);
  EXPECT_EQ(info.partVersion, 7);
  EXPECT_EQ(info.sequencerVersion, 9);
  EXPECT_EQ(bootGetChipID(0x20), 298);
  EXPECT_NE(out_.find("CHIP_ID: 298\n"), std::string::npos);
}

TEST_F(ChipTest, FailedIdentityLeavesTheLayerUnboundAndTheCameraOpen) {
  // A camera whose driver holds no chip of its own.
  vexil_dev_t &d = open("chip=T0");
  // The fault is set after the open, so the open succeeds and only the identity read during
  // binding fails.
  camera().inject("fail");
  EXPECT_EQ(epc_adapter_init(&d), 0);
  EXPECT_NE(out_.find("Get chip info failed\n"), std::string::npos);
  EXPECT_EQ(vexil_chip_current(), nullptr);
  EXPECT_EQ(vexil_chip_select(&d), 0);
  EXPECT_NE(d.handle, nullptr);
}

// The setters and getters work on the current chip, and binding b made it current. b is given 3000
// and 300; a then gets 6000 but keeps its default integration time of 700. Register 0x85 is read
// from both cameras to show that neither write went to the other one.
TEST_F(ChipTest, TwoCamerasKeepTheirOwnConfiguration) {
  vexil_dev_t &a = bound("2");
  vexil_dev_t &b = bound("");
  ASSERT_EQ(vexil_chip_current(), &b);
  configSetModulationFrequency(4, 0x20);
  configSetIntegrationTime3D(300);
  ASSERT_EQ(vexil_chip_select(&a), 1);
  configSetModulationFrequency(3, 0x20);
  EXPECT_EQ(configGetModulationFrequency(), 6000);
  EXPECT_EQ(configGetIntegrationTime3D(), 700);
  ASSERT_EQ(vexil_chip_select(&b), 1);
  EXPECT_EQ(configGetModulationFrequency(), 3000);
  EXPECT_EQ(configGetIntegrationTime3D(), 300);
  EXPECT_EQ(reg(0x85, 0), 0x03);
  EXPECT_EQ(reg(0x85, 1), 0x07);
}

TEST_F(ChipTest, EachChipCarriesItsOwnDepthState) {
  vexil_dev_t &a = bound("2");
  EXPECT_EQ(calibrationGetOffsetPhase(), -6600);  // the camera default
  EXPECT_DOUBLE_EQ(calibrateGetTempCoef(2), 2.2);
  EXPECT_EQ(calibrateGetNumDistances(), 30);
  EXPECT_EQ(pruGetNCols(), 320);
  configEnableHDR(1, 0x20);
  EXPECT_EQ(calculationIsHDR(), 1);
  // Changed only on a: b must still start from -6600 with HDR off, and a must have 5 and HDR on
  // when it is selected again.
  calibrationSetOffsetPhase(5);
  vexil_dev_t &b = bound("");
  EXPECT_EQ(calibrationGetOffsetPhase(), -6600);
  EXPECT_EQ(calculationIsHDR(), 0);
  ASSERT_EQ(vexil_chip_select(&a), 1);
  EXPECT_EQ(calibrationGetOffsetPhase(), 5);
  EXPECT_EQ(calculationIsHDR(), 1);
  vexil_dev_close(&a);
  vexil_dev_close(&b);
  EXPECT_EQ(calibrationGetOffsetPhase(), 0);  // the unbound defaults again
}

// Closing must also drop the chip's entry, or a later select would find a chip for a closed
// device. The 123 set before goes with it.
TEST_F(ChipTest, ClosingTheCameraReleasesItsChip) {
  vexil_dev_t &d = bound();
  configSetIntegrationTime3D(123);
  vexil_dev_close(&d);
  EXPECT_EQ(vexil_chip_current(), nullptr);
  EXPECT_EQ(vexil_chip_select(&d), 0);
  EXPECT_EQ(configGetIntegrationTime3D(), 700);  // the unbound chip's own value
}

TEST_F(ChipTest, UninitUnbindsButLeavesTheCallersCameraOpen) {
  vexil_dev_t &d = bound();
  epc_adapter_uninit();
  EXPECT_EQ(vexil_chip_current(), nullptr);
  EXPECT_NE(d.handle, nullptr);
  // A register read that still succeeds shows the device is usable, not just that its handle is
  // set.
  uint32_t v = 0;
  EXPECT_EQ(vexil_reg_batch_read(&d, 1, 0, &v, 1), 1);
}

// The chip is made directly, without epc_adapter_init, and its lifetime is that of the owning
// pointer. Setters reach that very object, as the part type 4 shows, and destroying it also ends
// its being current.
TEST_F(ChipTest, AChipItsOwnerHoldsIsSelectableUntilDestroyed) {
  vexil_dev_t &d = open("chip=T0");
  auto chip = vx::chip::Chip::create(&d);
  ASSERT_EQ(vexil_chip_select(&d), 1);
  EXPECT_EQ(vexil_chip_current(), &d);
  configSetPartType(4);
  EXPECT_EQ(chip->config.partType, 4);
  chip.reset();
  EXPECT_EQ(vexil_chip_current(), nullptr);
  EXPECT_EQ(vexil_chip_select(&d), 0);
}

// With a null device the layer opens a camera itself, and so has to close it and shut the library
// down too. That differs from a device passed in by the caller, which stays open.
TEST_F(ChipTest, StandaloneModeOpensAndClosesItsOwnCamera) {
  ASSERT_EQ(vexil_vcam_attach("1"), 1);
  ASSERT_EQ(epc_adapter_init(nullptr), 1);
  vexil_dev_t *first = vexil_chip_current();
  ASSERT_NE(first, nullptr);
  void *buf = nullptr;
  int size = 0;
  EXPECT_EQ(vexil_cap_get_frame_buffer(first, &buf, &size), 1);
  EXPECT_EQ(size, 6144000);
  // A second standalone binding closes the first camera before reopening.
  ASSERT_EQ(epc_adapter_init(nullptr), 1);
  EXPECT_NE(out_.find("close dev..\nuninit done..\n"), std::string::npos);
  ASSERT_NE(vexil_chip_current(), nullptr);
  // Emptied so that the comparison below sees the output of this uninit alone and proves the
  // shutdown happens once.
  out_.clear();
  epc_adapter_uninit();
  EXPECT_EQ(out_, "close dev..\nuninit done..\n");
  EXPECT_EQ(vexil_chip_current(), nullptr);
  vexil_init("chip.log");  // the fixture's library again
}

TEST_F(ChipTest, FrameValidFlagBelongsToTheBoundCamera) {
  bound();
  // The open's calibration fetch described the upload frame already.
  epc_adapater_set_frame_valid(0);
  EXPECT_EQ(epc_adapater_get_frame_valid(), 0);
  epc_adapater_set_frame_valid(1);
  EXPECT_EQ(epc_adapater_get_frame_valid(), 1);
  // Only an on/off state is kept: 0x101 reads back as 1.
  epcSetExtModEnable(0x101);
  EXPECT_EQ(epcgetExtModEnable(), 1);
}

TEST_F(ChipTest, HelpersParseInTheCLocaleAndNeverLeaveValuesUndefined) {
  const char *saved = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned. If the German
  // locale is not installed the call below changes nothing, and the checks still hold.
  const std::string keep = saved != nullptr ? saved : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // where installed: ',' as decimal point
  EXPECT_DOUBLE_EQ(helperStringToDouble("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(helperStringToDouble("abc"), 0.0);
  std::setlocale(LC_NUMERIC, keep.c_str());

  // Hex values are limited to one byte, and -1 stands for both too large and unreadable. The
  // integer helper instead takes its base from the prefix, so 010 is octal 8, and gives 0 for text
  // that is no number.
  EXPECT_EQ(helperStringToHex("FF"), 255);
  EXPECT_EQ(helperStringToHex("100"), -1);
  EXPECT_EQ(helperStringToHex("zz"), -1);
  EXPECT_EQ(helperStringToInteger("0x10"), 16);
  EXPECT_EQ(helperStringToInteger("010"), 8);
  EXPECT_EQ(helperStringToInteger("-42"), -42);
  EXPECT_EQ(helperStringToInteger("nope"), 0);
  // The second value minus the first is compared with the third. From 0xFFFFFFF0 to 0x10 is 0x20
  // in 32 bits, which reaches the interval of 0x20; from 0 to 5 falls short of 6. An interval of 0
  // gives 0 although 10 have passed.
  EXPECT_EQ(helperIntervalCheck(10, 20, 0), 0);
  EXPECT_EQ(helperIntervalCheck(0xFFFFFFF0u, 0x10, 0x20), 1);  // wraps in 32 bits
  EXPECT_EQ(helperIntervalCheck(0, 5, 6), 0);
}

TEST_F(ChipTest, ParseCommandSplitsAtBlanksAndTerminatesLongTokens) {
  char table[256][50];
  // Filled with a non-zero byte so that a missing terminator shows up in the string comparisons.
  std::memset(table, 'x', sizeof table);
  char line[] = "set  freq 3";
  // The result is the index of the last token, not the count: three tokens give 2 and an empty
  // line gives -1. Two blanks in a row make no empty token.
  EXPECT_EQ(helperParseCommand(line, table), 2);
  EXPECT_STREQ(table[0], "set");
  EXPECT_STREQ(table[1], "freq");
  EXPECT_STREQ(table[2], "3");
  char empty[] = "";
  EXPECT_EQ(helperParseCommand(empty, table), -1);
  // A row holds 50 bytes, so of 60 characters 49 are kept with the terminator. The rest is dropped
  // and does not spill into the next token, which is b.
  std::string long_line(60, 'a');
  long_line += " b";
  EXPECT_EQ(helperParseCommand(long_line.data(), table), 1);
  EXPECT_EQ(std::strlen(table[0]), 49u);
  EXPECT_STREQ(table[1], "b");
}

TEST_F(ChipTest, PrintIsGatedByThePrintLevelAndBounded) {
  // The level is still 0, so the call is suppressed and returns 0. At level 1 a first argument of
  // 1 prints, while 0 stays silent.
  EXPECT_EQ(vx::chip::print(1, 1, "%s", "hidden"), 0);
  EXPECT_EQ(out_, "");
  configSetPrint(1);
  EXPECT_EQ(vx::chip::print(0, 1, "%s", "off"), 0);
  EXPECT_EQ(vx::chip::print(1, 1, "n=%d", 5), 3);
  EXPECT_EQ(out_, "n=5");
  out_.clear();
  const std::string big(2000, 'z');
  // The return value is the number of characters really written, 515 of the 2000 requested.
  EXPECT_EQ(vx::chip::print(1, 1, "%s", big.c_str()), 515);
  EXPECT_EQ(out_.size(), 515u);
  configSetPrint(0);
  out_.clear();
  // printConsole ignores the level, which has just been set back to 0.
  EXPECT_EQ(printConsole("%d-%s", 7, "x"), 3);
  EXPECT_EQ(out_, "7-x");
}

TEST(ChipFrameQueue, RefusesOversizeCopiesAndDropsTheOldestWhenFull) {
  vx::chip::FrameQueue q;
  q.init();
  // One byte more than a slot holds; the refusal must leave the queue empty.
  std::vector<uint8_t> big(vx::chip::FrameQueue::kSlotBytes + 1);
  EXPECT_EQ(q.enqueue(big), 0);
  EXPECT_TRUE(q.empty());
  // The queue holds four frames, so the fifth pushes out frame 1 and still reports success. Frames
  // 2 to 5 then come out in order.
  for (uint8_t i = 1; i <= 5; ++i) {
    const std::vector<uint8_t> frame(16, i);
    EXPECT_EQ(q.enqueue(frame), 1);
  }
  EXPECT_EQ(q.count(), 4);
  uint8_t *slot = nullptr;
  for (uint8_t want = 2; want <= 5; ++want) {
    ASSERT_EQ(q.dequeue(&slot), 1);
    EXPECT_EQ(slot[0], want);
  }
  EXPECT_EQ(q.dequeue(&slot), 0);
  EXPECT_TRUE(q.empty());
}

}  // namespace
