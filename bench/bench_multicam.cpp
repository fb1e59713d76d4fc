// Many cameras in one process: 1, 2, 4 and 8 virtual E1 cameras, one
// application thread each, decoding depth. Frames per second per camera
// stay flat as cameras are added when nothing on the path is shared and
// the machine has the cores.
//
// BM_MultiCamDecode: each thread decodes one raw frame of its own camera
// again and again (vexil_frame_get_distance), the decode path alone.
// BM_MultiCamStream: each thread takes the next frame of its own camera and
// decodes it: the camera, the USB event thread, the stream parser and the
// decode together. The cameras are
//   model   the physical model, unpaced (each frame rendered on the event
//           thread as the host reads it);
//   replay  a recording of the model's frames replayed unpaced: the model's
//           cost left out;
//   paced   the same recording at 1000 frames/s: a camera that does not
//           keep a core busy making frames nobody takes.
// An unpaced camera makes frames as fast as its event thread can; those the
// application does not take in time are dropped, and the cores that made
// them are the application's no more. Beside frames/s, each Stream run
// tells the process's cores in use, its CPU time per frame taken, and the
// share of the frames made that were taken.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vexil.h"

namespace {

constexpr int kMaxCameras = 8;
constexpr int kPixels = 320 * 240;
constexpr int kFrameBytes = kPixels * 8;  // four DCS images of 16-bit samples
constexpr const char *kModel = "chip=E1,fast";
constexpr const char *kRecording = "bench_multicam.vxr";
constexpr uint32_t kRecordedFrames = 16;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Records frames of one model camera once per process, for the replay
// cameras. Its calibration files stay in the data folder, where the replay
// cameras (of the same identity) find them. False when it could not.
bool make_recording() {
  static const bool made = [] {
    vexil_init("bench_multicam.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
    bool ok = vexil_vcam_attach(kModel) == 1;
    vexil_dev_t dev{};
    ok = ok && vexil_dev_list(&dev, 1) == 1 && vexil_dev_open(&dev) != nullptr;
    if (ok) {
      std::vector<uint8_t> raw(kFrameBytes);
      vexil_frame_info_t info{};
      ok = vexil_cap_start(&dev) && vexil_rec_start(&dev, kRecording, 0, kRecordedFrames);
      // A few more frames than are recorded: the recording takes every
      // frame that arrives until it holds its count.
      for (uint32_t i = 0; ok && i < 2 * kRecordedFrames; ++i)
        ok = vexil_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1;
      vexil_rec_stats_t stats{};
      ok = vexil_rec_stop(&dev, &stats) && ok;
      vexil_cap_stop(&dev);
      vexil_dev_close(&dev);
    }
    vexil_vcam_detach_all();
    vexil_uninit();
    return ok;
  }();
  return made;
}

// The setting of eight cameras of one kind.
std::string eight(const std::string &camera) { return std::to_string(kMaxCameras) + "*" + camera; }

class Cameras {
 public:
  Cameras(int n, const std::string &setting, bool stream)
      : devs_(static_cast<std::size_t>(n)), raw_(static_cast<std::size_t>(n)) {
    vexil_init("bench_multicam.log");
    vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
    ok_ = vexil_vcam_attach(setting.c_str()) == kMaxCameras && vexil_dev_list(list_, kMaxCameras) == kMaxCameras;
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
  // Frames the parsers of the open cameras assembled so far.
  double frames_made() {
    double n = 0;
    for (int i = 0; i < opened_; ++i) {
      vx_stream_state_t s{};
      if (vexil_cap_get_stream_state(&devs_[i], &s)) n += s.frames_assembled;
    }
    return n;
  }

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
// loop of every thread, one camera per thread. Thread 0 also measures the
// process: its CPU time and the frames the cameras made meanwhile.
template <typename Step>
void run_cameras(benchmark::State &state, const std::string &setting, bool stream, Step step) {
  if (state.thread_index() == 0) g_cameras = std::make_unique<Cameras>(state.threads(), setting, stream);
  std::vector<float> dist(kPixels);
  double cpu0 = 0, made0 = 0;
  std::chrono::steady_clock::time_point wall0;
  bool first = true;
  for (auto _ : state) {
    if (first && state.thread_index() == 0) {
      first = false;
      made0 = g_cameras->ok() ? g_cameras->frames_made() : 0;
      cpu0 = process_cpu_seconds();
      wall0 = std::chrono::steady_clock::now();
    }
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
  if (state.thread_index() != 0) return;
  const double cpu = process_cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // Every thread runs as many iterations as thread 0.
  const double taken = static_cast<double>(state.iterations()) * state.threads();
  if (wall > 0 && taken > 0) {
    state.counters["process_cores"] = cpu / wall;
    state.counters["cpu_ms_per_frame"] = 1e3 * cpu / taken;
    if (stream && g_cameras->ok()) state.counters["taken_of_made"] = taken / (g_cameras->frames_made() - made0);
  }
  g_cameras.reset();
}

void BM_MultiCamDecode(benchmark::State &state) {
  run_cameras(state, eight(kModel), false, [](int i, std::vector<float> &dist) {
    const std::vector<uint8_t> &raw = g_cameras->raw(i);
    return vexil_frame_get_distance(&g_cameras->dev(i), dist.data(), kPixels, raw.data(),
                                    static_cast<int>(raw.size()), &g_cameras->info(i)) == kPixels;
  });
}
BENCHMARK(BM_MultiCamDecode)
    ->Unit(benchmark::kMillisecond)
    ->ThreadRange(1, 8)
    ->UseRealTime();

void BM_MultiCamStream(benchmark::State &state, const std::string &camera, bool replay) {
  if (replay && !make_recording()) {
    state.SkipWithError("the recording to replay could not be made");
    return;
  }
  std::vector<uint8_t> raw(kFrameBytes);
  run_cameras(state, eight(camera), true, [&raw](int i, std::vector<float> &dist) {
    vexil_dev_t &dev = g_cameras->dev(i);
    vexil_frame_info_t info{};
    return vexil_cap_get_frames(&dev, 1, raw.data(), kFrameBytes, &info) == 1 &&
           vexil_frame_get_distance(&dev, dist.data(), kPixels, raw.data(), kFrameBytes, &info) == kPixels;
  });
}
BENCHMARK_CAPTURE(BM_MultiCamStream, model, std::string(kModel), false)
    ->Unit(benchmark::kMillisecond)
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MultiCamStream, replay, std::string("replay=") + kRecording + ",loop,fast", true)
    ->Unit(benchmark::kMillisecond)
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MultiCamStream, paced, std::string("replay=") + kRecording + ",loop,rate=1000", true)
    ->Unit(benchmark::kMillisecond)
    ->ThreadRange(1, 8)
    ->UseRealTime();

}  // namespace
