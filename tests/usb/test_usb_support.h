// What the USB transport's tests share: a library started on a scratch
// log, virtual cameras on one of the two buses the transport runs on, and
// the control transfers that crossed the wire. Every test runs on both:
// the libusb backend with the libusb stand-in hosting the cameras, and the
// in-process backend hosting them itself.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin_control.h"
#include "test_support.h"
#include "transport/vcam_bus.h"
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
  decltype(&vexil_standin_set_loss_as_cancel) set_loss_as_cancel = nullptr;

  bool loaded() const {
    return set_cameras && adopt_camera && camera && recorded_count && recorded_get && recorder_clear &&
           set_loss_as_cancel;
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
      f.set_loss_as_cancel =
          reinterpret_cast<decltype(f.set_loss_as_cancel)>(dlsym(RTLD_DEFAULT, "vexil_standin_set_loss_as_cancel"));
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

enum class Bus { Standin, InProcess };

inline std::string bus_name(const ::testing::TestParamInfo<Bus> &info) {
  return info.param == Bus::Standin ? "Standin" : "InProcess";
}
inline const auto kBuses = ::testing::Values(Bus::Standin, Bus::InProcess);

// The bus of the test that runs now.
inline Bus &current_bus() {
  static Bus bus = Bus::Standin;
  return bus;
}

// The in-process bus as the tests see it: the device models it hosts, each
// wrapped so that its control transfers are recorded as the stand-in
// records them (setup packet and the bytes the data stage moved).
class InProcessBus {
 public:
  static InProcessBus &get() {
    static InProcessBus b;
    return b;
  }

  // Replaces the cameras with those of `setting`; the count, or -1.
  int set_cameras(const char *setting) {
    vexil_vcam_detach_all();
    models_.clear();
    clear();
    std::vector<std::unique_ptr<vexil::vcam::Device>> wrapped;
    try {
      for (auto &c : vexil::vcam::make_cameras(setting)) {
        models_.push_back(c.get());
        wrapped.push_back(std::make_unique<Recording>(*this, std::move(c)));
      }
    } catch (const std::exception &) {
      return -1;
    }
    // Even an empty bus is the in-process one: the virtual table serves.
    if (wrapped.empty()) return vexil_vcam_attach("");
    return vx::vcam_ll::attach_devices(std::move(wrapped));
  }
  int adopt(vexil::vcam::Device *d) {
    models_.push_back(d);
    std::vector<std::unique_ptr<vexil::vcam::Device>> one;
    one.push_back(std::make_unique<Recording>(*this, std::unique_ptr<vexil::vcam::Device>(d)));
    return vx::vcam_ll::attach_devices(std::move(one)) - 1;
  }
  vexil::vcam::Device *model(std::size_t i) const { return i < models_.size() ? models_[i] : nullptr; }
  // Whether a handle holds the interface of the first camera.
  static bool claimed() {
    const auto cams = vx::vcam_ll::attached_cameras();
    std::lock_guard lock(vx::vcam_ll::bus_mutex());
    return !cams.empty() && cams[0]->claimed_by != nullptr;
  }

  std::vector<Wire> recorded() {
    std::lock_guard lock(mutex_);
    return {wires_.begin(), wires_.end()};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    wires_.clear();
  }

 private:
  class Recording final : public vexil::vcam::Device {
   public:
    Recording(InProcessBus &bus, std::unique_ptr<vexil::vcam::Device> d) : bus_(bus), d_(std::move(d)) {}
    uint8_t bus() const override { return d_->bus(); }
    uint8_t port() const override { return d_->port(); }
    uint8_t address() const override { return d_->address(); }
    vexil::vcam::Speed speed() const override { return d_->speed(); }
    bool attached() const override { return d_->attached(); }
    uint32_t generation() const override { return d_->generation(); }
    std::vector<uint8_t> device_descriptor() const override { return d_->device_descriptor(); }
    std::vector<uint8_t> config_descriptor() const override { return d_->config_descriptor(); }
    std::vector<uint8_t> string_descriptor(uint8_t i, uint16_t l) const override { return d_->string_descriptor(i, l); }
    bool interface_claimable(int n) const override { return d_->interface_claimable(n); }
    vexil::vcam::TransferResult control(std::span<const uint8_t, 8> setup, std::span<uint8_t> data) override {
      vexil::vcam::TransferResult r = d_->control(setup, data);
      bus_.record(setup, data.first(std::min(r.length, data.size())), d_->port());
      return r;
    }
    vexil::vcam::TransferResult bulk_in(std::span<uint8_t> buf) override { return d_->bulk_in(buf); }
    vexil::vcam::Clock::time_point next_bulk_ready() const override { return d_->next_bulk_ready(); }
    void clear_halt(uint8_t endpoint) override {
      d_->clear_halt(endpoint);
      const uint8_t setup[8] = {0x02, 0x01, 0x00, 0x00, endpoint, 0x00, 0x00, 0x00};
      bus_.record(std::span<const uint8_t, 8>(setup), {}, d_->port());
    }
    void wait_activity(vexil::vcam::Clock::time_point deadline) override { d_->wait_activity(deadline); }

   private:
    InProcessBus &bus_;
    const std::unique_ptr<vexil::vcam::Device> d_;
  };

  void record(std::span<const uint8_t, 8> setup, std::span<const uint8_t> data, uint8_t port) {
    Wire w;
    w.type = setup[0];
    w.request = setup[1];
    w.value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
    w.length = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    w.data.assign(data.begin(), data.end());
    w.port = port;
    std::lock_guard lock(mutex_);
    wires_.push_back(std::move(w));
  }

  std::mutex mutex_;
  std::deque<Wire> wires_;                     // guarded by mutex_
  std::vector<vexil::vcam::Device *> models_;  // owned by the bus; set by the test thread
};

inline std::vector<Wire> recorded() {
  if (current_bus() == Bus::InProcess) return InProcessBus::get().recorded();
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
  if (current_bus() == Bus::InProcess)
    return *static_cast<vexil::vcam::Camera *>(InProcessBus::get().model(static_cast<std::size_t>(index)));
  return *static_cast<vexil::vcam::Camera *>(standin().camera(index));
}

// Puts the cameras of `setting` on the test's bus: the count, or -1.
inline int set_cameras(const char *setting) {
  if (current_bus() == Bus::InProcess) return InProcessBus::get().set_cameras(setting);
  return standin().set_cameras(setting);
}
// Adds a device model of the test's own; the bus owns it.
inline int adopt_camera(vexil::vcam::Device *d) {
  if (current_bus() == Bus::InProcess) return InProcessBus::get().adopt(d);
  return standin().adopt_camera(d);
}

// Waits in real time until `pred` holds; false when `limit` passed first.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline void forget_recorded() {
  if (current_bus() == Bus::InProcess)
    InProcessBus::get().clear();
  else
    standin().recorder_clear();
}

// The library started with every message in "usb.log" of a scratch folder,
// nothing on the console, and an empty bus of the test's kind.
class UsbTest : public ::testing::TestWithParam<Bus> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin().loaded()) << "run with LD_LIBRARY_PATH=<build>/standin";
    current_bus() = GetParam();
    ASSERT_EQ(standin().set_cameras(""), 0);
    vexil_init("usb.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_TRC, VEXIL_LOG_OFF);
    ASSERT_EQ(set_cameras(""), 0);
  }
  void TearDown() override {
    vexil_uninit();
    if (standin().loaded()) {
      standin().set_cameras("");
      standin().set_loss_as_cancel(0);
    }
    InProcessBus::get().set_cameras("");
    vexil_vcam_detach_all();
  }
  // Puts the cameras of `setting` on the bus and forgets what was recorded.
  void use_cameras(const char *setting) {
    ASSERT_GT(set_cameras(setting), 0) << setting;
    forget_recorded();
  }
  std::string log() const { return vx::test::read_file(scratch_.path() / "usb.log"); }

  vx::test::ScratchDir scratch_;
};

}  // namespace vx::usbtest
