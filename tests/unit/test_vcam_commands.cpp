// The virtual camera's endpoint 0 from the host's side: status blocks,
// parameters, sensor registers, resets and the standard descriptors.
#include <gtest/gtest.h>

#include "vcam_test_host.h"

namespace {

using namespace vcam_test;
using vexil::vcam::CameraOptions;
using vexil::vcam::Speed;

// Drives a Camera through the test Host and checks both the answers on the wire and the camera's
// own state. A command's transfer can succeed while the command is refused, so the tests read the
// status block after it to learn the result. Parameters travel as 20-byte items: id, length, then
// 18 value bytes, which text_of reads as text that may fill them without a terminating zero. The
// tests share no camera; each builds its own from quick_options.
std::string text_of(const std::array<uint8_t, 20>& item) {
  return std::string(reinterpret_cast<const char*>(item.data() + 2), strnlen(reinterpret_cast<const char*>(item.data() + 2), 18));
}

TEST(VcamCommands, EveryCommandLeavesAStatusBlockNamingIt) {
  Camera cam(quick_options());
  Host host(cam);
  std::vector<uint8_t> item(20, 0);
  item[0] = 12;
  item[2] = 25;
  // A register write is the head (target, first register, count) followed by one 32-bit word per
  // register.
  std::vector<uint8_t> reg_write = Host::register_head(1, 0x40, 1);
  put32(reg_write, 7);
  std::vector<uint8_t> target1, target7, start_arg;
  put32(target1, 1);
  put32(target7, 7);
  put32(start_arg, 0);

  struct Case {
    const char* name;
    uint8_t request;
    uint16_t value;
    std::vector<uint8_t> data;  // empty with `in_length`: a read phase
    std::size_t in_length = 0;
  };
  const std::vector<Case> cases = {
      {"param write", 0xC0, 3, item},
      {"param read request", 0xC0, 4, item},
      {"param read answer", 0xC0, 4, {}, 20},
      {"register write", 0xC2, 0, reg_write},
      {"register read request", 0xC2, 1, Host::register_head(1, 0x40, 1)},
      {"register read answer", 0xC2, 1, {}, 4},
      {"sensor reset", 0xC0, 0, target1},
      {"other reset target", 0xC0, 0, target7},
      {"capture start", 0xC2, 4, start_arg},
      {"capture stop", 0xC2, 5, {0xC2}},
  };
  // The order of the cases matters: each read answer needs the read request just before it, and
  // the sensor reset must follow the register write for the last check to mean anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_length) {
      // The answer phase of a read is a transfer of its own with the same request and value, and
      // it gets its own status block.
      const InResult r = host.in(c.request, c.value, c.in_length);
      EXPECT_EQ(r.result.length, c.in_length);
    } else {
      EXPECT_EQ(host.out(c.request, c.value, c.data).length, c.data.size());
    }
    const Status s = host.status();
    EXPECT_EQ(s.length, 63u);
    EXPECT_EQ(s.request, c.request);
    EXPECT_EQ(s.value, c.value);
    EXPECT_NE(s.code, 0xFF) << s.text;
    EXPECT_NE(s.code, 0xFE);
  }
  // Both phases of a read count as commands, while status requests are counted apart, so each
  // counter ends at the number of cases.
  EXPECT_EQ(cam.counters().commands_received, cases.size());
  EXPECT_EQ(cam.counters().status_requests, cases.size());
  // The frame rate written by the first case outlives the sensor reset, which clears only the
  // sensor's side.
  EXPECT_EQ(cam.parameter(12).u32_at(0), 25u);
  EXPECT_EQ(cam.sensor_register(0x40), 0u);  // the sensor reset came after the write
}

