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
#include <benchmark/benchmark.h>

#include "vexil.h"

namespace {

constexpr const char *kNoCamera = "no camera: run with LD_LIBRARY_PATH=<build>/standin VEXIL_STANDIN_VCAM=1";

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

void BM_UsbParamRead(benchmark::State &state) {
  OpenCamera camera;
  if (camera.dev() == nullptr) return state.SkipWithError(kNoCamera);
  vexil_param_t p{};
  p.param_id = PARAM_FRAME_RATE;
  for (auto _ : state)
    if (!vexil_param_batch_get(camera.dev(), &p, 1)) return state.SkipWithError("parameter read failed");
}
BENCHMARK(BM_UsbParamRead)->Unit(benchmark::kMicrosecond);

void BM_UsbRegRead(benchmark::State &state) {
  OpenCamera camera;
  if (camera.dev() == nullptr) return state.SkipWithError(kNoCamera);
  uint32_t value = 0;
  for (auto _ : state)
    if (!vexil_reg_batch_read(camera.dev(), VEXIL_REG_TARGET_SENSOR, 0x01, &value, 1))
      return state.SkipWithError("register read failed");
}
BENCHMARK(BM_UsbRegRead)->Unit(benchmark::kMicrosecond);

void BM_UsbRegWrite(benchmark::State &state) {
  OpenCamera camera;
  if (camera.dev() == nullptr) return state.SkipWithError(kNoCamera);
  uint32_t value = 0x5A;
  for (auto _ : state)
    if (!vexil_reg_batch_write(camera.dev(), VEXIL_REG_TARGET_SENSOR, 0x90, &value, 1))
      return state.SkipWithError("register write failed");
}
BENCHMARK(BM_UsbRegWrite)->Unit(benchmark::kMicrosecond);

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
