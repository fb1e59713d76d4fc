// The camera setting: how many cameras, where they sit, what each is like,
// and which settings are refused.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "vcam/setting.h"
#include "vcam_test_host.h"

namespace {

using namespace vcam_test;
using vexil::vcam::make_cameras;
using vexil::vcam::make_devices;
using vexil::vcam::Speed;

// Ports count from 1 on each bus and the address is the port plus one, so the first camera on a
// bus gets port 1 and address 2. An empty or blank setting yields no cameras instead of an error.
TEST(VcamSetting, CamerasTakePortsAndAddressesInOrderPerBus) {
  EXPECT_TRUE(make_devices("").empty());
  EXPECT_TRUE(make_devices("  ").empty());

  const auto two = make_devices("2");
  ASSERT_EQ(two.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(two[i]->bus(), 1);
    EXPECT_EQ(two[i]->port(), i + 1);
    EXPECT_EQ(two[i]->address(), i + 2);
    EXPECT_EQ(two[i]->speed(), Speed::High);
    EXPECT_TRUE(two[i]->attached());
  }

  // The first entry expands to two cameras on bus 1. Bus 3 starts its own count at port 1, and the
  // last entry carries on with bus 1 at port 3, address 4. The blanks around the separators are
  // part of the test.
  const auto mixed = make_cameras("2*chip=E2,fast; bus=3,speed=full ;chip=T0");
  ASSERT_EQ(mixed.size(), 4u);
  const std::vector<std::tuple<int, int, int>> places = {{1, 1, 2}, {1, 2, 3}, {3, 1, 2}, {1, 3, 4}};
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    EXPECT_EQ(std::make_tuple(int(mixed[i]->bus()), int(mixed[i]->port()), int(mixed[i]->address())),
              places[i]) << "camera " << i;
  }
  EXPECT_EQ(mixed[0]->options().chip_code, "E2");
  // Index 1 is the second copy made by "2*", so this shows that options after the star apply to
  // every copy and not just the first.
  EXPECT_TRUE(mixed[1]->options().unpaced);
  EXPECT_EQ(mixed[2]->speed(), Speed::Full);
  EXPECT_EQ(mixed[3]->options().product(), "VX660-T0-1.3.5");
  // Each camera is a different module.
  EXPECT_NE(mixed[0]->options().chip_id, mixed[1]->options().chip_id);
}

TEST(VcamSetting, OptionsReachTheCamera) {
  const auto cams = make_cameras(
      "chip=E3,version=2.0.1,format=gray,size=160x60,payload=4000,csum=off,fps=5,"
      "reset=10ms,reenum=1s,newaddr,iface1,seed=9,chipid=0x42,wafer=7,fault=stall@frame:5,"
      "fault=busy:2@cmd:1;pack=4,format=gray");
  ASSERT_EQ(cams.size(), 2u);
  const auto& o = cams[0]->options();
  EXPECT_EQ(o.product(), "VX660-E3-2.0.1");
  EXPECT_EQ(o.format, 0);
  // Gray frames hold one 16-bit sample per pixel: 160 * 60 * 2 = 19200 bytes.
  EXPECT_EQ(o.frame_length(), 160u * 60 * 2);
  EXPECT_EQ(o.payload_length, 4000u);
  EXPECT_FALSE(o.payload_checksum);
  // The rate is read back through parameter 12, the way a host sees it, so it must get past the
  // options into the camera's parameters. The chip and wafer ids below are checked the same way
  // through parameter 7.
  EXPECT_EQ(cams[0]->parameter(12).u32_at(0), 5u);
  EXPECT_EQ(o.reset_delay, std::chrono::milliseconds(10));
  EXPECT_EQ(o.reenumerate_delay, std::chrono::milliseconds(1000));
  EXPECT_TRUE(o.new_address_on_reenumerate);
  EXPECT_TRUE(cams[0]->interface_claimable(1));
  EXPECT_EQ(o.seed, 9u);
  EXPECT_EQ(cams[0]->parameter(7).u16_at(2), 0x42);
  EXPECT_EQ(cams[0]->parameter(7).u16_at(4), 7);
  // A repeated fault option adds to the list; it does not replace the earlier one.
  EXPECT_EQ(cams[0]->armed_faults().size(), 2u);
  // Here pack=4 stands before format=gray, while pack=4 alone is refused for distance frames. The
  // packet limit therefore has to be judged once the whole entry is known.
  EXPECT_EQ(cams[1]->options().frames_per_packet, 4u);
}

TEST(VcamSetting, SensorOptionsReachTheCamera) {
  const auto cams = make_cameras(
      "parttype=4,scene=sphere:0.9:0.2:3,refl=0.5:0.25,ambient=12.5,noise=0.5,syserr=off,delay=12.5,temp=30.5,"
      "drift=-1.5,bad=stuck:1000@3:4,bad=hot@5:6,badpixels=7;chip=T0;size=64x48;chip=E2,content=pattern");
  ASSERT_EQ(cams.size(), 4u);
  const auto& o = cams[0]->options();
  // The first entry has no content option, so Sensor is what the parser settles on by itself.
  EXPECT_EQ(o.content, vexil::vcam::Content::Sensor);
  EXPECT_EQ(o.sensor.part_type, 4);
  EXPECT_EQ(o.sensor.scene.text(), "sphere:0.9:0.2:3");
  EXPECT_DOUBLE_EQ(o.sensor.scene.reflectivity, 0.5);
  EXPECT_DOUBLE_EQ(o.sensor.scene.reflectivity2, 0.25);
  EXPECT_DOUBLE_EQ(o.sensor.ambient, 12.5);
  EXPECT_DOUBLE_EQ(o.sensor.noise, 0.5);
  EXPECT_FALSE(o.sensor.systematic);
  EXPECT_DOUBLE_EQ(o.module_delay_ns(), 12.5);
  EXPECT_DOUBLE_EQ(o.sensor.temperature, 30.5);
  EXPECT_DOUBLE_EQ(o.sensor.drift, -1.5);
  ASSERT_EQ(o.sensor.bad_pixels.size(), 2u);
  // A stuck pixel reports the number it was given, while a hot one reports 4095, the top of the
  // 12-bit range.
  EXPECT_EQ(o.sensor.bad_pixels[0].level(), 1000);
  EXPECT_EQ(o.sensor.bad_pixels[1].level(), 4095);
  // The seeded count stays apart from the two pixels listed by position.
  EXPECT_EQ(o.sensor.seeded_bad_pixels, 7u);
  EXPECT_EQ(cams[0]->eeprom(0xFA), 4);
  // Other chips, a fixed frame shape or the option itself keep the pattern.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(cams[i]->options().content, vexil::vcam::Content::Pattern) << i;
}

