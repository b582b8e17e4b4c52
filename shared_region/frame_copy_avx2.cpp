// The AVX2 streaming copy. This file alone is compiled for AVX2; its function
// runs only where frame_copy_have_avx2() said so.
#include "shared_region/frame_copy.h"

#include <immintrin.h>
#include <cstdint>
#include <cstring>

void frame_copy_stream_avx2(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (n < 256) {
        memcpy(d, s, n);
        return;
    }
    // Head: ordinary copy up to the next 32-byte boundary of the destination.
    size_t head = (32 - ((uintptr_t)d & 31)) & 31;
    if (head) {
        memcpy(d, s, head);
        d += head;
        s += head;
        n -= head;
    }
    // Body: 128 bytes (two cache lines) per step, streaming stores.
    size_t blocks = n / 128;
    for (size_t i = 0; i < blocks; i++) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
        __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), b);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 64), c);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 96), e);
        s += 128;
        d += 128;
    }
    n -= blocks * 128;
    // Tail: ordinary stores. No upper-state clean-up is needed: the compiler
    // emits vzeroupper on the way out of an AVX function.
    if (n) memcpy(d, s, n);
}
