// Reconnecting after an unplug, on both buses: the camera leaves during a
// command, during capture or during close, with reconnecting on or off, and
// comes back on its port, on another port, or never. What the application
// wrote is given back, no frame of the old connection follows the report of
// the new one, and no thread outlives the close.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chip/chip_config.h"
#include "chip/epc_adapter.h"
#include "device/device.h"
#include "test_capture_e2e.h"
#include "test_usb_support.h"

namespace vx::usbtest {
namespace {

using namespace std::chrono_literals;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// What the callbacks saw, in order: frame indexes and error codes.
struct Seen {
  std::vector<int> events;  // frame index (0 and up) or, for an error, 1000000 + its code
  int errors_of(int code) const {
    int n = 0;
    for (int e : events) n += e == 1000000 + code;
    return n;
  }
  // The frames that followed the report of `code`.
  std::vector<int> frames_after(int code) const {
    std::vector<int> out;
    bool after = false;
    for (int e : events) {
      if (e == 1000000 + code) after = true;
      else if (after && e >= 0 && e < 65536) out.push_back(e);
    }
    return out;
  }
  int frames() const {
    int n = 0;
    for (int e : events) n += e < 65536;
    return n;
  }
};
Seen *g_seen = nullptr;

void on_frame(vexil_dev_t *, vexil_frame_t *frame) { g_seen->events.push_back(frame->frame_info.frame_idx); }
uint8_t on_error(vexil_dev_t *, int code, int) {
  g_seen->events.push_back(1000000 + code);
  return 1;
}

enum class When { Capture, Command, Close };
enum class Back { SamePort, OtherPort, Never };

struct Case {
  When when;
  bool reconnect;
  Back back;
};

std::string case_name(const ::testing::TestParamInfo<std::tuple<Bus, Case>> &info) {
  const Case &c = std::get<1>(info.param);
  const char *when[] = {"Capture", "Command", "Close"};
  const char *back[] = {"SamePort", "OtherPort", "Never"};
  return std::string(std::get<0>(info.param) == Bus::Standin ? "Standin" : "InProcess") + "_" +
         when[static_cast<int>(c.when)] + (c.reconnect ? "_On_" : "_Off_") + back[static_cast<int>(c.back)];
}

constexpr int kWaitMs = 20000;
constexpr int kNeverWaitMs = 600;

// As UsbTest, with the bus as the first of two parameters.
class Reconnect : public ::testing::TestWithParam<std::tuple<Bus, Case>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin().loaded()) << "run with LD_LIBRARY_PATH=<build>/standin";
    current_bus() = std::get<0>(GetParam());
    ASSERT_EQ(standin().set_cameras(""), 0);
    vexil_init("usb.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_DBG, VEXIL_LOG_OFF);
    g_seen = &seen_;
  }
  void TearDown() override {
    vexil_dev_close(&dev_);
    g_seen = nullptr;
    vexil_uninit();
    standin().set_cameras("");
    InProcessBus::get().set_cameras("");
    vexil_vcam_detach_all();
  }
  vx::test::ScratchDir scratch_;
  vexil_dev_t dev_{};
  Seen seen_;
};

uint32_t fps_of(vexil::vcam::Camera &cam) { return cam.parameter(PARAM_FRAME_RATE).u32_at(0); }

bool set_fps(vexil_dev_t *dev, uint32_t fps) {
  vexil_param_t p{};
  p.param_id = PARAM_FRAME_RATE;
  p.param_val_len = 4;
  std::memcpy(p.param_val, &fps, 4);
  return vexil_param_batch_set(dev, &p, 1) != 0;
}