TEST(VcamCommands, RefusedCommandsAnswerFailureWithAText) {
  Camera cam(quick_options());
  Host host(cam);
  // Builds n items that share one id, with length and value left zero.
  auto items = [](std::size_t n, uint8_t id) {
    std::vector<uint8_t> v(n * 20, 0);
    for (std::size_t i = 0; i < n; ++i) v[i * 20] = id;
    return v;
  };
  std::vector<uint8_t> rate_then_product = items(2, 12);
  // Byte 2 is the first item's value, a valid rate of 15; byte 20 is the second item's id. The
  // write therefore fails on its second item, after a good one.
  rate_then_product[2] = 15;
  rate_then_product[20] = 3;  // read-only
  std::vector<uint8_t> rate_zero = items(1, 12);
  // Eight registers from 250 would end at 257. The 32 bytes added below are their eight data
  // words, so the length is right and only the range can be refused.
  std::vector<uint8_t> out_of_range = Host::register_head(1, 250, 8);
  out_of_range.resize(out_of_range.size() + 32);

  struct Case {
    const char* name;
    uint8_t request;
    uint16_t value;
    std::vector<uint8_t> data;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"four parameters in one read", 0xC0, 4, items(4, 2), "at most 3 parameters per read"},
      {"parameter block not whole items", 0xC0, 4, std::vector<uint8_t>(19), "parameter block length not a multiple of 20"},
      {"read-only parameter", 0xC0, 3, rate_then_product, "parameter 3 is read-only"},
      {"frame rate 0", 0xC0, 3, rate_zero, "frame rate 0 out of range"},
      {"seventeen registers in one read", 0xC2, 1, Host::register_head(1, 0, 17), "at most 16 registers per read"},
      {"register target 2", 0xC2, 1, Host::register_head(2, 0, 1), "unknown register target 2"},
      {"registers past 255", 0xC2, 0, out_of_range, "registers out of range"},
      {"reset target of 2 bytes", 0xC0, 0, {1, 0}, "reset target must be 4 bytes"},
      {"unknown value", 0xC2, 9, {0}, "unsupported command"},
      {"data protocol", 0xCC, 9, {0}, "unknown data command 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal does not show in the transfer, which still ends Ok; only the status block
    // carries it.
    EXPECT_EQ(host.out(c.request, c.value, c.data).outcome, Outcome::Ok);
    const Status s = host.status();
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_EQ(s.request, c.request);
    EXPECT_EQ(s.text, c.text);
  }
  // The refused write changed nothing, not even its valid first item.
  EXPECT_EQ(cam.parameter(12).u32_at(0), 30u);

  // A read phase with nothing asked for moves nothing and fails.
  EXPECT_EQ(host.in(0xC0, 4, 20).result.length, 0u);
  // The read requests among the cases above were all refused, so none of them left an answer
  // waiting.
  EXPECT_EQ(host.status().text, "no read request pending");

  // At the limits the same commands pass.
  EXPECT_TRUE(host.params_get({2, 3, 5}));
  // 240 + 16 - 1 = 255: the largest count, ending exactly on the last register.
  EXPECT_TRUE(host.reg_read(240, 16));
}

TEST(VcamCommands, ParametersStartWithRealisticValues) {
  Camera cam(quick_options());
  Host host(cam);
  auto first = host.params_get({2, 3, 5});
  auto second = host.params_get({6, 7, 8});
  auto third = host.params_get({12, 13, 15});
  ASSERT_TRUE(first && second && third);

  EXPECT_EQ(text_of((*first)[1]), "VX660-E1-1.3.5");
  EXPECT_FALSE(text_of((*first)[0]).empty());
  EXPECT_GT((*first)[2][1], 0);                               // identification bytes
  // The value starts at byte 2 of the item, so its second 16-bit word is at 2 + 2. 0x0135 agrees
  // with the 1.3.5 in the product text.
  EXPECT_EQ(le16(&(*second)[0][2 + 2]), 0x0135);              // firmware version, word 1
  const std::vector<uint8_t> chip((*second)[1].begin() + 2, (*second)[1].begin() + 8);
  // Three words, low byte first: 7, 298 (0x012A) and 200. The last two are the chip and wafer
  // numbers that the identity EEPROM gives high byte first.
  EXPECT_EQ(chip, (std::vector<uint8_t>{0x07, 0x00, 0x2A, 0x01, 0xC8, 0x00}));
  EXPECT_NE((*second)[2][2], 1);                              // calibration not valid
  EXPECT_EQ(le32(&(*third)[0][2]), 30u);                      // frames per second
  EXPECT_GT(le16(&(*third)[1][2]), 0);                        // integration time
  ASSERT_EQ((*third)[2][1], 10);                              // four sensors and the illumination
  for (int i = 0; i < 5; ++i) {
    // Readings are signed tenths of a degree, so the bounds below mean 10 to 80 degrees Celsius.
    const int16_t t = static_cast<int16_t>(le16(&(*third)[2][2 + 2 * i]));
    EXPECT_GT(t, 100);
    EXPECT_LT(t, 800);
  }
}

