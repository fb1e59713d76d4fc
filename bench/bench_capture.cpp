// End-to-end capture rate: a virtual camera sending as fast as it is read,
// through the transfer ring, the stream parser and the capture engine to a
// frame-ready callback, in frames and bytes per second of wall time.
//
// BM_CaptureVcam uses the in-process virtual transport and needs nothing.
// BM_CaptureUsb goes through the real USB backend; on the libusb stand-in
// with one fast virtual camera:
//
//   LD_LIBRARY_PATH=<build>/standin VEXIL_STANDIN_VCAM="chip=T0,fast"
//   <build>/bench/vexil_bench --benchmark_filter=CaptureUsb
//
// (both variables on the command line of the benchmark)
//
// (on a real camera, run without the two variables; its own frame rate then
// bounds the figure). Without a camera it reports an error and skips.
// Messages go to "bench_capture.log" with every threshold at 5.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "vexil.h"

namespace {

constexpr int kFrameList = 64;
constexpr int kSliceMs = 100;  // one iteration: the callbacks run this long (20 iterations: 2 s)

uint64_t g_frames = 0;
uint64_t g_bytes = 0;

void count_frame(vexil_dev_t *, vexil_frame_t *frame) {
  ++g_frames;
  g_bytes += frame->frame_info.frame_size;
}

// Streams from the open device `dev` for the benchmark's iterations.
void run_capture(benchmark::State &state, vexil_dev_t *dev) {
  vexil_cap_set_frame_buffer(dev, nullptr, kFrameList * VEXIL_FRAME_BUFFER_UNIT);
  vexil_cap_set_callback_on_frame_ready(dev, count_frame);
  g_frames = 0;
  g_bytes = 0;
  if (!vexil_cap_start(dev)) return state.SkipWithError("capture did not start");
  for (auto _ : state)
    if (vexil_cap_wait(dev, kSliceMs)) {
      state.SkipWithError("capture stopped");
      break;
    }
  vx_stream_state_t stats{};
  vexil_cap_get_stream_state(dev, &stats);
  vexil_cap_stop(dev);
  vexil_cap_set_callback_on_frame_ready(dev, nullptr);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(g_frames), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(g_bytes), benchmark::Counter::kIsRate,
                                                 benchmark::Counter::kIs1024);
  state.counters["broken"] = stats.frames_broken;
  state.counters["dropped"] = stats.frames_dropped;
}

void start_quietly() {
  vexil_init("bench_capture.log");
  vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
}

// Frame geometry from the arguments: width, height (DCS frames of 8 bytes
// per pixel).
std::string camera_setting(const benchmark::State &state) {
  return "chip=T0,fast,size=" + std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
}

void BM_CaptureVcam(benchmark::State &state) {
  start_quietly();
  vexil_dev_t dev{};
  if (vexil_vcam_attach(camera_setting(state).c_str()) != 1 || vexil_dev_open(&dev) == nullptr)
    state.SkipWithError("no virtual camera");
  else
    run_capture(state, &dev);
  vexil_dev_close(&dev);
  vexil_vcam_detach_all();
  vexil_uninit();
}
BENCHMARK(BM_CaptureVcam)->Args({320, 240})->Args({160, 60})->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureUsb(benchmark::State &state) {
  start_quietly();
  vexil_dev_t dev{};
  if (vexil_dev_open(&dev) == nullptr)
    state.SkipWithError("no camera: run with LD_LIBRARY_PATH=<build>/standin VEXIL_STANDIN_VCAM=\"chip=T0,fast\"");
  else
    run_capture(state, &dev);
  vexil_dev_close(&dev);
  vexil_uninit();
}
BENCHMARK(BM_CaptureUsb)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
