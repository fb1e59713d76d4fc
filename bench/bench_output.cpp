// Per-frame cost of the output stage on 320 x 240 images: colouring,
// point clouds and lens undistortion.
#include <benchmark/benchmark.h>

#include <vector>

#include "output/shared_cmap.h"
#include "vexil.h"

namespace {

constexpr int kW = 320, kH = 240;

std::vector<float> scene() {
  std::vector<float> d(kW * kH);
  for (int i = 0; i < kH; ++i)
    for (int j = 0; j < kW; ++j) d[i * kW + j] = 0.5f + 4.0f * static_cast<float>(i * kW + j) / (kW * kH);
  d[0] = 65.3f;  // one error code, as real frames carry
  return d;
}

void BM_CmapFloat(benchmark::State &state) {
  vx::output::shared_cmap_init(30000);
  const std::vector<float> dist = scene();
  std::vector<uint8_t> rgb(3 * kW * kH);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vexil_cmap_float(rgb.data(), static_cast<int>(rgb.size()), dist.data(), kW * kH,
                                              VEXIL_CMAP_RGB, 0.5f, 4.5f));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
  vx::output::shared_cmap_uninit();
}
BENCHMARK(BM_CmapFloat);

void BM_DepthToPcl(benchmark::State &state) {
  const std::vector<float> dist = scene();
  std::vector<float> points(3 * kW * kH);
  const vexil_cam_param_t cam{162.00372f, 110.054925f, 319.331685f, 319.25846f, 1.0f};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vexil_depth_to_pcl(points.data(), static_cast<int>(points.size()), dist.data(), kH, kW, &cam));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_DepthToPcl);

// The camera's 640 x 480 map applied to 320 x 240 frames, as the driver does.
void BM_CalibLenUndistort(benchmark::State &state) {
  const vx_lens_param_t lens{324.00744, 220.10985, 638.66337, 638.51692,
                             {-0.27313, 0.14523, -0.00099, 0.00032, 0.0}, 640, 480};
  vx_calib_len_t map{};
  if (vx_calib_len_init_map(&map, &lens) == 0) {
    state.SkipWithError("map not built");
    return;
  }
  const std::vector<float> src = scene();
  std::vector<float> dst(kW * kH);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vx_calib_len_undistort(&map, dst.data(), kW * kH, src.data(), kW, kH, 0.0f));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
  vx_calib_len_uninit_map(&map);
}
BENCHMARK(BM_CalibLenUndistort);

void BM_CalibLenInitMap(benchmark::State &state) {
  const vx_lens_param_t lens{324.00744, 220.10985, 638.66337, 638.51692,
                             {-0.27313, 0.14523, -0.00099, 0.00032, 0.0}, 640, 480};
  for (auto _ : state) {
    vx_calib_len_t map{};
    benchmark::DoNotOptimize(vx_calib_len_init_map(&map, &lens));
    vx_calib_len_uninit_map(&map);
  }
}
BENCHMARK(BM_CalibLenInitMap)->Unit(benchmark::kMillisecond);

}  // namespace
