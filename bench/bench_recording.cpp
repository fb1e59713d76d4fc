// Recording throughput. BM_RecordVcam records an unpaced virtual camera
// through the whole path (transfer ring, parser, the recording's queue and
// writer thread, the file) while the application takes the frames as
// well: raw MB/s recorded, file MB/s, the frames the recorder had to drop
// and the size of the file against the frames (ratio). BM_WriteFrames is
// the writer alone on typical frames: the ceiling of the writer thread.
// Argument 0: 1 compresses (zstd); argument 1: 0 pattern frames (the
// virtual camera's hashed samples), 1 sensor frames (its physical model).
// BM_RecordVcam's argument 2 is the camera's frame rate (0: unpaced).
// Messages go to "bench_recording.log".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "recording/recording_file.h"
#include "vexil.h"

namespace {

constexpr int kSliceMs = 100;
const char *const kPath = "bench_recording.vxr";

// Argument 2 of BM_RecordVcam: the camera's frame rate, 0 for as fast as
// it is read. 80 frames of 614400 bytes a second are about what USB 2.0
// high speed carries at most (49 MB/s).
std::string setting(const benchmark::State &state, int64_t fps = 0) {
  const std::string chip = state.range(1) == 0 ? "chip=T0" : "chip=E1";
  return chip + (fps == 0 ? ",fast" : ",fps=" + std::to_string(fps));
}

void start_quietly() {
  vexil_init("bench_recording.log");
  vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
}

void report(benchmark::State &state, const vexil_rec_stats_t &st) {
  const double mib = 1024.0 * 1024.0;
  state.counters["raw_MiB/s"] = benchmark::Counter(static_cast<double>(st.frame_bytes) / mib, benchmark::Counter::kIsRate);
  state.counters["file_MiB/s"] = benchmark::Counter(static_cast<double>(st.file_bytes) / mib, benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(st.frames_written), benchmark::Counter::kIsRate);
  state.counters["not_recorded"] = st.frames_dropped;
  state.counters["ratio"] = st.frame_bytes > 0 ? static_cast<double>(st.file_bytes) / static_cast<double>(st.frame_bytes) : 0;
}

void BM_RecordVcam(benchmark::State &state) {
  if (state.range(0) != 0 && !vexil_rec_compression_available()) return state.SkipWithError("no zstd in this build");
  start_quietly();
  vexil_dev_t dev{};
  if (vexil_vcam_attach(setting(state, state.range(2)).c_str()) != 1 || vexil_dev_open(&dev) == nullptr) {
    state.SkipWithError("no virtual camera");
  } else {
    vexil_cap_set_frame_buffer(&dev, nullptr, 64 * VEXIL_FRAME_BUFFER_UNIT);
    vexil_rec_start(&dev, kPath, state.range(0) != 0 ? VEXIL_REC_COMPRESS : 0, 0);
    vexil_cap_start(&dev);
    std::vector<uint8_t> buf(4 * VEXIL_FRAME_BUFFER_UNIT);
    for (auto _ : state) {
      // The application's side: take frames as they come for one slice.
      vexil_cap_get_frames(&dev, 1, buf.data(), static_cast<int>(buf.size()), nullptr);
      vexil_cap_wait(&dev, kSliceMs);
    }
    vexil_cap_stop(&dev);
    vexil_rec_stats_t st{};
    vexil_rec_stop(&dev, &st);
    report(state, st);
  }
  vexil_dev_close(&dev);
  vexil_vcam_detach_all();
  vexil_uninit();
  std::remove(kPath);
}
BENCHMARK(BM_RecordVcam)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 80}})
    ->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A few frames of the camera, taken once per content.
std::vector<std::vector<uint8_t>> typical_frames(const benchmark::State &state) {
  start_quietly();
  std::vector<std::vector<uint8_t>> frames;
  vexil_dev_t dev{};
  if (vexil_vcam_attach(setting(state).c_str()) == 1 && vexil_dev_open(&dev) != nullptr) {
    vexil_cap_set_frame_buffer(&dev, nullptr, 8 * VEXIL_FRAME_BUFFER_UNIT);
    std::vector<uint8_t> buf(2 * VEXIL_FRAME_BUFFER_UNIT);
    for (int i = 0; i < 4; ++i) {
      vexil_frame_info_t info{};
      if (!vexil_cap_snapshot(&dev, buf.data(), static_cast<int>(buf.size()), &info)) break;
      // A frame the driver could not describe: a DCS frame of 320 x 240 x 4 samples.
      const std::size_t n = info.frame_size != 0 ? info.frame_size : 614400;
      frames.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  vexil_dev_close(&dev);
  vexil_vcam_detach_all();
  vexil_uninit();
  return frames;
}

void BM_WriteFrames(benchmark::State &state) {
  if (state.range(0) != 0 && !vx::rec::compression_available()) return state.SkipWithError("no zstd in this build");
  const auto frames = typical_frames(state);
  if (frames.empty()) return state.SkipWithError("no frames");
  vx::rec::Writer w;
  std::string error;
  if (!w.open(kPath, state.range(0) != 0, vx::rec::DeviceInfo{}, error)) return state.SkipWithError(error.c_str());
  vx::rec::FrameMeta meta;
  meta.counters.resize(10);
  uint64_t raw = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto &f = frames[i++ % frames.size()];
    meta.length = static_cast<uint32_t>(f.size());
    if (!w.write_frame(meta, f)) return state.SkipWithError("write failed");
    raw += f.size();
  }
  const uint64_t file = w.bytes_written();
  w.finish(0);
  std::remove(kPath);
  const double mib = 1024.0 * 1024.0;
  state.counters["raw_MiB/s"] = benchmark::Counter(static_cast<double>(raw) / mib, benchmark::Counter::kIsRate);
  state.counters["ratio"] = static_cast<double>(file) / static_cast<double>(raw);
}
BENCHMARK(BM_WriteFrames)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
