// The processor feature tests of the copies and conversions that have forms
// for newer instruction sets (the one compiler-specific spot of support/).
// Any thread; nothing is kept.
//
// cpu_has_avx2(): 1 when the processor has AVX2 and the operating system saves
// the YMM registers (CPUID leaf 7 bit 5, OSXSAVE and AVX, XCR0 bits 1 and 2).
// cpu_has_f16c(): 1 when the processor has the half-precision conversions
// (CPUID leaf 1 ECX bit 29); their 256-bit forms also need cpu_has_avx2().
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
static inline void cpu_id(unsigned leaf, unsigned sub, unsigned r[4]) {
    int v[4];
    __cpuidex(v, (int)leaf, (int)sub);
    for (int i = 0; i < 4; i++) r[i] = (unsigned)v[i];
}
static inline uint64_t cpu_xcr0(void) { return _xgetbv(0); }
#elif defined(__GNUC__) || defined(__clang__)
static inline void cpu_id(unsigned leaf, unsigned sub, unsigned r[4]) {
    __asm__ __volatile__("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}
static inline uint64_t cpu_xcr0(void) {
    uint32_t lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((uint64_t)hi << 32) | lo;
}
#else
#error "cpu_id: unsupported compiler"
#endif

static inline int cpu_has_avx2(void) {
    unsigned r[4];
    cpu_id(0, 0, r);
    if (r[0] < 7) return 0;
    cpu_id(1, 0, r);
    const unsigned OSXSAVE = 1u << 27, AVX = 1u << 28;
    if ((r[2] & (OSXSAVE | AVX)) != (OSXSAVE | AVX)) return 0;
    if ((cpu_xcr0() & 6) != 6) return 0;
    cpu_id(7, 0, r);
    return (r[1] & (1u << 5)) != 0;
}

static inline int cpu_has_f16c(void) {
    unsigned r[4];
    cpu_id(1, 0, r);
    return (r[2] & (1u << 29)) != 0;
}
