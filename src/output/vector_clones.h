// VX_VECTOR_CLONES before a loop function: versions for AVX-512, AVX2 and
// the baseline, the one for the processor chosen when the library loads.
// ThreadSanitizer cannot run the loader's resolver (it runs before the
// sanitizer is set up), so its builds keep the baseline alone; the versions
// give the same results.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_NO_VECTOR_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VX_NO_VECTOR_CLONES 1
#endif

#if defined(VX_NO_VECTOR_CLONES) || !defined(__x86_64__)
#define VX_VECTOR_CLONES
#else
#define VX_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
