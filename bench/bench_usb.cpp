// Command round trips (one parameter read, one register read, one register
// write) and the time to open and close a device, through the USB backend.
//
// These need a camera. With the libusb stand-in and one virtual camera:
//
//   LD_LIBRARY_PATH=<build>/standin VEXIL_STANDIN_VCAM=1 <build>/bench/vexil_bench --benchmark_filter=Usb
//
// (on a real camera, run without the two variables). Without a camera the
// benchmarks report an error and skip. Messages go to "bench_usb.log" with
// every output threshold at 5, so logging costs nothing here.
//
// Each command benchmark first times its baseline: a minimal libusb program
// (synchronous libusb_control_transfer calls, libusb's own event handling on
// the calling thread) doing the same control transfers on the same camera,
// and reports it as `libusb_us` with the ratio `x_libusb` of the command's
// mean to it. The BM_Libusb* rows time the baseline alone.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <array>
#include <chrono>
#include <cstring>

#include "vexil.h"

namespace {

constexpr const char *kNoCamera = "no camera: run with LD_LIBRARY_PATH=<build>/standin VEXIL_STANDIN_VCAM=1";
constexpr uint16_t kVendor = 0x1209, kProduct = 0x5640;

// The library started quietly, with the first camera open.
class OpenCamera {
 public:
  OpenCamera() {
    vexil_init("bench_usb.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
    open_ = vexil_dev_open(&dev_) != nullptr;
  }
  ~OpenCamera() {
    vexil_dev_close(&dev_);
    vexil_uninit();
  }
  OpenCamera(const OpenCamera &) = delete;
  OpenCamera &operator=(const OpenCamera &) = delete;

  vexil_dev_t *dev() { return open_ ? &dev_ : nullptr; }

 private:
  vexil_dev_t dev_{};
  bool open_ = false;
};

// ---- the baseline: the camera's protocol written against libusb alone

enum class Command { ParamRead, RegRead, RegWrite };

class PlainCamera {
 public:
  PlainCamera() {
    if (libusb_init(&ctx_) < 0) return;
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n && h_ == nullptr; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == kVendor && d.idProduct == kProduct &&
          libusb_open(list[i], &h_) < 0)
        h_ = nullptr;
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (h_ != nullptr && (libusb_set_configuration(h_, 1) < 0 || libusb_claim_interface(h_, 0) < 0)) {
      libusb_close(h_);
      h_ = nullptr;
    }
  }
  ~PlainCamera() {
    if (h_ != nullptr) {
      libusb_release_interface(h_, 0);
      libusb_close(h_);
    }
    if (ctx_ != nullptr) libusb_exit(ctx_);
  }
  PlainCamera(const PlainCamera &) = delete;
  PlainCamera &operator=(const PlainCamera &) = delete;

  bool open() const { return h_ != nullptr; }

  bool run(Command c) {
    switch (c) {
      case Command::ParamRead: {
        std::array<uint8_t, 20> item{};
        item[0] = PARAM_FRAME_RATE;
        return command(0xC0, 4, item.data(), item.size()) && in(0xC0, 4, item.data(), item.size()) &&
               acked(0xC0, 4);
      }
      case Command::RegRead: {
        std::array<uint8_t, 7> head = {VEXIL_REG_TARGET_SENSOR, 0x01, 0, 0, 0, 4, 0};
        std::array<uint8_t, 4> value{};
        return command(0xC2, 1, head.data(), head.size()) && in(0xC2, 1, value.data(), value.size()) &&
               acked(0xC2, 1);
      }
      case Command::RegWrite: {
        std::array<uint8_t, 11> block = {VEXIL_REG_TARGET_SENSOR, 0x90, 0, 0, 0, 4, 0, 0x5A, 0, 0, 0};
        return command(0xC2, 0, block.data(), block.size());
      }
    }
    return false;
  }

 private:
  bool out(uint8_t req, uint16_t val, uint8_t *data, std::size_t n) {
    return libusb_control_transfer(h_, 0x22, req, val, 0, data, static_cast<uint16_t>(n), 1000) ==
           static_cast<int>(n);
  }
  bool in(uint8_t req, uint16_t val, uint8_t *data, std::size_t n) {
    return libusb_control_transfer(h_, 0xA2, req, val, 0, data, static_cast<uint16_t>(n), 1000) ==
           static_cast<int>(n);
  }
  // The status block until it acknowledges (req, val); 0xFE asks again.
  bool acked(uint8_t req, uint8_t val) {
    for (;;) {
      std::array<uint8_t, 63> block{};
      if (!in(0xB0, 0, block.data(), block.size()) || block[1] != req || block[2] != val) return false;
      if (block[0] != 0xFE) return block[0] != 0xFF;
    }
  }
  bool command(uint8_t req, uint16_t val, uint8_t *data, std::size_t n) {
    return out(req, val, data, n) && acked(req, static_cast<uint8_t>(val));
  }

