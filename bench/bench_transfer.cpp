// CRC of the data blocks: the library's table form and the camera's bitwise
// form, per 1018-byte block.
#include <benchmark/benchmark.h>

#include <vector>

#include "transfer/al_protocol.h"
#include "vcam/flash.h"

namespace {

// Times two CRC routines over identical generated blocks, each built before the timed loop, so
// their byte rates compare directly.
std::vector<uint8_t> block() {
  std::vector<uint8_t> b(VEXIL_DATA_BLOCK_SIZE);
  // The cast keeps the low byte, so index 20 gives 265, stored as 9; the pattern repeats every 256
  // bytes.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

void BM_BlockCrcLibrary(benchmark::State& state) {
  const std::vector<uint8_t> b = block();
  for (auto _ : state) benchmark::DoNotOptimize(vx::transfer::crc16_xmodem(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_BlockCrcLibrary);

void BM_BlockCrcCamera(benchmark::State& state) {
  const std::vector<uint8_t> b = block();
  // Nothing else uses the CRC, so without DoNotOptimize the compiler could drop the work being
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(vexil::vcam::flash_crc16(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_BlockCrcCamera);

}  // namespace
