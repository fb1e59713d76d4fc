// Opening a virtual E1 camera and binding the chip layer to it (identity,
// start-up configuration, camera defaults), through the in-process virtual
// transport. Counters per open and bind: "control_transfers", every
// control transfer the camera received (standard requests, commands and
// their status requests), and "commands", the commands among them.
#include <benchmark/benchmark.h>

#include "chip/epc_adapter.h"
#include "transport/vcam_bus.h"
#include "vcam/camera.h"
#include "vexil.h"

namespace {

vexil::vcam::Camera &camera() {
  return static_cast<vexil::vcam::Camera &>(*vx::vcam_ll::attached_cameras().at(0)->device);
}

std::size_t class_commands() {
  std::size_t n = 0;
  for (const auto &r : camera().requests())
    if (r.setup.type() == 1 && r.setup.request != 0xB0) ++n;
  return n;
}

void BM_ChipOpenAndBind(benchmark::State &state) {
  vexil_init("bench_chip.log");
  vexil_log_cfg(VEXIL_LOG_OFF, VEXIL_LOG_OFF, VEXIL_LOG_OFF);
  vexil_chip_set_output([](void *, const char *) {}, nullptr);
  vexil_vcam_detach_all();
  if (vexil_vcam_attach("chip=E1") != 1) return state.SkipWithError("no virtual camera");
  std::size_t commands = 0, transfers = 0;
  for (auto _ : state) {
    camera().clear_requests();
    vexil_dev_t dev{};
    if (vexil_dev_open(&dev) == nullptr) return state.SkipWithError("open failed");
    if (epc_adapter_init(&dev) == 0) return state.SkipWithError("epc_adapter_init failed");
    state.PauseTiming();
    commands = class_commands();
    transfers = camera().requests().size();
    state.ResumeTiming();
    epc_adapter_uninit();
    vexil_dev_close(&dev);
  }
  state.counters["control_transfers"] = static_cast<double>(transfers);
  state.counters["commands"] = static_cast<double>(commands);
  vexil_vcam_detach_all();
  vexil_chip_set_output(nullptr, nullptr);
  vexil_uninit();
}
BENCHMARK(BM_ChipOpenAndBind)->Unit(benchmark::kMillisecond);

}  // namespace
