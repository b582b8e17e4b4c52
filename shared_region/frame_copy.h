// Bulk copies of frames (8 to 33 MB), used by the presenter's hand-off and by
// ring publication. Any thread.
//
// frame_copy_stream writes the destination with non-temporal (streaming)
// stores: a frame is far larger than the caches, so bypassing them saves the
// read-for-ownership of every destination line. Non-temporal stores are weakly
// ordered: they may become visible after later ordinary stores. A caller that
// publishes the copied bytes must issue store_fence() (shared_region/fence.h)
// after the copy and before the store that publishes them.
//
// frame_copy_stream is the AVX2 form where the processor and the operating
// system support AVX2 (chosen once, before main), the SSE2 form otherwise;
// both are exposed for the benchmark. frame_copy_plain is the C library's
// memcpy, kept as the reference.
#pragma once

#include <cstddef>

void frame_copy_stream(void* dst, const void* src, size_t n);
void frame_copy_stream_sse2(void* dst, const void* src, size_t n);
// Only where frame_copy_have_avx2() says 1.
void frame_copy_stream_avx2(void* dst, const void* src, size_t n);
int frame_copy_have_avx2(void);
void frame_copy_plain(void* dst, const void* src, size_t n);
