// vexil_frame_get_distance on one 320 x 240 frame of a virtual E1 camera's
// model scene, end to end: the EPC driver's checks, the depth pipeline and
// the conversion into meters. Arg 0: the default (fast) depth path; 1: the
// scalar reference only; 2: the default path with lens undistortion.
#include <benchmark/benchmark.h>

#include <vector>

#include "chip/chip.h"
#include "vexil.h"

namespace {

void BM_EpcFrameGetDistance(benchmark::State &state) {
  vexil_init("bench_epc.log");
  vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
  vexil_chip_set_output([](void *, const char *) {}, nullptr);
  vexil_vcam_detach_all();
  if (vexil_vcam_attach("chip=E1,scene=box:2:0.5,fast") != 1) return state.SkipWithError("no virtual camera");
  vexil_dev_t dev{};
  if (vexil_dev_open(&dev) == nullptr) return state.SkipWithError("open failed");
  vexil_cap_set_frame_buffer(&dev, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT);
  std::vector<uint8_t> raw(320 * 240 * 8);
  vexil_frame_info_t info{};
  if (!vexil_cap_snapshot(&dev, raw.data(), static_cast<int>(raw.size()), &info))
    return state.SkipWithError("no frame");
  vx::chip::Chip *chip = vx::chip::find(&dev);
  if (chip == nullptr) return state.SkipWithError("no chip");
  chip->depth.reference = state.range(0) == 1;
  if (state.range(0) == 2) vexil_filter_enable(&dev, VEXIL_FILTER_UNDISTORT, nullptr, 0);
  std::vector<float> dist(320 * 240);
  for (auto _ : state) {
    const int n = vexil_frame_get_distance(&dev, dist.data(), static_cast<int>(dist.size()), raw.data(),
                                           static_cast<int>(raw.size()), &info);
    if (n != 320 * 240) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dist.data());
  }
  state.SetItemsProcessed(state.iterations() * 320 * 240);
  vexil_dev_close(&dev);
  vexil_vcam_detach_all();
  vexil_chip_set_output(nullptr, nullptr);
  vexil_uninit();
}
BENCHMARK(BM_EpcFrameGetDistance)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
