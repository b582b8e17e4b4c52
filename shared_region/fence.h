// The one compiler-specific spot: the store fence and the compiler barrier that
// the ring and region protocols depend on.
//
// store_fence(): SFENCE. Every store issued before it (ordinary and
// non-temporal) is globally visible before any store issued after it. It is
// also a compiler barrier: no memory access is moved across it.
// compiler_barrier(): no instruction; the compiler keeps memory accesses on
// their side of it (x86-64 itself keeps ordinary stores in program order).
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#include <emmintrin.h>
static inline void store_fence(void) {
    _ReadWriteBarrier();
    _mm_sfence();
    _ReadWriteBarrier();
}
static inline void compiler_barrier(void) { _ReadWriteBarrier(); }
#elif defined(__GNUC__) || defined(__clang__)
static inline void store_fence(void) { __asm__ __volatile__("sfence" ::: "memory"); }
static inline void compiler_barrier(void) { __asm__ __volatile__("" ::: "memory"); }
#else
#error "store_fence: unsupported compiler"
#endif
