// How long the virtual camera's sensor takes to make one frame: it must stay
// well under a frame time at 30 fps (33 ms) for a 320 x 240 four-DCS frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "vcam/tof_model.h"

namespace {

using vexil::vcam::CameraOptions;
using vexil::vcam::FrameConditions;
using vexil::vcam::SceneSetting;
using vexil::vcam::Sensor;
using vexil::vcam::TofModel;

// Scene; binning (0 none, 1 both directions); whether the light changes
// every frame (a moving scene or a drifting temperature: no cached light).
void BM_VcamSensorFrame(benchmark::State& state) {
  CameraOptions o;
  const char* scenes[] = {"wall:1.5", "box:2:0.5", "sphere:1:0.3:2"};
  o.sensor.scene = SceneSetting::parse(scenes[state.range(0)]);
  const TofModel model(o);
  Sensor sensor(o);
  if (state.range(1) != 0) sensor.write(0x94, 0x35);
  FrameConditions c;
  c.readout = sensor.readout();
  c.chip_celsius = 41.2;
  c.illumination_celsius = 38.5;
  std::vector<uint8_t> frame(TofModel::frame_bytes(c.readout, false));
  for (auto _ : state) {
    model.render(c, frame);
    ++c.ordinal;
    if (state.range(2) != 0) c.chip_celsius += 0.001;
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["pixels"] = static_cast<double>(c.readout.width()) * c.readout.height();
}
BENCHMARK(BM_VcamSensorFrame)
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({2, 0, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
