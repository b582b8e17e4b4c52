// The store fence that the ring and region protocols depend on: the one
// compiler-specific spot of shared_region/ (the processor feature tests are
// support/cpu.h's).
//
// store_fence(): SFENCE. Every store issued before it (ordinary and
// non-temporal) is globally visible before any store issued after it. It is
// also a compiler barrier: no memory access is moved across it.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#include <emmintrin.h>
static inline void store_fence(void) {
    _ReadWriteBarrier();
    _mm_sfence();
    _ReadWriteBarrier();
}
#elif defined(__GNUC__) || defined(__clang__)
static inline void store_fence(void) { __asm__ __volatile__("sfence" ::: "memory"); }
#else
#error "store_fence: unsupported compiler"
#endif