  libusb_context *ctx_ = nullptr;
  libusb_device_handle *h_ = nullptr;
};

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Mean µs of the baseline over about 0.3 s; 0 without a camera.
double baseline_us(Command c) {
  PlainCamera plain;
  if (!plain.open()) return 0;
  for (int i = 0; i < 200; ++i) plain.run(c);
  const auto start = Clock::now();
  long n = 0;
  while (Clock::now() - start < std::chrono::milliseconds(300)) {
    if (!plain.run(c)) return 0;
    ++n;
  }
  return micros(Clock::now() - start) / static_cast<double>(n);
}

bool library_run(vexil_dev_t *dev, Command c) {
  switch (c) {
    case Command::ParamRead: {
      vexil_param_t p{};
      p.param_id = PARAM_FRAME_RATE;
      return vexil_param_batch_get(dev, &p, 1) != 0;
    }
    case Command::RegRead: {
      uint32_t value = 0;
      return vexil_reg_batch_read(dev, VEXIL_REG_TARGET_SENSOR, 0x01, &value, 1) != 0;
    }
    case Command::RegWrite: {
      uint32_t value = 0x5A;
      return vexil_reg_batch_write(dev, VEXIL_REG_TARGET_SENSOR, 0x90, &value, 1) != 0;
    }
  }
  return false;
}

void library_command(benchmark::State &state, Command c, bool capturing = false) {
  const double base = baseline_us(c);
  OpenCamera camera;
  if (camera.dev() == nullptr) return state.SkipWithError(kNoCamera);
  if (capturing && (!vexil_cap_set_frame_buffer(camera.dev(), nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT) ||
                    !vexil_cap_start(camera.dev())))
    return state.SkipWithError("capture did not start");
  const auto start = Clock::now();
  for (auto _ : state)
    if (!library_run(camera.dev(), c)) return state.SkipWithError("command failed");
  const double mean = micros(Clock::now() - start) / static_cast<double>(state.iterations());
  state.counters["libusb_us"] = base;
  state.counters["x_libusb"] = base > 0 ? mean / base : 0;
  if (capturing) vexil_cap_stop(camera.dev());
}

void plain_command(benchmark::State &state, Command c) {
  PlainCamera plain;
  if (!plain.open()) return state.SkipWithError(kNoCamera);
  for (auto _ : state)
    if (!plain.run(c)) return state.SkipWithError("command failed");
}

void BM_UsbParamRead(benchmark::State &state) { library_command(state, Command::ParamRead); }
BENCHMARK(BM_UsbParamRead)->Unit(benchmark::kMicrosecond);
void BM_UsbRegRead(benchmark::State &state) { library_command(state, Command::RegRead); }
BENCHMARK(BM_UsbRegRead)->Unit(benchmark::kMicrosecond);
void BM_UsbRegWrite(benchmark::State &state) { library_command(state, Command::RegWrite); }
BENCHMARK(BM_UsbRegWrite)->Unit(benchmark::kMicrosecond);

// While capture runs the event thread completes the command's transfers.
void BM_UsbParamReadCapturing(benchmark::State &state) { library_command(state, Command::ParamRead, true); }
BENCHMARK(BM_UsbParamReadCapturing)->Unit(benchmark::kMicrosecond);

void BM_UsbLibusbParamRead(benchmark::State &state) { plain_command(state, Command::ParamRead); }
BENCHMARK(BM_UsbLibusbParamRead)->Unit(benchmark::kMicrosecond);
void BM_UsbLibusbRegRead(benchmark::State &state) { plain_command(state, Command::RegRead); }
BENCHMARK(BM_UsbLibusbRegRead)->Unit(benchmark::kMicrosecond);
void BM_UsbLibusbRegWrite(benchmark::State &state) { plain_command(state, Command::RegWrite); }
BENCHMARK(BM_UsbLibusbRegWrite)->Unit(benchmark::kMicrosecond);

// Open (interface claim, event thread, identity read) and close.
void BM_UsbDevOpenClose(benchmark::State &state) {
  vexil_init("bench_usb.log");
  vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
  for (auto _ : state) {
    vexil_dev_t dev{};
    if (vexil_dev_open(&dev) == nullptr) {
      state.SkipWithError(kNoCamera);
      break;
    }
    vexil_dev_close(&dev);
  }
  vexil_uninit();
}
BENCHMARK(BM_UsbDevOpenClose)->Unit(benchmark::kMicrosecond);

}  // namespace
