// Per-frame cost of the depth pipeline on a 320 x 240 four-DCS frame
// (calculator, DRNU mode 2 with temperature terms, offset; and the amplitude
// alone): the fast path against the scalar reference in the same run, and
// the fast path on its own.
#include <benchmark/benchmark.h>

#include <chrono>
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

// One decode of `samples`, handed in as the frame's image; seconds.
template <class Decode>
double decode_once(DepthState &s, std::vector<uint16_t> &samples, Decode decode) {
  pruImage_t record{};
  record.info.frame_size = static_cast<uint32_t>(samples.size() * 2);
  record.data = samples.data();
  const auto t0 = std::chrono::steady_clock::now();
  pru_set_image(s, &record);
  uint16_t *out = nullptr;
  benchmark::DoNotOptimize(decode(s, &out));
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fast path and the scalar reference on the same frame, frame by frame
// in turn, so that a loaded machine slows both alike. The iteration time is
// the fast path's.
template <class Decode>
void compare(benchmark::State &state, void (*setup)(DepthState &), std::vector<uint16_t> samples,
             Decode decode) {
  BenchLink link;
  auto fast = std::make_unique<DepthState>();
  auto ref = std::make_unique<DepthState>();
  for (DepthState *s : {fast.get(), ref.get()}) {
    s->chip = &link;
    pru_init(*s);
    setup(*s);
  }
  ref->reference = true;
  double t_fast = 0.0, t_ref = 0.0;
  for (auto _ : state) {
    const double f = decode_once(*fast, samples, decode);
    t_ref += decode_once(*ref, samples, decode);
    t_fast += f;
    state.SetIterationTime(f);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fast_ms"] = t_fast / n * 1e3;
  state.counters["reference_ms"] = t_ref / n * 1e3;
  state.counters["ratio"] = t_fast > 0.0 ? t_ref / t_fast : 0.0;
  state.counters["frames_per_s"] = t_fast > 0.0 ? n / t_fast : 0.0;
  state.SetItemsProcessed(state.iterations() * kPixels);
}

// The fast path alone, frame after frame, so its working set stays in the
// caches as it does in a camera's decoding thread.
template <class Decode>
void alone(benchmark::State &state, void (*setup)(DepthState &), std::vector<uint16_t> samples, Decode decode) {
  BenchLink link;
  auto fast = std::make_unique<DepthState>();
  fast->chip = &link;
  pru_init(*fast);
  setup(*fast);
  double t = 0.0;
  for (auto _ : state) {
    const double f = decode_once(*fast, samples, decode);
    t += f;
    state.SetIterationTime(f);
  }
  state.counters["frames_per_s"] = t > 0.0 ? static_cast<double>(state.iterations()) / t : 0.0;
  state.SetItemsProcessed(state.iterations() * kPixels);
}

int both(DepthState &s, uint16_t **out) { return distance_sorted(s, Kind::both, out); }
int amplitude(DepthState &s, uint16_t **out) { return amplitude_sorted(s, out); }

// The driver's default: DRNU from distance images, temperature terms, offset.
void drnu2(DepthState &s) {
  const double step_mm = 298.2;
  set_calibration(s, {12000, 3000, 300, step_mm, 280}, true);
  // Calibration curves of a sensor with a small per-pixel offset.
  const double lsb = step_mm * 30000.0 / 12491.0;
  std::vector<uint16_t> images(static_cast<size_t>(30) * kPixels);
  for (int l = 0; l < 30; ++l)
    for (int j = 0; j < kPixels; ++j)
      images[static_cast<size_t>(l) * kPixels + j] = static_cast<uint16_t>(3000 + l * lsb + (j % 50));
  set_distance_images(s, 0, images, 30);
  set_drnu_mode(s, 2, false);
  set_temperature_enabled(s, 1, false);
}
void plain(DepthState &) {}

void BM_DepthPipelineDrnu2(benchmark::State &state) { compare(state, drnu2, frame(3000), both); }
BENCHMARK(BM_DepthPipelineDrnu2)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DepthPipelineDrnu2Alone(benchmark::State &state) { alone(state, drnu2, frame(3000), both); }
BENCHMARK(BM_DepthPipelineDrnu2Alone)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DepthPipelinePlain(benchmark::State &state) { compare(state, plain, frame(0), both); }
BENCHMARK(BM_DepthPipelinePlain)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DepthAmplitude(benchmark::State &state) { compare(state, plain, frame(0), amplitude); }
BENCHMARK(BM_DepthAmplitude)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
