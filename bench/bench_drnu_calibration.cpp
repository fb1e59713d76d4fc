// The DRNU calibration's in-memory work on a full 320 x 240 x 30 image set:
// one table rebuild at a step, and the whole step search (36 coarse and 39
// fine candidates, each a table build).
#include <benchmark/benchmark.h>

#include <cmath>

#include "depth/depth.h"

namespace {

using namespace vx::depth;

// Every pixel's curve: a common step of 300.0 mm, a pixel delay and a
// periodic error, as a camera in the calibration box shows them.
void fill(DepthState &s) {
  const int n = 320 * 240;
  const double lsb = 300.0 * 30000 / ranges(s, 12000).range_mm;
  std::vector<uint16_t> &img = s.cal.images[0];
  img.assign(static_cast<size_t>(kMaxDistances) * kArrayPixels, 0);
  for (int l = 0; l < kMaxDistances; ++l)
    for (int j = 0; j < n; ++j) {
      const double phase = 700 + (j % 97) + l * lsb;
      img[static_cast<size_t>(l) * n + j] = static_cast<uint16_t>(std::lround(phase + 60 * std::sin(phase * 8e-4)));
    }
}

void BM_TableAtStep(benchmark::State &state) {
  DepthState s;
  fill(s);
  for (auto _ : state) benchmark::DoNotOptimize(calc_drnu_std(s, 3000, 0));
}
BENCHMARK(BM_TableAtStep)->Unit(benchmark::kMillisecond);

void BM_StepSearch(benchmark::State &state) {
  DepthState s;
  fill(s);
  for (auto _ : state) benchmark::DoNotOptimize(search_best_step(s, 0));
}
BENCHMARK(BM_StepSearch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