TEST(VcamCommands, ProductTextFollowsChipAndVersionOptions) {
  const struct {
    const char* chip;
    const char* version;
    const char* product;
  } cases[] = {{"T0", "1.3.5", "VX660-T0-1.3.5"},
               {"E2", "1.3.5", "VX660-E2-1.3.5"},
               {"E3", "2.0.7", "VX660-E3-2.0.7"},
               {"Q9", "1.3.5", "VX660-Q9-1.3.5"}};
  for (const auto& c : cases) {
    CameraOptions o = quick_options();
    o.chip_code = c.chip;
    o.version_text = c.version;
    // The options are handed over at construction, so each case needs a new camera.
    Camera cam(o);
    Host host(cam);
    const auto items = host.params_get({3});
    ASSERT_TRUE(items);
    EXPECT_EQ(text_of((*items)[0]), c.product);
  }
}

TEST(VcamCommands, UnknownParametersAreStoredAndReadBack) {
  Camera cam(quick_options());
  Host host(cam);
  auto before = host.params_get({99});
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)[0][0], 99);
  // An id that was never written still answers, with length 0, rather than failing the read.
  EXPECT_EQ((*before)[0][1], 0);

  ASSERT_TRUE(host.param_set(99, {1, 2, 3, 4, 5}, 5));
  // A known id keeps its own length even when the host sends 0, as the
  // library does for the integration time.
  ASSERT_TRUE(host.param_set(13, {0x20, 0x03}, 0));
  auto after = host.params_get({99, 13});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0][1], 5);
  EXPECT_EQ(std::vector<uint8_t>((*after)[0].begin() + 2, (*after)[0].begin() + 7),
            (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // The length reads back as 2 although 0 was sent, and the bytes 0x20, 0x03 give 0x0320 = 800.
  EXPECT_EQ((*after)[1][1], 2);
  EXPECT_EQ(le16(&(*after)[1][2]), 800);
}

TEST(VcamCommands, SensorRegistersKeepTheLowByteOfEachWord) {
  Camera cam(quick_options());
  Host host(cam);
  const auto defaults = host.reg_read(0x80, 6);
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)[2], 0x17u);  // PLL factor of a 96 MHz system clock

  // Each register holds eight bits: 0x1234ABCD is kept as 0xCD and 0xFFFFFF01 as 0x01.
  ASSERT_TRUE(host.reg_write(0x40, {0x1234ABCD, 0xFFFFFF01}));
  const auto back = host.reg_read(0x40, 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<uint32_t>{0xCD, 0x01}));

  // The identity EEPROM behind 0x11/0x12: wafer then chip, high byte first.
  ASSERT_TRUE(host.reg_write(0x11, {0xF6}));
  std::vector<uint32_t> eeprom;
  // Every read of 0x12 returns the next EEPROM byte, so this takes four single reads; a count of 4
  // would address registers 0x12 to 0x15 instead.
  for (int i = 0; i < 4; ++i) eeprom.push_back((*host.reg_read(0x12, 1))[0]);
  EXPECT_EQ(eeprom, (std::vector<uint32_t>{0x00, 200, 0x01, 0x2A}));

  // Target 1 resets the sensor alone: the registers return to their defaults and the camera stays
  // on the bus, unlike with targets 0 and 3 in the tests below.
  ASSERT_TRUE(host.reset(1));
  EXPECT_EQ((*host.reg_read(0x40, 1))[0], 0u);
  EXPECT_TRUE(cam.attached());
}

