// Per-frame cost of the output stage on 320 x 240 images: colouring, point
// clouds, lens undistortion and frame files. Each benchmark also times a
// memory floor in the same run: "x_mem" is the operation's time over the
// time its bytes (read plus written) take at the bandwidth of a memcpy
// larger than the caches, measured after the benchmark; "x_cache" is its
// time over a pass, alternating with it, that reads the bytes it reads and
// writes the bytes it writes while they sit in the caches.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "memcpy_rate.h"
#include "output/shared_cmap.h"
#include "vexil.h"

namespace {

constexpr int kW = 320, kH = 240, kPixels = kW * kH;

std::vector<float> scene() {
  std::vector<float> d(kPixels);
  for (int i = 0; i < kPixels; ++i) d[i] = 0.5f + 4.0f * static_cast<float>(i) / kPixels;
  d[0] = 65.3f;  // one error code, as real frames carry
  return d;
}

// Reads `in` and writes `out` once: a copy of the common length, the rest of
// the larger side summed or cleared.
void floor_pass(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const std::size_t common = in.size() < out.size() ? in.size() : out.size();
  std::memcpy(out.data(), in.data(), common);
  if (out.size() > common) std::memset(out.data() + common, 0, out.size() - common);
  uint64_t sum = 0;
  for (std::size_t i = common; i + 8 <= in.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    sum += w;
  }
  benchmark::DoNotOptimize(sum);
  benchmark::ClobberMemory();
}

template <typename T>
std::span<const uint8_t> bytes_of(const std::vector<T> &v) {
  return {reinterpret_cast<const uint8_t *>(v.data()), v.size() * sizeof(T)};
}
template <typename T>
std::span<uint8_t> bytes_of(std::vector<T> &v) {
  return {reinterpret_cast<uint8_t *>(v.data()), v.size() * sizeof(T)};
}

// Bytes read plus written per second by a 64 MiB memcpy.
double memory_bandwidth() { return 2.0 * vx::bench::memcpy_rate(); }

// Times `op` and `floor` alternately; the benchmark's time is the
// operation's. Counters: "cache_us" the cache-resident floor per iteration,
// "mem_us" the memory floor, and the operation's ratios to both.
template <typename Op, typename Floor>
void versus_floor(benchmark::State &state, int64_t bytes, Op op, Floor floor) {
  using clock = std::chrono::steady_clock;
  std::chrono::duration<double> op_total{0}, floor_total{0};
  for (auto _ : state) {
    const auto t0 = clock::now();
    op();
    benchmark::ClobberMemory();
    const auto t1 = clock::now();
    floor();
    const auto t2 = clock::now();
    op_total += t1 - t0;
    floor_total += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPixels);
  const double mem = static_cast<double>(bytes) / memory_bandwidth();
  state.counters["cache_us"] = floor_total.count() / n * 1e6;
  state.counters["mem_us"] = mem * 1e6;
  state.counters["x_cache"] = op_total.count() / floor_total.count();
  state.counters["x_mem"] = op_total.count() / n / mem;
}

// Range 0.5 m to 4.5 m, as a viewer colours a near scene.
void BM_CmapFloat(benchmark::State &state) {
  const int format = static_cast<int>(state.range(0));
  vx::output::shared_cmap_init(30000);
  const std::vector<float> dist = scene();
  std::vector<uint8_t> out((format == VEXIL_CMAP_PACKED ? 4 : 3) * kPixels);
  // The table is read too: count it on the input side.
  std::vector<uint8_t> in(dist.size() * sizeof(float) + 30000 * sizeof(uint32_t));
  versus_floor(
      state, static_cast<int64_t>(in.size() + out.size()),
      [&] {
        benchmark::DoNotOptimize(vexil_cmap_float(out.data(), static_cast<int>(out.size()), dist.data(), kPixels,
                                                  format, 0.5f, 4.5f));
      },
      [&] { floor_pass(in, bytes_of(out)); });
  vx::output::shared_cmap_uninit();
}
BENCHMARK(BM_CmapFloat)->ArgName("format")->Arg(VEXIL_CMAP_RGB)->Arg(VEXIL_CMAP_PACKED)->UseManualTime();

constexpr vexil_cam_param_t kHalvedLens{162.00372f, 110.054925f, 319.331685f, 319.25846f, 1.0f};

void BM_DepthToPcl(benchmark::State &state) {
  const std::vector<float> dist = scene();
  std::vector<float> points(3 * kPixels);
  versus_floor(
      state, static_cast<int64_t>((dist.size() + points.size()) * sizeof(float)),
      [&] {
        benchmark::DoNotOptimize(
            vexil_depth_to_pcl(points.data(), static_cast<int>(points.size()), dist.data(), kH, kW, &kHalvedLens));
      },
      [&] { floor_pass(bytes_of(dist), bytes_of(points)); });
}
BENCHMARK(BM_DepthToPcl)->UseManualTime();

// Four floats per point, the fourth the distance (0) or its colour (1).
void BM_FrameGetPclXyzd(benchmark::State &state) {
  const auto pseudo_color = static_cast<uint8_t>(state.range(0));
  vx::output::shared_cmap_init(30000);
  uint32_t colors[2];
  const float range[2] = {0.5f, 4.5f};
  vexil_cmap_float(colors, sizeof colors, range, 2, VEXIL_CMAP_PACKED, 0.5f, 4.5f);
  vexil_dev_t dev{};  // not opened: with camera parameters the walk needs no device state
  const std::vector<float> dist = scene();
  std::vector<float> points(4 * kPixels);
  versus_floor(
      state, static_cast<int64_t>((dist.size() + points.size()) * sizeof(float)),
      [&] {
        benchmark::DoNotOptimize(vexil_frame_get_pcl_xyzd(&dev, points.data(), static_cast<int>(points.size()),
                                                          dist.data(), kPixels, kW, kH, pseudo_color, &kHalvedLens));
      },
      [&] { floor_pass(bytes_of(dist), bytes_of(points)); });
  vx::output::shared_cmap_uninit();
}
BENCHMARK(BM_FrameGetPclXyzd)->ArgName("color")->Arg(0)->Arg(1)->UseManualTime();

constexpr vx_lens_param_t kBuiltInLens{324.00744, 220.10985, 638.66337, 638.51692,
                                       {-0.27313, 0.14523, -0.00099, 0.00032, 0.0}, 640, 480};

// The camera's 640 x 480 map applied to 320 x 240 frames, as the driver does.
// Floor: the source and one 32-bit index per pixel read, the image written.
void BM_CalibLenUndistort(benchmark::State &state) {
  vx_calib_len_t map{};
  if (vx_calib_len_init_map(&map, &kBuiltInLens) == 0) {
    state.SkipWithError("map not built");
    return;
  }
  const std::vector<float> src = scene();
  std::vector<float> dst(kPixels);
  std::vector<uint8_t> in(2 * kPixels * sizeof(float));
  versus_floor(
      state, static_cast<int64_t>(in.size() + dst.size() * sizeof(float)),
      [&] { benchmark::DoNotOptimize(vx_calib_len_undistort(&map, dst.data(), kPixels, src.data(), kW, kH, 0.0f)); },
      [&] { floor_pass(in, bytes_of(dst)); });
  vx_calib_len_uninit_map(&map);
}
BENCHMARK(BM_CalibLenUndistort)->UseManualTime();

void BM_CalibLenInitMap(benchmark::State &state) {
  for (auto _ : state) {
    vx_calib_len_t map{};
    benchmark::DoNotOptimize(vx_calib_len_init_map(&map, &kBuiltInLens));
    vx_calib_len_uninit_map(&map);
  }
}
BENCHMARK(BM_CalibLenInitMap)->Unit(benchmark::kMillisecond);

// A file in memory, so the page cache and not a disk sets the floor.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("vexil_bench", 0)) {}
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::size_t sample_bytes(int format) { return format == VEXIL_FRAME_U16 ? 2 : format == VEXIL_FRAME_U8 ? 1 : 4; }

// One frame appended per iteration (the file is rewound to just past the
// header); floor: the distances read and the same number of file bytes
// written.
void BM_FrameSaveDistance(benchmark::State &state) {
  const int format = static_cast<int>(state.range(0));
  const std::vector<float> dist = scene();
  const MemFile file;
  vexil_frame_save_distance(file.fd(), format, dist.data(), kPixels, kW, kH);
  const off_t data_at = ::lseek(file.fd(), 0, SEEK_CUR) - static_cast<off_t>(kPixels * sample_bytes(format));
  std::vector<uint8_t> staged(kPixels * sample_bytes(format));
  versus_floor(
      state, static_cast<int64_t>(dist.size() * sizeof(float) + staged.size()),
      [&] {
        ::lseek(file.fd(), data_at, SEEK_SET);
        benchmark::DoNotOptimize(vexil_frame_save_distance(file.fd(), format, dist.data(), kPixels, kW, kH));
      },
      [&] {
        ::lseek(file.fd(), data_at, SEEK_SET);
        floor_pass(bytes_of(dist), staged);  // the distances read, the file's bytes staged
        benchmark::DoNotOptimize(::write(file.fd(), staged.data(), staged.size()));
      });
}
BENCHMARK(BM_FrameSaveDistance)
    ->ArgName("format")
    ->Arg(VEXIL_FRAME_F32)
    ->Arg(VEXIL_FRAME_U16)
    ->UseManualTime();

// One frame read per iteration; floor: the file's bytes read and the
// distances written.
void BM_FrameLoadDistance(benchmark::State &state) {
  const int format = static_cast<int>(state.range(0));
  const std::vector<float> dist = scene();
  const MemFile file;
  vexil_frame_save_distance(file.fd(), format, dist.data(), kPixels, kW, kH);
  const off_t data_at = ::lseek(file.fd(), 0, SEEK_CUR) - static_cast<off_t>(kPixels * sample_bytes(format));
  ::lseek(file.fd(), 0, SEEK_SET);
  std::vector<float> out(kPixels);
  vexil_frame_load_distance(file.fd(), out.data(), kPixels, nullptr, nullptr);  // reads the header
  std::vector<uint8_t> staged(kPixels * sample_bytes(format));
  versus_floor(
      state, static_cast<int64_t>(staged.size() + out.size() * sizeof(float)),
      [&] {
        ::lseek(file.fd(), data_at, SEEK_SET);
        benchmark::DoNotOptimize(vexil_frame_load_distance(file.fd(), out.data(), kPixels, nullptr, nullptr));
      },
      [&] {
        ::lseek(file.fd(), data_at, SEEK_SET);
        benchmark::DoNotOptimize(::read(file.fd(), staged.data(), staged.size()));
        floor_pass(staged, bytes_of(out));
      });
}
BENCHMARK(BM_FrameLoadDistance)
    ->ArgName("format")
    ->Arg(VEXIL_FRAME_F32)
    ->Arg(VEXIL_FRAME_U16)
    ->UseManualTime();

}  // namespace