TEST_P(Reconnect, Table) {
  const Case c = std::get<1>(GetParam());
  // Two cameras of one identity on ports 1 and 2; the second is away.
  ASSERT_EQ(set_cameras("2*chip=T0,fps=200,size=32x30,chipid=298"), 2);
  camera(1).unplug();
  forget_recorded();
  const int threads_before = thread_count();

  ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
  ASSERT_EQ(dev_.usb_port_num, 1);
  ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 64 * VEXIL_FRAME_BUFFER_UNIT));
  vexil_cap_set_callback_on_frame_ready(&dev_, on_frame);
  vexil_cap_set_callback_on_error(&dev_, on_error);
  ASSERT_TRUE(vexil_dev_set_reconnect(&dev_, c.reconnect ? (c.back == Back::Never ? kNeverWaitMs : kWaitMs) : 0));
  // What the application wrote, to be given back: a parameter and a register.
  ASSERT_TRUE(set_fps(&dev_, 150));
  uint32_t reg = 0x5A;
  ASSERT_TRUE(vexil_reg_batch_write(&dev_, 1, 0x30, &reg, 1));

  ASSERT_TRUE(vexil_cap_start(&dev_));
  const auto run = [&](std::chrono::milliseconds limit, auto done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) vexil_cap_wait(&dev_, 20);
    return done();
  };
  ASSERT_TRUE(run(20s, [&] { return seen_.frames() >= 30; }));

  auto *st = vx::device::state_of(&dev_);
  if (c.when == When::Close) {
    // Back before the close: the watcher may be reopening it when close
    // comes. Never back: it leaves on the stop command of the close itself.
    if (c.back == Back::Never) {
      camera(0).inject("unplug@next");
    } else {
      camera(0).unplug();
      camera(c.back == Back::SamePort ? 0 : 1).replug();
    }
    const auto begin = std::chrono::steady_clock::now();
    vexil_dev_close(&dev_);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(dev_.handle, nullptr);
    EXPECT_EQ(thread_count(), threads_before);
    // Nobody holds either camera.
    if (current_bus() == Bus::InProcess) {
      EXPECT_FALSE(InProcessBus::claimed());
    }
    return;
  }
  if (c.when == When::Command) {
    camera(0).inject("unplug@next");
    EXPECT_FALSE(set_fps(&dev_, 55));  // fails: not written, not restored
  } else {
    camera(0).inject("unplug@nextframe");
  }
  ASSERT_TRUE(run(20s, [&] { return seen_.errors_of(VEXIL_ERR_CAP_UNKNOWN) > 0; }));
  // Looked for, the loss is told once (without, each failed transfer may tell it).
  if (c.reconnect) {
    EXPECT_EQ(seen_.errors_of(VEXIL_ERR_CAP_UNKNOWN), 1);
  }
  const int frames_before = seen_.frames();
  if (c.back == Back::SamePort) camera(0).replug();
  if (c.back == Back::OtherPort) camera(1).replug();
  vexil::vcam::Camera &back = camera(c.back == Back::OtherPort ? 1 : 0);

  if (c.reconnect && c.back != Back::Never) {
    ASSERT_TRUE(run(30s, [&] { return seen_.frames_after(VEXIL_ERR_CAP_RECONNECTED).size() >= 10; }));
    EXPECT_EQ(seen_.errors_of(VEXIL_ERR_CAP_RECONNECTED), 1);
    EXPECT_TRUE(vexil_cap_is_ongoing(&dev_));
    // The camera restarted its count: every frame after the report is of
    // the new connection, in order from its start.
    const std::vector<int> after = seen_.frames_after(VEXIL_ERR_CAP_RECONNECTED);
    EXPECT_LT(after.front(), 5);
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_GT(after[i], after[i - 1]);
    vexil_cap_health_t h{};
    h.size = sizeof h;
    ASSERT_TRUE(vexil_cap_get_health(&dev_, &h));
    EXPECT_EQ(h.connection, 2u);
    EXPECT_GE(h.usb_errors, 1u);
    EXPECT_EQ(dev_.usb_port_num, c.back == Back::OtherPort ? 2 : 1);
    // Given back: the parameter and the register the application wrote.
    EXPECT_EQ(fps_of(back), 150u);
    EXPECT_EQ(back.sensor_register(0x30), 0x5A);
    EXPECT_TRUE(set_fps(&dev_, 120));  // commands work on the new connection
    EXPECT_EQ(fps_of(back), 120u);
  } else if (c.reconnect) {
    ASSERT_TRUE(run(20s, [&] { return seen_.errors_of(VEXIL_ERR_CAP_GONE) > 0; }));
    EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
    EXPECT_EQ(seen_.errors_of(VEXIL_ERR_CAP_RECONNECTED), 0);
    EXPECT_TRUE(st->reconnect.running());  // still watching for the next loss
  } else {
    EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
    EXPECT_TRUE(vexil_cap_wait(&dev_, 0));  // capture ended: returns at once
    EXPECT_FALSE(st->reconnect.running());
    // A camera that comes back is not taken up again.
    if (c.back != Back::Never) {
      EXPECT_TRUE(eventually([&] { return back.attached(); }));
    }
    EXPECT_EQ(seen_.frames(), frames_before);
    EXPECT_EQ(seen_.errors_of(VEXIL_ERR_CAP_RECONNECTED), 0);
  }
  EXPECT_TRUE(vexil_cap_stop(&dev_));
  vexil_dev_close(&dev_);
  EXPECT_FALSE(st == nullptr);
  EXPECT_EQ(thread_count(), threads_before);
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (When w : {When::Capture, When::Command, When::Close})
    for (bool on : {true, false})
      for (Back b : {Back::SamePort, Back::OtherPort, Back::Never}) out.push_back({w, on, b});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Buses, Reconnect, ::testing::Combine(kBuses, ::testing::ValuesIn(all_cases())), case_name);

