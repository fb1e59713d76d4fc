// Many cameras in one process: 1, 2, 4 and 8 virtual E1 cameras, one
// application thread each, decoding depth. Frames per second per camera
// stay flat as cameras are added when nothing on the path is shared.
//
// BM_MultiCamDecode: each thread decodes one raw frame of its own camera
// again and again (vexil_frame_get_distance), the decode path alone.
// BM_MultiCamStream: each thread takes the next frame of its own unpaced
// camera and decodes it: the virtual camera, the USB event thread, the
// stream parser and the decode together.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "vexil.h"

namespace {

constexpr int kMaxCameras = 8;
constexpr int kPixels = 320 * 240;
constexpr int kFrameBytes = kPixels * 8;  // four DCS images of 16-bit samples

class Cameras {
 public:
  explicit Cameras(int n, bool stream) : devs_(static_cast<std::size_t>(n)), raw_(static_cast<std::size_t>(n)) {
    vexil_init("bench_multicam.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
    ok_ = vexil_vcam_attach((std::to_string(kMaxCameras) + "*chip=E1,fast").c_str()) == kMaxCameras &&
          vexil_dev_list(list_, kMaxCameras) == kMaxCameras;
    for (int i = 0; ok_ && i < n; ++i) {
      devs_[i] = list_[i];
      ok_ = vexil_dev_open(&devs_[i]) != nullptr;
      opened_ = i + 1;
      if (!ok_) break;
      raw_[i].resize(kFrameBytes);
      ok_ = vexil_cap_set_frame_buffer(&devs_[i], nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT) &&
            vexil_cap_start(&devs_[i]) &&
            vexil_cap_get_frames(&devs_[i], 1, raw_[i].data(), kFrameBytes, &infos_[i]) == 1 &&
            infos_[i].frame_size == kFrameBytes;
      if (!stream) vexil_cap_stop(&devs_[i]);
    }
  }
  ~Cameras() {
    for (int i = 0; i < opened_; ++i) {
      if (vexil_cap_is_ongoing(&devs_[i])) vexil_cap_stop(&devs_[i]);
      vexil_dev_close(&devs_[i]);
    }
    vexil_vcam_detach_all();
    vexil_uninit();
  }
  Cameras(const Cameras &) = delete;
  Cameras &operator=(const Cameras &) = delete;

  bool ok() const { return ok_; }
  vexil_dev_t &dev(int i) { return devs_[i]; }
  const std::vector<uint8_t> &raw(int i) const { return raw_[i]; }
  const vexil_frame_info_t &info(int i) const { return infos_[i]; }

 private:
  vexil_dev_t list_[kMaxCameras]{};
  std::vector<vexil_dev_t> devs_;
  std::vector<std::vector<uint8_t>> raw_;
  vexil_frame_info_t infos_[kMaxCameras]{};
  int opened_ = 0;
  bool ok_ = false;
};

// Set up and torn down by thread 0 outside the timed loop, whose start and
// end the framework synchronises across the threads.
std::unique_ptr<Cameras> g_cameras;

// Runs `step` (camera index, distance buffer; false on failure) in the timed
// loop of every thread, one camera per thread.
template <typename Step>
void run_cameras(benchmark::State &state, bool stream, Step step) {
  if (state.thread_index() == 0) g_cameras = std::make_unique<Cameras>(state.threads(), stream);
  std::vector<float> dist(kPixels);
  for (auto _ : state) {
    if (!g_cameras->ok()) {
      state.SkipWithError("the virtual cameras did not open and stream");
      break;
    }
    if (!step(state.thread_index(), dist)) {
      state.SkipWithError("no frame, or the frame does not decode");
      break;
    }
    benchmark::DoNotOptimize(dist.data());
  }
  state.counters["frames_per_s_per_camera"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) g_cameras.reset();
}

void BM_MultiCamDecode(benchmark::State &state) {
  run_cameras(state, false, [](int i, std::vector<float> &dist) {
    const std::vector<uint8_t> &raw = g_cameras->raw(i);
    return vexil_frame_get_distance(&g_cameras->dev(i), dist.data(), kPixels, raw.data(),
                                    static_cast<int>(raw.size()), &g_cameras->info(i)) == kPixels;
  });
}
BENCHMARK(BM_MultiCamDecode)
    ->Unit(benchmark::kMillisecond)
    ->ThreadRange(1, 8)
    ->UseRealTime();

void BM_MultiCamStream(benchmark::State &state) {
  std::vector<uint8_t> raw(kFrameBytes);
  run_cameras(state, true, [&raw](int i, std::vector<float> &dist) {
    vexil_dev_t &dev = g_cameras->dev(i);
    vexil_frame_info_t info{};
    return vexil_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1 &&
           vexil_frame_get_distance(&dev, dist.data(), kPixels, raw.data(), kFrameBytes, &info) == kPixels;
  });
}
BENCHMARK(BM_MultiCamStream)
    ->Unit(benchmark::kMillisecond)
    ->ThreadRange(1, 8)
    ->UseRealTime();

}  // namespace
