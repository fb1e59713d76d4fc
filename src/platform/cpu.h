// The widest vector build the processor runs, for the loops that are built
// several times and chosen at run time.
#pragma once

namespace vx::platform {

// avx512 stands for AVX-512 F, BW, DQ and VL together.
enum class VectorLevel { baseline, avx2, avx512 };

// Read once, on first use.
VectorLevel vector_level();

}  // namespace vx::platform

// The target of the AVX-512 builds, in 512-bit vectors (clang takes no
// vector-width preference in the attribute; its intrinsics are 512 bits
// wide anyway).
#if defined(__clang__)
#define VX_TARGET_AVX512 "avx512f,avx512bw,avx512dq,avx512vl"
#else
#define VX_TARGET_AVX512 "avx512f,avx512bw,avx512dq,avx512vl,prefer-vector-width=512"
#endif