TEST(VcamCommands, ResetOfTheWholeCameraIsAcknowledgedThenRestartsIt) {
  Camera cam(quick_options());
  Host host(cam);
  // A rate other than the default 30, so that the restart can be seen to discard it.
  ASSERT_TRUE(host.param_set(12, {10}, 4));
  const uint32_t generation = cam.generation();

  ASSERT_TRUE(host.reset(0));  // answered before the camera goes
  EXPECT_FALSE(cam.attached());
  // While the camera is detached, even a status request finds no device.
  EXPECT_EQ(host.status().outcome, Outcome::Gone);

  wait_until_attached(cam);
  ASSERT_TRUE(cam.attached());
  // The generation goes up by one with each return to the bus, which tells a restarted camera from
  // one that never left.
  EXPECT_EQ(cam.generation(), generation + 1);
  EXPECT_EQ(cam.address(), 2);
  EXPECT_EQ(cam.parameter(12).u32_at(0), 30u);  // restarted with its defaults
}

TEST(VcamCommands, InterfaceResetReenumeratesOnTheSamePort) {
  for (bool new_address : {false, true}) {
    SCOPED_TRACE(new_address ? "new address" : "same address");
    CameraOptions o = quick_options();
    o.new_address_on_reenumerate = new_address;
    Camera cam(o);
    Host host(cam);
    // The same changed rate as in the whole-camera reset, but here it has to survive.
    ASSERT_TRUE(host.param_set(12, {10}, 4));

    ASSERT_TRUE(host.reset(3));
    EXPECT_FALSE(cam.attached());
    wait_until_attached(cam);
    ASSERT_TRUE(cam.attached());
    EXPECT_EQ(cam.generation(), 2u);
    EXPECT_EQ(cam.port(), 1);
    // The camera starts at address 2, so a differing address is expected exactly when the option
    // asks for one.
    EXPECT_EQ(cam.address() != 2, new_address);
    EXPECT_EQ(cam.parameter(12).u32_at(0), 10u);  // only the USB side started over
  }
}

// A data protocol that answers value 0 with the stored calibration size,
// is busy twice after value 7, and refuses everything else.
class FakeDataProtocol final : public vexil::vcam::DataProtocol {
 public:
  // Returns the number of bytes moved; success, busy or refusal is reported separately through
  // status.
  std::size_t handle(const vexil::vcam::SetupPacket& setup, std::span<uint8_t> data,
                     vexil::vcam::CommandStatus& status, vexil::vcam::CameraModel& camera) override {
    // A value 0 request in the wrong direction, or with room for fewer than four bytes, falls
    // through to the refusal at the end.
    if (setup.value == 0 && setup.device_to_host() && data.size() >= 4) {
      const uint32_t size = static_cast<uint32_t>(camera.calibration_package().size());
      std::memcpy(data.data(), &size, 4);
      return 4;
    }
    if (setup.value == 7) {
      // The package is stored before the busy answers begin, so those delay only the
      // acknowledgement.
      camera.set_calibration_package(std::vector<uint8_t>(data.begin(), data.end()));
      status.busy_for(2);
      return data.size();
    }
    status.fail("no such data command");
    // The full length is returned even on refusal, so the transfer completes and the host learns
    // of the failure from the status block.
    return data.size();
  }
};

