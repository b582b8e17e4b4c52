#include "shared_region/frame_copy.h"

#include <emmintrin.h>
#include <xmmintrin.h>
#include <cstring>

#include "support/cpu.h"
#include "shared_region/frame_copy_blocks.h"

void frame_copy_plain(void* dst, const void* src, size_t n) { memcpy(dst, src, n); }

void frame_copy_stream_sse2(void* dst, const void* src, size_t n) {
    // 16-byte aligned destination, unaligned loads, streaming stores.
    frame_copy_blocks<16>(dst, src, n, [](uint8_t* d, const uint8_t* s) {
        for (int k = 0; k < 128; k += 64) {
            __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
            __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 16));
            __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 32));
            __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + k), v0);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + k + 16), v1);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + k + 32), v2);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + k + 48), v3);
        }
    });
}

int frame_copy_have_avx2(void) { return cpu_has_avx2(); }

typedef void (*frame_copy_fn)(void*, const void*, size_t);

// Chosen during static initialisation, before main and before any thread of
// the program exists, so every caller sees the same, final value.
static const frame_copy_fn g_frame_copy_stream = cpu_has_avx2() ? frame_copy_stream_avx2 : frame_copy_stream_sse2;

void frame_copy_stream(void* dst, const void* src, size_t n) { g_frame_copy_stream(dst, src, n); }