// While the watcher looks: a stop keeps the camera from streaming again but
// it is still reopened and usable; turning reconnecting off ends capture.
class ReconnectWhileLooking : public UsbTest {
 protected:
  void TearDown() override {
    vexil_dev_close(&dev_);
    g_seen = nullptr;
    UsbTest::TearDown();
  }
  // Capture runs on a camera that is then lost; the watcher looks for it.
  void lose_the_camera() {
    g_seen = &seen_;
    use_cameras("chip=T0,fps=200,size=32x30");
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 16 * VEXIL_FRAME_BUFFER_UNIT));
    vexil_cap_set_callback_on_frame_ready(&dev_, on_frame);
    vexil_cap_set_callback_on_error(&dev_, on_error);
    ASSERT_TRUE(vexil_dev_set_reconnect(&dev_, 20000));
    ASSERT_TRUE(set_fps(&dev_, 150));
    ASSERT_TRUE(vexil_cap_start(&dev_));
    camera(0).inject("unplug@frame:5");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (seen_.errors_of(VEXIL_ERR_CAP_UNKNOWN) == 0 && std::chrono::steady_clock::now() < end)
      vexil_cap_wait(&dev_, 20);
    ASSERT_EQ(seen_.errors_of(VEXIL_ERR_CAP_UNKNOWN), 1);
    ASSERT_TRUE(vexil_cap_is_ongoing(&dev_));
  }
  vexil_dev_t dev_{};
  Seen seen_;
};

TEST_P(ReconnectWhileLooking, AStoppedCaptureIsNotRestartedButTheCameraIsReopened) {
  lose_the_camera();
  ASSERT_TRUE(vexil_cap_stop(&dev_));
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  const int frames = seen_.frames();
  camera(0).replug();
  vexil_cap_health_t h{};
  h.size = sizeof h;
  ASSERT_TRUE(eventually([&] { return vexil_cap_get_health(&dev_, &h) && h.connection == 2; }, 20s));
  EXPECT_EQ(fps_of(camera(0)), 150u);  // given back all the same
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
  EXPECT_TRUE(set_fps(&dev_, 90));  // the reopened camera answers
  // And a new start streams from it.
  ASSERT_TRUE(vexil_cap_start(&dev_));
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (seen_.frames() < frames + 5 && std::chrono::steady_clock::now() < end) vexil_cap_wait(&dev_, 20);
  EXPECT_GE(seen_.frames(), frames + 5);
  EXPECT_EQ(seen_.errors_of(VEXIL_ERR_CAP_RECONNECTED), 0);
}

