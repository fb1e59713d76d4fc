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
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/test_stream_packets.h"
#include "memcpy_rate.h"
#include "transport/ll.h"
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


// ---------------------------------------------------------------------------
// The library's own share of capture, without any camera model: a stand-in
// transport whose ring hands the engine transfers cut in advance from a
// stream of the camera's real layout (614400-byte frames in 16384-byte
// packets with the payload checksum, 131072-byte transfers).
//
// BM_CaptureHandout feeds the transfers on the benchmark's thread, as the
// event thread would, and after each one lets vexil_cap_get_frame hand out
// what is ready: to a frame-ready callback (dest:0) or into a buffer of the
// caller (dest:1). The stream (78 MB) is larger than the caches. Counters:
// "GB/s" of stream through parser and hand-out, "memcpy_GB/s" a 64 MiB
// memcpy timed in the same benchmark (bytes copied per second), and
// "x_memcpy" their ratio.
//
// BM_CaptureCpu30fps runs the ring on a thread of its own that sends one
// frame every 1/30 s while the application thread sits in vexil_cap_wait
// with a frame-ready callback. "cpu_pct" is the CPU time of the engine's
// callback on the ring thread (thread CPU clock around each call) plus that
// of the application thread, in percent of one core over the wall time;
// the ring's own sleeping and pacing is left out.
namespace prebuilt {

constexpr uint32_t kFrameBytes = 614400;
constexpr uint32_t kPacketPayload = 16384;
constexpr std::size_t kTransfer = 131072;

struct Ring {
  vexil_ll_t *ll = nullptr;
  vexil_ll_cap_cb_t cb = nullptr;
  void *ctx = nullptr;
  // Paced mode: a thread sends the transfers at `fps`.
  uint32_t fps = 0;
  const std::vector<std::span<uint8_t>> *transfers = nullptr;
  std::size_t transfers_per_frame = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> callback_ns{0};
};
Ring g_ring;

int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void deliver(std::span<uint8_t> t) { g_ring.cb(g_ring.ll, 0, t.data(), static_cast<int>(t.size()), g_ring.ctx); }

void paced_ring() {
  const auto period = std::chrono::nanoseconds(1000000000 / g_ring.fps);
  auto next = std::chrono::steady_clock::now();
  std::size_t at = 0;
  const auto &all = *g_ring.transfers;
  while (!g_ring.stop.load()) {
    std::this_thread::sleep_until(next);
    next += period;
    for (std::size_t i = 0; i < g_ring.transfers_per_frame; ++i, at = (at + 1) % all.size()) {
      const int64_t t0 = thread_cpu_ns();
      deliver(all[at]);
      g_ring.callback_ns += thread_cpu_ns() - t0;
    }
  }
}

void join_ring() {
  g_ring.stop = true;
  if (g_ring.thread.joinable()) g_ring.thread.join();
}

uint8_t f_init() { return 1; }
void f_uninit() {}
void f_debug(int) {}
int f_list(vexil_ll_t *lls, int num) {
  if (num < 1) return 0;
  lls[0] = vexil_ll_t{};
  lls[0].usb_bus_num = 1;
  lls[0].usb_port_num = 1;
  lls[0].location_valid = 1;
  return 1;
}
extern const vexil_ll_ops_t kOps;
vexil_ll_t *f_open(vexil_ll_t *ll) {
  ll->priv = &g_ring;
  ll->ops = &kOps;
  ll->location_valid = 1;
  return ll;
}
void f_close(vexil_ll_t *ll) { ll->priv = nullptr; }
uint8_t f_exe(vexil_ll_t *, uint8_t, uint8_t, uint16_t, void *, int, int) { return 1; }
uint8_t f_check(vexil_ll_t *, uint8_t, uint8_t) { return 1; }
void f_abort(vexil_ll_t *) {}
uint8_t f_cap_start(vexil_ll_t *ll, uint32_t, vexil_ll_cap_cb_t cb, void *ctx) {
  g_ring.ll = ll;
  g_ring.cb = cb;
  g_ring.ctx = ctx;
  g_ring.stop = false;
  g_ring.callback_ns = 0;
  if (g_ring.fps != 0) g_ring.thread = std::thread(paced_ring);
  return 1;
}
uint8_t f_cap_stop(vexil_ll_t *) {
  join_ring();
  return 1;
}
uint8_t f_reset(vexil_ll_t *, uint8_t) { return 1; }
uint8_t f_reg(vexil_ll_t *, uint8_t, uint32_t, void *, uint16_t) { return 1; }
uint8_t f_param_set(vexil_ll_t *, vexil_wire_param_t *, int) { return 1; }
uint8_t f_param_get(vexil_ll_t *, vexil_wire_param_t *items, int n) {
  static constexpr char kProduct[] = "VX-T0-1.0";
  for (int i = 0; i < n; ++i) {
    vexil_wire_param_t &w = items[i];
    std::memset(w.val, 0, sizeof w.val);
    w.len = 0;
    if (w.id == PARAM_PRODUCT) {
      w.len = sizeof kProduct - 1;
      std::memcpy(w.val, kProduct, w.len);
    } else if (w.id == PARAM_FRAME_RATE) {
      const uint32_t fps = g_ring.fps != 0 ? g_ring.fps : 30;
      w.len = 4;
      std::memcpy(w.val, &fps, 4);
    }
  }
  return 1;
}
const vexil_ll_ops_t kOps = {f_init,      f_uninit,   f_debug, f_open, f_open,     f_close,    f_list,
                             f_exe,       f_check,    f_abort, f_cap_start, f_cap_stop, f_reset, f_reg,
                             f_reg,       f_param_set, f_param_get};

// The stream of `frames` frames and its transfers.
struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<std::span<uint8_t>> transfers;
};
Stream make_stream(uint32_t frames) {
  Stream s;
  s.bytes = vx::test::make_frame_stream(
                {.frames = frames, .frlen = kFrameBytes, .packet_len = kPacketPayload, .with_csum = true})
                .bytes;
  for (std::size_t at = 0; at < s.bytes.size(); at += kTransfer)
    s.transfers.emplace_back(s.bytes.data() + at, std::min(kTransfer, s.bytes.size() - at));
  return s;
}

