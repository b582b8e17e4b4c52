// Frame copy candidates for the benchmark: the product's own copies
// (frame_copy_stream, frame_copy_plain) and alternatives measured beside them
// on the same bytes, so that the fastest plain and the fastest streaming copy
// of this machine serve as the reference for every copy the producer makes.
//
// Every candidate has the frame_copy_* signature and copies exactly n bytes
// from src to dst (no overlap). Streaming candidates leave weakly ordered
// stores behind: the caller issues store_fence() before it relies on them.
// Candidates that need AVX2 are listed only when the processor and the
// operating system support it (bench_avx2_usable).
//
// Threads: any; the table is built once by bench_copies and not changed.
#pragma once

#include <cstddef>

typedef void (*bench_copy_fn)(void* dst, const void* src, size_t n);

struct bench_copy {
    const char* name;   // short name printed in the table
    int streaming;      // 1: non-temporal stores
    bench_copy_fn fn;
};

// 1 when AVX2 instructions may run: CPUID says AVX2 and the operating system
// saves the YMM state (OSXSAVE and XCR0 bits 1 and 2).
int bench_avx2_usable(void);

// The candidates usable on this machine, product copies first. *count gets
// their number.
const bench_copy* bench_copies(int* count);