TEST(VcamCommands, DataProtocolRequestsGoThroughItsHandler) {
  Camera cam(quick_options());
  cam.set_data_protocol(std::make_unique<FakeDataProtocol>());
  Host host(cam);

  EXPECT_TRUE(host.command(0xCC, 7, {1, 2, 3, 4, 5}));  // waits out two busy answers
  // Two busy answers and the final one make three status requests for a single command.
  EXPECT_EQ(cam.counters().status_requests, 3u);
  EXPECT_EQ(cam.parameter(8).bytes[0], 1);              // the package is valid now
  // 16 bytes are asked for but the handler supplies 4, so the answer is a short one. It holds 5,
  // the size of the package stored above.
  const InResult size = host.in(0xCC, 0, 16);
  ASSERT_EQ(size.data.size(), 4u);
  EXPECT_EQ(le32(size.data.data()), 5u);
  EXPECT_TRUE(host.acked(0xCC, 0));

  EXPECT_EQ(host.out(0xCC, 6, {0}).length, 1u);
  EXPECT_EQ(host.status().text, "no such data command");
}

TEST(VcamCommands, DescriptorsDescribeTheBulkEndpoint) {
  for (Speed speed : {Speed::High, Speed::Full}) {
    CameraOptions o = quick_options();
    o.speed = speed;
    // Pairs full speed with the layout that has only interface 1, so two cameras cover both speeds
    // and both interface numbers.
    o.interface1_only = speed == Speed::Full;
    Camera cam(o);
    Host host(cam);

    // Request 6 is the standard GET_DESCRIPTOR: the value's high byte is the descriptor type (1
    // device, 2 configuration, 3 string) and its low byte the index.
    const InResult dev = host.in(6, 0x0100, 18, 0x80);
    ASSERT_EQ(dev.data.size(), 18u);
    EXPECT_EQ(dev.data, cam.device_descriptor());
    EXPECT_EQ(le16(&dev.data[8]), VEXIL_USB_VID);
    EXPECT_EQ(le16(&dev.data[10]), VEXIL_USB_PID);

    const InResult head = host.in(6, 0x0200, 9, 0x80);
    ASSERT_EQ(head.data.size(), 9u);
    // Read in two steps as USB hosts do: bytes 2 and 3 of the 9-byte head give the total length,
    // here 9 + 9 + 7 = 25 for configuration, interface and endpoint.
    const InResult cfg = host.in(6, 0x0200, le16(&head.data[2]), 0x80);
    ASSERT_EQ(cfg.data.size(), 25u);
    EXPECT_EQ(cfg.data[5], 1);                          // configuration 1
    // The interface descriptor starts at byte 9 and the endpoint descriptor at byte 18; the second
    // offset is the field within each.
    EXPECT_EQ(cfg.data[9 + 2], o.interface1_only ? 1 : 0);
    EXPECT_EQ(cfg.data[18 + 2], 0x81);                  // bulk IN 0x81
    EXPECT_EQ(cfg.data[18 + 3], 0x02);
    // 512 bytes is the bulk packet size at high speed, and 64 the largest allowed at full speed.
    EXPECT_EQ(le16(&cfg.data[18 + 4]), speed == Speed::High ? 512 : 64);
    EXPECT_EQ(cam.interface_claimable(0), !o.interface1_only);
    EXPECT_EQ(cam.interface_claimable(1), o.interface1_only);

    const InResult langs = host.in(6, 0x0300, 255, 0x80);
    // String 0 lists the languages: length 4, type 3, then 0x0409 (US English), which the product
    // string request below passes as its index.
    EXPECT_EQ(langs.data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    // Byte 15 of the device descriptor is the index of the product string.
    const InResult product = host.in(6, 0x0300 | dev.data[15], 255, 0x80, 0x0409);
    EXPECT_GT(product.data.size(), 2u);
    // There is no string 9, and a standard request that cannot be met stalls instead of leaving
    // its error in a status block.
    EXPECT_EQ(host.in(6, 0x0309, 255, 0x80).result.outcome, Outcome::Stall);
    EXPECT_EQ(cam.speed(), speed);
  }
}

}  // namespace
