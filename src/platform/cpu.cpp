/*
 * Asks the processor once which vector instructions it has and keeps the widest usable level for
 * later calls; targets other than x86-64 get the baseline.
 */
#include "platform/cpu.h"

namespace vx::platform {

VectorLevel vector_level() {
#if defined(__x86_64__)
  static const VectorLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
      return VectorLevel::avx512;
    return __builtin_cpu_supports("avx2") ? VectorLevel::avx2 : VectorLevel::baseline;
  }();
  return level;
#else
  return VectorLevel::baseline;
#endif
}

}  // namespace vx::platform
