#pragma once
// The vector instructions the PNG encoder's row code may use: SSE2 wherever the build targets it, AVX2
// beside it on x86-64, chosen at run time.

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELKOR_PNG_SSE2 1
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// Built for AVX2 alongside the SSE2 baseline and chosen at run time, on Windows too (where the build
// assembles every aligned vector move as an unaligned one: GCC keeps the stack there 16-byte aligned only).
#define VELKOR_PNG_AVX2 1
#endif
