// What the health record costs the capture: the event thread's report of
// one stream transfer, the application thread's report of one frame taken,
// and reading the record with its last-second windows full (at 1000 frames
// per second).
#include <benchmark/benchmark.h>

#include <chrono>

#include "device/health.h"

namespace {

using Clock = vx::device::HealthMonitor::Clock;
constexpr auto kFramePeriod = std::chrono::microseconds(1000);

void BM_HealthTransfer(benchmark::State &state) {
  vx::device::HealthMonitor h;
  auto now = Clock::now();
  uint32_t assembled = 0;
  for (auto _ : state) {
    now += kFramePeriod;
    h.on_transfer(now, 0, 131072, ++assembled);
  }
}
BENCHMARK(BM_HealthTransfer);

void BM_HealthDelivered(benchmark::State &state) {
  vx::device::HealthMonitor h;
  auto now = Clock::now();
  for (auto _ : state) {
    now += kFramePeriod;
    h.on_delivered(now, now - std::chrono::microseconds(300));
  }
}
BENCHMARK(BM_HealthDelivered);

void BM_HealthRead(benchmark::State &state) {
  vx::device::HealthMonitor h;
  auto now = Clock::now();
  for (uint32_t i = 1; i <= 1000; ++i) {
    now += kFramePeriod;
    h.on_transfer(now, 0, 131072, i);
    h.on_delivered(now, now - std::chrono::microseconds(i % 700));
  }
  const vx_stream_state_t parser{};
  const vx::capture::BrokenCounts broken{};
  vexil_cap_health_t out{};
  for (auto _ : state) {
    h.fill(out, now, parser, broken);
    benchmark::DoNotOptimize(out);
  }
  if (out.frame_rate < 999) state.SkipWithError("the window lost frames");
}
BENCHMARK(BM_HealthRead);

}  // namespace