// The device open on the stand-in ring with a 64-frame list.
class Device {
 public:
  Device() {
    vx::ll::set_default_ops(&kOps);
    start_quietly();
    ok_ = vexil_dev_open(&dev_) != nullptr &&
          vexil_cap_set_frame_buffer(&dev_, nullptr, kFrameList * VEXIL_FRAME_BUFFER_UNIT) != 0;
  }
  ~Device() {
    vexil_cap_set_callback_on_frame_ready(&dev_, nullptr);
    vexil_dev_close(&dev_);
    vexil_uninit();
    vx::ll::set_default_ops(nullptr);
    g_ring.fps = 0;
  }
  bool ok() const { return ok_; }
  vexil_dev_t *get() { return &dev_; }

 private:
  vexil_dev_t dev_{};
  bool ok_ = false;
};

uint64_t g_seen = 0;
void touch_nothing(vexil_dev_t *, vexil_frame_t *) { ++g_seen; }

}  // namespace prebuilt

void BM_CaptureHandout(benchmark::State &state) {
  using namespace prebuilt;
  const bool to_buffer = state.range(0) != 0;
  constexpr uint32_t kFrames = 128;  // 78 MB of stream
  const Stream stream = make_stream(kFrames);
  Device dev;
  if (!dev.ok()) return state.SkipWithError("the stand-in camera did not open");
  std::vector<uint8_t> frame(kFrameBytes);
  vexil_cap_set_callback_on_frame_ready(dev.get(), to_buffer ? nullptr : touch_nothing);
  if (!vexil_cap_start(dev.get())) return state.SkipWithError("capture did not start");
  uint64_t frames = 0;
  double seconds = 0;
  g_seen = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto &t : stream.transfers) {
      deliver(t);
      const int got = to_buffer ? vexil_cap_get_frame(dev.get(), frame.data(), kFrameBytes, nullptr)
                                : vexil_cap_get_frame(dev.get(), nullptr, 0, nullptr);
      if (to_buffer && got > 0) frames += static_cast<uint64_t>(got);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (!to_buffer) frames = g_seen;
  vx_stream_state_t st{};
  vexil_cap_get_stream_state(dev.get(), &st);
  vexil_cap_stop(dev.get());
  if (st.frames_broken != 0 || frames != static_cast<uint64_t>(state.iterations()) * kFrames)
    return state.SkipWithError("frames were lost on the way");
  const double rate = static_cast<double>(stream.bytes.size()) * static_cast<double>(state.iterations()) / seconds;
  const double floor = vx::bench::memcpy_rate();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
  state.counters["GB/s"] = rate / 1e9;
  state.counters["memcpy_GB/s"] = floor / 1e9;
  state.counters["x_memcpy"] = rate / floor;
}
BENCHMARK(BM_CaptureHandout)->ArgName("dest")->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CaptureCpu30fps(benchmark::State &state) {
  using namespace prebuilt;
  const Stream stream = make_stream(8);
  g_ring.fps = 30;
  g_ring.transfers = &stream.transfers;
  g_ring.transfers_per_frame = stream.transfers.size() / 8;
  Device dev;
  if (!dev.ok()) return state.SkipWithError("the stand-in camera did not open");
  vexil_cap_set_callback_on_frame_ready(dev.get(), touch_nothing);
  g_seen = 0;
  const auto wall0 = std::chrono::steady_clock::now();
  const int64_t app0 = thread_cpu_ns();
  if (!vexil_cap_start(dev.get())) return state.SkipWithError("capture did not start");
  for (auto _ : state)
    if (vexil_cap_wait(dev.get(), kSliceMs * 10)) return state.SkipWithError("capture stopped");
  const int64_t app_ns = thread_cpu_ns() - app0;
  vexil_cap_stop(dev.get());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = static_cast<double>(app_ns + g_ring.callback_ns.load()) * 1e-9;
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["frames"] = static_cast<double>(g_seen);
  state.counters["event_us/frame"] = g_seen != 0 ? g_ring.callback_ns.load() * 1e-3 / static_cast<double>(g_seen) : 0;
  state.counters["app_us/frame"] = g_seen != 0 ? static_cast<double>(app_ns) * 1e-3 / static_cast<double>(g_seen) : 0;
}
BENCHMARK(BM_CaptureCpu30fps)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
