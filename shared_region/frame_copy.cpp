#include "shared_region/frame_copy.h"

#include <emmintrin.h>
#include <cstdint>
#include <cstring>

void frame_copy_plain(void* dst, const void* src, size_t n) { memcpy(dst, src, n); }

void frame_copy_stream(void* dst, const void* src, size_t n) {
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
    // Body: 64 bytes (one cache line) per step, streaming stores.
    size_t lines = n / 64;
    if (((uintptr_t)s & 15) == 0) {
        for (size_t i = 0; i < lines; i++) {
            __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(s));
            __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(s + 16));
            __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(s + 32));
            __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(s + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
            s += 64;
            d += 64;
        }
    } else {
        for (size_t i = 0; i < lines; i++) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
            __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
            s += 64;
            d += 64;
        }
    }
    n -= lines * 64;
    // Tail: ordinary stores.
    if (n) memcpy(d, s, n);
}
