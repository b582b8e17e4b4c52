#include "shared_region/frame_copy.h"

#include <emmintrin.h>
#include <xmmintrin.h>
#include <cstdint>
#include <cstring>

#include "shared_region/fence.h"

void frame_copy_plain(void* dst, const void* src, size_t n) { memcpy(dst, src, n); }

void frame_copy_stream_sse2(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (n < 256) {
        memcpy(d, s, n);
        return;
    }
    // Head: ordinary copy up to the next 16-byte boundary of the destination.
    size_t head = (16 - ((uintptr_t)d & 15)) & 15;
    if (head) {
        memcpy(d, s, head);
        d += head;
        s += head;
        n -= head;
    }
    // Body: 128 bytes (two cache lines) per step, streaming stores. The source
    // is prefetched 1 KiB ahead with the non-temporal hint, so its lines arrive
    // before the loads need them without displacing the caches; a prefetch
    // past the end of the source never faults.
    size_t blocks = n / 128;
    for (size_t i = 0; i < blocks; i++) {
        _mm_prefetch(reinterpret_cast<const char*>(s + 1024), _MM_HINT_NTA);
        _mm_prefetch(reinterpret_cast<const char*>(s + 1088), _MM_HINT_NTA);
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
        __m128i v4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 64));
        __m128i v5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 80));
        __m128i v6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 96));
        __m128i v7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 112));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), v0);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), v1);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), v2);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), v3);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 64), v4);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 80), v5);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 96), v6);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 112), v7);
        s += 128;
        d += 128;
    }
    n -= blocks * 128;
    // Tail: ordinary stores.
    if (n) memcpy(d, s, n);
}

int frame_copy_have_avx2(void) { return cpu_has_avx2(); }

typedef void (*frame_copy_fn)(void*, const void*, size_t);

// Chosen during static initialisation, before main and before any thread of
// the program exists, so every caller sees the same, final value.
static const frame_copy_fn g_frame_copy_stream = cpu_has_avx2() ? frame_copy_stream_avx2 : frame_copy_stream_sse2;

void frame_copy_stream(void* dst, const void* src, size_t n) { g_frame_copy_stream(dst, src, n); }