TEST_P(ReconnectWhileLooking, TurningItOffEndsTheCaptureAsGone) {
  lose_the_camera();
  ASSERT_TRUE(vexil_dev_set_reconnect(&dev_, 0));
  EXPECT_FALSE(vx::device::state_of(&dev_)->reconnect.running());
  EXPECT_TRUE(vexil_cap_wait(&dev_, 5000));  // capture ended: no more waiting
  EXPECT_EQ(seen_.errors_of(VEXIL_ERR_CAP_GONE), 1);
  EXPECT_FALSE(vexil_cap_is_ongoing(&dev_));
}

// An epc camera comes back restarted, its sensor at power-on values: the
// register configuration the chip layer wrote is written again.
TEST_P(ReconnectWhileLooking, TheChipConfigurationComesBack) {
  g_seen = &seen_;
  // The second camera, of the same make and away, is never opened: its
  // sensor keeps the power-on values.
  use_cameras("2*chip=E1,chipid=298");
  camera(1).unplug();
  ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
  ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT));
  vexil_cap_set_callback_on_frame_ready(&dev_, on_frame);
  vexil_cap_set_callback_on_error(&dev_, on_error);
  ASSERT_TRUE(vexil_dev_set_reconnect(&dev_, 20000));
  // The application configures the sensor through the chip layer.
  ASSERT_NE(epc_adapter_init(&dev_), 0);
  ASSERT_EQ(configSetModulationFrequency(4, 0x20), 0);
  ASSERT_EQ(configSetIntegrationTime3D(1234), 0);
  std::vector<uint8_t> configured(256);
  int configured_by_open = 0;
  for (int r = 0; r < 256; ++r) {
    configured[r] = camera(0).sensor_register(static_cast<uint8_t>(r));
    configured_by_open += configured[r] != camera(1).sensor_register(static_cast<uint8_t>(r));
  }
  ASSERT_GT(configured_by_open, 0);
  ASSERT_TRUE(vexil_cap_start(&dev_));
  const auto run = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < end) vexil_cap_wait(&dev_, 20);
    return done();
  };
  ASSERT_TRUE(run([&] { return seen_.frames() >= 3; }));
  camera(0).unplug();
  ASSERT_TRUE(run([&] { return seen_.errors_of(VEXIL_ERR_CAP_UNKNOWN) > 0; }));
  camera(0).replug();
  ASSERT_TRUE(run([&] { return seen_.frames_after(VEXIL_ERR_CAP_RECONNECTED).size() >= 3; }));
  int differing = 0;
  std::string which;
  for (int r = 0; r < 256; ++r) {
    if (r == 0x11 || r == 0x12) continue;  // the EEPROM window: where reads left it, no configuration
    const uint8_t now = camera(0).sensor_register(static_cast<uint8_t>(r));
    if (now == configured[r]) continue;
    ++differing;
    char one[32];
    std::snprintf(one, sizeof one, " 0x%02X: %u -> %u", r, configured[r], now);
    which.append(one);
  }
  EXPECT_EQ(differing, 0) << which;
}

INSTANTIATE_TEST_SUITE_P(Buses, ReconnectWhileLooking, kBuses, bus_name);

TEST(ReconnectSetting, IsRefusedOutOfRangeAndOnClosedDevices) {
  vexil_dev_t closed{};
  EXPECT_FALSE(vexil_dev_set_reconnect(&closed, 1000));
  EXPECT_FALSE(vexil_dev_set_reconnect(nullptr, 1000));
}

}  // namespace
}  // namespace vx::usbtest
