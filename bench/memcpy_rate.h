// The memory floor the benchmarks compare with: bytes copied per second by
// a 64 MiB memcpy (larger than the caches), the median of three.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace vx::bench {

inline double memcpy_rate() {
  constexpr std::size_t kBig = 64u << 20;
  std::vector<uint8_t> from(kBig, 1), to(kBig, 2);
  double rates[3];
  for (double &r : rates) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), kBig);
    // The copy must stay even though nothing reads it: Clang drops it else.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    r = kBig / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  std::sort(std::begin(rates), std::end(rates));
  return rates[1];
}

}  // namespace vx::bench
