// Cost of a log call that no output takes (the common case on hot paths)
// and of one that reaches the file.
#include <benchmark/benchmark.h>

#include "core/log.h"

static void BM_LogFiltered(benchmark::State &state) {
  vx_log_enable(VEXIL_LOG_CONSOLE, 5, nullptr);
  vx_log_enable(VEXIL_LOG_FILE, 5, "/dev/null");
  for (auto _ : state) VX_TRC("[%s] trans[%d]: txlen=%d, status = %d\n", "bench", 1, 131072, 0);
  vx_log_disable();
}
BENCHMARK(BM_LogFiltered);

static void BM_LogToFile(benchmark::State &state) {
  vx_log_enable(VEXIL_LOG_CONSOLE, 5, nullptr);
  vx_log_enable(VEXIL_LOG_FILE, 0, "/dev/null");
  for (auto _ : state) VX_DBG("[%s] trans[%d]: txlen=%d, status = %d\n", "bench", 1, 131072, 0);
  vx_log_disable();
}
BENCHMARK(BM_LogToFile);
