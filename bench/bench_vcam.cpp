// How fast the virtual camera produces its bulk stream: it must outrun the
// host's parser so that tests with the unpaced option are bound by the host.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "vcam/camera.h"

namespace {

using vexil::vcam::Camera;
using vexil::vcam::CameraOptions;

void start_capture(Camera& cam) {
  std::array<uint8_t, 8> setup = {0x22, 0xC2, 4, 0, 0, 0, 4, 0};
  std::array<uint8_t, 4> arg = {0, 0, 0, 0};
  cam.control(setup, arg);
}

void BM_VcamBulkStream(benchmark::State& state) {
  CameraOptions o;
  o.unpaced = true;
  o.payload_length = static_cast<uint32_t>(state.range(0));
  Camera cam(o);
  start_capture(cam);
  std::vector<uint8_t> buf(131072);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto r = cam.bulk_in(buf);
    benchmark::DoNotOptimize(buf.data());
    bytes += r.length;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_VcamBulkStream)->Arg(16384)->Arg(100000);

void BM_VcamStatusRequest(benchmark::State& state) {
  Camera cam;
  std::array<uint8_t, 8> setup = {0xA2, 0xB0, 0, 0, 0, 0, 63, 0};
  std::array<uint8_t, 63> block{};
  for (auto _ : state) benchmark::DoNotOptimize(cam.control(setup, block));
}
BENCHMARK(BM_VcamStatusRequest);

}  // namespace
