// How long the virtual camera takes to build its calibration package, which
// it does once, when a host first asks for it: the factory measurement of
// 30 images of 320 x 240 pixels (or 20 at 36 MHz), then the archive.
#include <benchmark/benchmark.h>

#include "vcam/factory_calibration.h"

namespace {

using vexil::vcam::CalibrationKind;
using vexil::vcam::CameraOptions;
using vexil::vcam::TofModel;

// 0: the factory package; 1: with a 1 GiB entry of zeros; 2: with 10000 more entries.
void BM_VcamCalibrationPackage(benchmark::State& state) {
  CameraOptions o;
  const CalibrationKind kinds[] = {CalibrationKind::Factory, CalibrationKind::Huge, CalibrationKind::Many};
  o.calibration.kind = kinds[state.range(0)];
  const TofModel model(o);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto p = vexil::vcam::build_calibration_package(o, model);
    bytes = p.bytes.size();
    benchmark::DoNotOptimize(p.bytes.data());
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_VcamCalibrationPackage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