TEST(VcamSetting, ReenumeratedCamerasTakeFreeAddresses) {
  auto cams = make_cameras("2*newaddr,reenum=10ms");
  Host host(*cams[0]);
  ASSERT_TRUE(host.reset(3));
  // The reset detaches the camera for the 10 ms set by reenum, so its address means something only
  // after it is back.
  wait_until_attached(*cams[0]);
  ASSERT_TRUE(cams[0]->attached());
  EXPECT_NE(cams[0]->address(), 2);
  // The cameras began at addresses 2 and 3. The one that returns may take neither its old address
  // nor the one its neighbour still holds.
  EXPECT_NE(cams[0]->address(), cams[1]->address());
}

TEST(VcamSetting, BadSettingsNameTheBadToken) {
  // Some refusals depend on more than one token: 40;40 fails on the sum of 80, and bad=hot@200:10
  // fails because part type 4 has a smaller image. Column 320 is one past the last column, 319.
  const struct {
    const char* setting;
    const char* token;
  } cases[] = {
      {"speed=warp", "speed=warp"},
      {"1;chip", "chip"},
      {"colour=red", "colour=red"},
      {"0", "0"},
      {"65", "65"},
      {"40;40", "40"},
      {"payload=0", "payload=0"},
      {"pack=4", "pack=4"},  // four distance frames exceed a packet
      {"fault=nope", "fault=nope"},
      {"fault=busy@frame:2", "fault=busy@frame:2"},
      {"1;;2", ";;"},
      {"fps=0", "fps=0"},
      {"fast=yes", "fast=yes"},
      {"chip=E1,", "chip=E1,"},
      {"product=ABCDEFGHIJ-E1-1234567", "product=ABCDEFGHIJ-E1-1234567"},
      {"size=320", "size=320"},
      {"parttype=6", "parttype=6"},
      {"scene=cube:2", "scene=cube:2"},
      {"scene=wall:0", "scene=wall:0"},
      {"scene=sphere:1:2", "scene=sphere:1:2"},  // radius reaches the lens
      {"scene=wall:1x5", "scene=wall:1x5"},
      {"refl=1.5", "refl=1.5"},
      {"noise=-1", "noise=-1"},
      {"temp=1e3", "temp=1e3"},
      {"content=dots", "content=dots"},
      {"bad=dead@320:0", "bad=dead@320:0"},
      {"parttype=4,bad=hot@200:10", "bad=hot@200:10"},
      {"bad=stuck:5000@1:1", "bad=stuck:5000@1:1"},
      {"syserr=maybe", "syserr=maybe"},
      {"delay=-1", "delay=-1"},
      {"delay=2000", "delay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // A plain try block is used because the message has to be inspected. An exception of another
    // type escapes the handler and fails the test.
    try {
      make_devices(c.setting);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.token), std::string::npos) << e.what();
    }
  }
}

// Flash lives in memory: a setting may not ask for more than a camera's
// flash or, over all its cameras, more than the setting's bound.
TEST(VcamSetting, FlashPreloadsAreBoundedPerCameraAndPerSetting) {
  const std::string full = "flash=1:0:16777216";  // one type's whole region
  // Five such cameras need 240 MiB plus 320 KiB and fit in 256 MiB; six need 288 MiB and do not.
  // Splitting the six into two entries of three must not get round the sum.
  const std::string three = full + ",flash=2:0:16777216,flash=3:0:16777216";  // 48 MiB + the firmware's 64 KiB
  const struct {
    std::string setting;
    const char* refusal;  // null: accepted
  } cases[] = {
      {three + ",flash=0:1:16777216", nullptr},  // exactly 64 MiB: the firmware image replaced
      {three + ",flash=4:0:16777216", "a camera's flash holds at most 64 MiB"},
      {full + "," + full + "," + full + "," + full + "," + full, nullptr},  // one type, stored once
      {"5*" + three, nullptr},
      {"6*" + three, "a setting holds at most 256 MiB"},
      {"3*" + three + ";3*" + three, "a setting holds at most 256 MiB"},
      {"64*" + three, "a setting holds at most 256 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    if (c.refusal == nullptr) {
      // Only the parser is called, so the refusal has to come from parse_camera_setting itself.
      EXPECT_NO_THROW(vexil::vcam::parse_camera_setting(c.setting));
      continue;
    }
    try {
      vexil::vcam::parse_camera_setting(c.setting);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST(VcamSetting, HandMadeOptionsAreCheckedToo) {
  vexil::vcam::CameraOptions o;
  o.payload_length = 0;
  // Options filled in by code never pass the parser, so the constructor must check them. The
  // braces matter: Camera(o) as a statement would declare a new variable o.
  EXPECT_THROW(Camera{o}, std::invalid_argument);
}

}  // namespace
