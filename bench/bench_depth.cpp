// Per-frame cost of the scalar depth pipeline on a 320 x 240 four-DCS frame:
// calculator, DRNU mode 2 with temperature terms, offset. The reference any
// faster path is measured against.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "depth/depth.h"

namespace {

using namespace vx::depth;

constexpr int kW = 320, kH = 240, kPixels = kW * kH;

class BenchLink final : public ChipLink {
 public:
  ChipSettings settings() const override { return {}; }
  int chip_temperature() override { return 310; }
  FrameTemperatures frame_temperatures() const override { return {312, 290}; }
  void write_register(uint8_t, uint8_t) override {}
  bool capture_frame(std::span<uint16_t>, vexil_frame_info_t &) override { return false; }
  void console(std::string_view) override {}
};

// A wall tilted across the image, raw readout order: each raw line holds a
// top-half line walking up from the middle, then a bottom-half line.
std::vector<uint16_t> frame(double offset) {
  std::vector<uint16_t> f(4 * kPixels);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double phi = 2.0 * M_PI * (offset + 2000.0 + 20.0 * x + 15.0 * y) / 30000.0;
      const int line = y < kH / 2 ? kH / 2 - 1 - y : y - kH / 2;
      const int column = y < kH / 2 ? x : kW + x;
      for (int k = 0; k < 4; ++k)
        f[k * kPixels + line * 2 * kW + column] =
            static_cast<uint16_t>(std::lround(2048.0 + 900.0 * std::cos(phi - k * M_PI / 2.0)));
    }
  return f;
}

// Distance and amplitude of `samples`, handed in as each frame's image.
void decode_frames(benchmark::State &state, DepthState &s, std::vector<uint16_t> samples) {
  pruImage_t record{};
  record.info.frame_size = static_cast<uint32_t>(samples.size() * 2);
  for (auto _ : state) {
    record.data = samples.data();
    pru_set_image(s, &record);
    uint16_t *out = nullptr;
    benchmark::DoNotOptimize(distance_sorted(s, Kind::both, &out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
}

void BM_DepthPipelineDrnu2(benchmark::State &state) {
  BenchLink link;
  auto s = std::make_unique<DepthState>();
  s->chip = &link;
  pru_init(*s);
  const double step_mm = 298.2;
  set_calibration(*s, {12000, 3000, 300, step_mm, 280}, true);
  // Calibration curves of a sensor with a small per-pixel offset.
  const double lsb = step_mm * 30000.0 / 12491.0;
  std::vector<uint16_t> images(static_cast<size_t>(30) * kPixels);
  for (int l = 0; l < 30; ++l)
    for (int j = 0; j < kPixels; ++j)
      images[static_cast<size_t>(l) * kPixels + j] = static_cast<uint16_t>(3000 + l * lsb + (j % 50));
  set_distance_images(*s, 0, images, 30);
  set_drnu_mode(*s, 2, false);
  set_temperature_enabled(*s, 1, false);
  decode_frames(state, *s, frame(3000));
}
BENCHMARK(BM_DepthPipelineDrnu2)->Unit(benchmark::kMillisecond);

void BM_DepthPipelinePlain(benchmark::State &state) {
  BenchLink link;
  auto s = std::make_unique<DepthState>();
  s->chip = &link;
  pru_init(*s);
  decode_frames(state, *s, frame(0));
}
BENCHMARK(BM_DepthPipelinePlain)->Unit(benchmark::kMillisecond);

}  // namespace
