// The cost of the device-call scope that every call on a device record runs
// in: a call that does nothing else (vexil_cap_is_ongoing) on an open virtual
// camera, from one thread and from four threads on the same device.
#include <benchmark/benchmark.h>

#include <memory>

#include "vexil.h"

namespace {

class VirtualCamera {
 public:
  VirtualCamera() {
    vexil_init("bench_device.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
    open_ = vexil_vcam_attach("chip=T0") == 1 && vexil_dev_open(&dev_) != nullptr;
  }
  ~VirtualCamera() {
    vexil_dev_close(&dev_);
    vexil_vcam_detach_all();
    vexil_uninit();
  }
  VirtualCamera(const VirtualCamera &) = delete;
  VirtualCamera &operator=(const VirtualCamera &) = delete;

  vexil_dev_t *dev() { return open_ ? &dev_ : nullptr; }

 private:
  vexil_dev_t dev_{};
  bool open_ = false;
};

// Set up and torn down by thread 0 outside the timed loop, whose start and
// end the framework synchronises across the threads.
std::unique_ptr<VirtualCamera> g_camera;

void BM_DeviceCallScope(benchmark::State &state) {
  if (state.thread_index() == 0) g_camera = std::make_unique<VirtualCamera>();
  for (auto _ : state) {
    vexil_dev_t *dev = g_camera != nullptr ? g_camera->dev() : nullptr;
    if (dev == nullptr) {
      state.SkipWithError("no virtual camera");
      break;
    }
    benchmark::DoNotOptimize(vexil_cap_is_ongoing(dev));
  }
  if (state.thread_index() == 0) g_camera.reset();
}
BENCHMARK(BM_DeviceCallScope)->Unit(benchmark::kNanosecond)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
