#pragma once

// Marks a loop-heavy function to be compiled once more for AVX2, the copy being chosen when the
// program starts (GCC's target_clones, where the build found it to work). The default copy runs
// on any x86-64, and on other processors the mark is empty.
#if defined(QUELBEX_HAVE_TARGET_CLONES)
#define QUELBEX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUELBEX_VECTOR_CLONES
#endif

// Where a test must run each copy, the AVX2 one is made by hand instead, where the build can
// (QUELBEX_AVX2_COPIES): a function marked QUELBEX_AVX2, called only where RunsAvx2().
#if defined(QUELBEX_HAVE_TARGET_CLONES)
#define QUELBEX_AVX2_COPIES 1
#define QUELBEX_AVX2 __attribute__((target("avx2")))
inline bool RunsAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
#define QUELBEX_AVX2_COPIES 0
#endif
