#pragma once

// Marks a loop-heavy function to be compiled once more for AVX2, the copy being chosen when the
// program starts (GCC's target_clones, where the build found it to work). The default copy runs
// on any x86-64, and on other processors the mark is empty.
#if defined(QUELBEX_HAVE_TARGET_CLONES)
#define QUELBEX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUELBEX_VECTOR_CLONES
#endif
