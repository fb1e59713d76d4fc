// What the USB backend's tests share: a library started on a scratch log,
// virtual cameras on the stand-in's bus, and the control transfers that
// crossed the wire, read back from the stand-in's recorder.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "standin_control.h"
#include "test_support.h"
#include "vcam/camera.h"
#include "vexil.h"

namespace vx::usbtest {

// The stand-in's control interface, found at run time: the tests link the
// system libusb, and the stand-in takes its place through LD_LIBRARY_PATH.
struct Standin {
  decltype(&vexil_standin_set_cameras) set_cameras = nullptr;
  decltype(&vexil_standin_adopt_camera) adopt_camera = nullptr;
  decltype(&vexil_standin_camera) camera = nullptr;
  decltype(&vexil_standin_recorded_count) recorded_count = nullptr;
  decltype(&vexil_standin_recorded_get) recorded_get = nullptr;
  decltype(&vexil_standin_recorder_clear) recorder_clear = nullptr;

  bool loaded() const {
    return set_cameras && adopt_camera && camera && recorded_count && recorded_get && recorder_clear;
  }
  static const Standin &get() {
    static const Standin s = [] {
      Standin f;
      f.set_cameras = reinterpret_cast<decltype(f.set_cameras)>(dlsym(RTLD_DEFAULT, "vexil_standin_set_cameras"));
      f.adopt_camera = reinterpret_cast<decltype(f.adopt_camera)>(dlsym(RTLD_DEFAULT, "vexil_standin_adopt_camera"));
      f.camera = reinterpret_cast<decltype(f.camera)>(dlsym(RTLD_DEFAULT, "vexil_standin_camera"));
      f.recorded_count =
          reinterpret_cast<decltype(f.recorded_count)>(dlsym(RTLD_DEFAULT, "vexil_standin_recorded_count"));
      f.recorded_get = reinterpret_cast<decltype(f.recorded_get)>(dlsym(RTLD_DEFAULT, "vexil_standin_recorded_get"));
      f.recorder_clear =
          reinterpret_cast<decltype(f.recorder_clear)>(dlsym(RTLD_DEFAULT, "vexil_standin_recorder_clear"));
      return f;
    }();
    return s;
  }
};

inline const Standin &standin() { return Standin::get(); }

// One control transfer as the camera saw it.
struct Wire {
  uint8_t type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t length = 0;
  std::vector<uint8_t> data;  // what the data stage moved, either way
  uint8_t port = 0;

  bool is_class() const { return type == 0x22 || type == 0xA2; }
  // "OUT C2:1 7", "IN B0:0 63": direction, request, value and bytes moved.
  std::string brief() const {
    char text[48];
    std::snprintf(text, sizeof text, "%s %02X:%u %zu", type & 0x80 ? "IN" : "OUT", request, value, data.size());
    return text;
  }
};

inline std::vector<Wire> recorded() {
  std::vector<Wire> out;
  for (std::size_t i = 0, n = standin().recorded_count(); i < n; ++i) {
    vexil_standin_control_t rec{};
    std::vector<uint8_t> data(65536 + 8);
    const int len = standin().recorded_get(i, &rec, data.data(), data.size());
    if (len < 0) break;
    Wire w;
    w.type = rec.setup[0];
    w.request = rec.setup[1];
    w.value = static_cast<uint16_t>(rec.setup[2] | (rec.setup[3] << 8));
    w.length = static_cast<uint16_t>(rec.setup[6] | (rec.setup[7] << 8));
    w.data.assign(data.begin(), data.begin() + len);
    w.port = rec.port;
    out.push_back(std::move(w));
  }
  return out;
}

// The camera's class requests (commands and status requests) only.
inline std::vector<Wire> commands() {
  std::vector<Wire> out;
  for (Wire &w : recorded())
    if (w.is_class()) out.push_back(std::move(w));
  return out;
}

inline std::vector<std::string> briefs(const std::vector<Wire> &wires) {
  std::vector<std::string> out;
  for (const Wire &w : wires) out.push_back(w.brief());
  return out;
}

// The camera model at a bus index, for its runtime controls. The bus made
// it from a camera setting, so it is a vcam::Camera.
inline vexil::vcam::Camera &camera(int index) {
  return *static_cast<vexil::vcam::Camera *>(standin().camera(index));
}

inline std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The library started with every message in "usb.log" of a scratch folder,
// nothing on the console, and an empty bus.
class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin().loaded()) << "run with LD_LIBRARY_PATH=<build>/standin";
    ASSERT_EQ(standin().set_cameras(""), 0);
    vexil_init("usb.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_TRC, VEXIL_LOG_OFF);
  }
  void TearDown() override {
    vexil_uninit();
    if (standin().loaded()) standin().set_cameras("");
  }
  // Puts the cameras of `setting` on the bus and forgets what was recorded.
  void use_cameras(const char *setting) {
    ASSERT_GT(standin().set_cameras(setting), 0) << setting;
    standin().recorder_clear();
  }
  static void forget_recorded() { standin().recorder_clear(); }
  std::string log() const { return vx::test::read_file(scratch_.path() / "usb.log"); }

  vx::test::ScratchDir scratch_;
};

}  // namespace vx::usbtest
