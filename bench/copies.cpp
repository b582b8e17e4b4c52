#include "bench/copies.h"

#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>

#include "shared_region/frame_copy.h"

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define BENCH_AVX2_FN
#else
// Only these functions are compiled for AVX2; they run only after
// bench_avx2_usable said yes.
#define BENCH_AVX2_FN __attribute__((target("avx2")))
#endif

// ---- processor support ------------------------------------------------------------

int bench_avx2_usable(void) { return frame_copy_have_avx2(); }

// ---- plain candidates ---------------------------------------------------------------

static void copy_rep_movsb(void* dst, const void* src, size_t n) {
#if defined(_MSC_VER) && !defined(__clang__)
    __movsb(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n);
#else
    __asm__ __volatile__("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
#endif
}

BENCH_AVX2_FN static void copy_avx2_plain(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    size_t blocks = n / 128;
    for (size_t i = 0; i < blocks; i++) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
        __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 96), e);
        s += 128;
        d += 128;
    }
    memcpy(d, s, n - blocks * 128);
}

// ---- streaming candidates -----------------------------------------------------------

// Ordinary copy up to the next `align`-byte boundary of the destination; returns
// the bytes that remain.
static size_t copy_head(uint8_t** d, const uint8_t** s, size_t n, size_t align) {
    size_t head = (align - ((uintptr_t)*d & (align - 1))) & (align - 1);
    if (head > n) head = n;
    memcpy(*d, *s, head);
    *d += head;
    *s += head;
    return n - head;
}

// SSE2, 128 bytes per step, without reads ahead when pf is 0, with the source
// prefetched 1 KiB ahead for non-temporal use when pf is 1 (the product's SSE2
// form before its reads ahead).
template <int PF>
static void copy_sse2_stream(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (n < 256) {
        memcpy(d, s, n);
        return;
    }
    n = copy_head(&d, &s, n, 16);
    size_t blocks = n / 128;
    for (size_t i = 0; i < blocks; i++) {
        if (PF) {
            _mm_prefetch(reinterpret_cast<const char*>(s + 1024), _MM_HINT_NTA);
            _mm_prefetch(reinterpret_cast<const char*>(s + 1088), _MM_HINT_NTA);
        }
        for (int k = 0; k < 128; k += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)));
        s += 128;
        d += 128;
    }
    memcpy(d, s, n - blocks * 128);
}

// AVX2, 128 bytes per step, without reads ahead when pf is 0 (the product's
// AVX2 form before its reads ahead), with the source prefetched 1 KiB ahead
// for non-temporal use when pf is 1.
template <int PF>
BENCH_AVX2_FN static void copy_avx2_stream(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (n < 256) {
        memcpy(d, s, n);
        return;
    }
    n = copy_head(&d, &s, n, 32);
    size_t blocks = n / 128;
    for (size_t i = 0; i < blocks; i++) {
        if (PF) {
            _mm_prefetch(reinterpret_cast<const char*>(s + 1024), _MM_HINT_NTA);
            _mm_prefetch(reinterpret_cast<const char*>(s + 1088), _MM_HINT_NTA);
        }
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
    memcpy(d, s, n - blocks * 128);
}

// AVX2, 256 bytes per step, the source prefetched 2 KiB ahead into the caches.
BENCH_AVX2_FN static void copy_avx2_stream_x256_pf(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (n < 512) {
        memcpy(d, s, n);
        return;
    }
    n = copy_head(&d, &s, n, 32);
    size_t blocks = n / 256;
    for (size_t i = 0; i < blocks; i++) {
        _mm_prefetch(reinterpret_cast<const char*>(s + 2048), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s + 2112), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s + 2176), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s + 2240), _MM_HINT_T0);
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
        __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64));
        __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96));
        __m256i v4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 128));
        __m256i v5 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 160));
        __m256i v6 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 192));
        __m256i v7 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 224));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d), v0);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), v1);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 64), v2);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 96), v3);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 128), v4);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 160), v5);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 192), v6);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 224), v7);
        s += 256;
        d += 256;
    }
    memcpy(d, s, n - blocks * 256);
}

// AVX2 in 4 KiB blocks: one load per cache line brings the whole block into the
// cache first (the loads run in parallel, back to back), then the block is
// streamed out of the cache.
BENCH_AVX2_FN static void copy_avx2_stream_block(void* dst, const void* src, size_t n) {
    const size_t BLOCK = 4096;
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (n < 2 * BLOCK) {
        frame_copy_stream_avx2(d, s, n);
        return;
    }
    n = copy_head(&d, &s, n, 32);
    while (n >= BLOCK) {
        volatile uint8_t sink = 0;
        uint8_t acc = 0;
        for (size_t off = 0; off < BLOCK; off += 64) acc ^= *reinterpret_cast<const volatile uint8_t*>(s + off);
        sink = acc;
        (void)sink;
        for (size_t off = 0; off < BLOCK; off += 128) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + off));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + off + 32));
            __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + off + 64));
            __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + off + 96));
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d + off), a);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d + off + 32), b);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d + off + 64), c);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d + off + 96), e);
        }
        s += BLOCK;
        d += BLOCK;
        n -= BLOCK;
    }
    frame_copy_stream_avx2(d, s, n);
}

// ---- the table -------------------------------------------------------------------------

static const bench_copy COPIES_BASE[] = {
    {"memcpy", 0, frame_copy_plain},
    {"rep movsb", 0, copy_rep_movsb},
    {"frame_copy_stream", 1, frame_copy_stream},
    {"stream sse2 x128 ahead", 1, frame_copy_stream_sse2},
    {"stream sse2 x128 pf", 1, copy_sse2_stream<1>},
    {"stream sse2 x128", 1, copy_sse2_stream<0>},
};
static const bench_copy COPIES_AVX2[] = {
    {"avx2 loop", 0, copy_avx2_plain},
    {"stream avx2 x128 ahead", 1, frame_copy_stream_avx2},
    {"stream avx2 x128", 1, copy_avx2_stream<0>},
    {"stream avx2 x128 pf", 1, copy_avx2_stream<1>},
    {"stream avx2 x256 pf", 1, copy_avx2_stream_x256_pf},
    {"stream avx2 block", 1, copy_avx2_stream_block},
};

const bench_copy* bench_copies(int* count) {
    static bench_copy table[sizeof COPIES_BASE / sizeof COPIES_BASE[0] + sizeof COPIES_AVX2 / sizeof COPIES_AVX2[0]];
    static int n = -1;
    if (n < 0) {
        n = 0;
        for (const bench_copy& c : COPIES_BASE) table[n++] = c;
        if (bench_avx2_usable())
            for (const bench_copy& c : COPIES_AVX2) table[n++] = c;
    }
    *count = n;
    return table;
}
