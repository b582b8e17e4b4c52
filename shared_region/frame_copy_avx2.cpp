// The AVX2 streaming copy. This file alone is compiled for AVX2; its function
// runs only where frame_copy_have_avx2() said so.
#include "shared_region/frame_copy.h"

#include <immintrin.h>

#include "shared_region/frame_copy_blocks.h"

void frame_copy_stream_avx2(void* dst, const void* src, size_t n) {
    // 32-byte aligned destination, unaligned loads, streaming stores. The
    // compiler emits vzeroupper on the way out of the function.
    frame_copy_blocks<32>(dst, src, n, [](uint8_t* d, const uint8_t* s) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
        __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), b);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 64), c);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 96), e);
    });
}
