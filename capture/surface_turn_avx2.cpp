// The quarter turn's inner run in 8 x 8 blocks and the half turn, for AVX2.
// This file alone is compiled for AVX2; its functions run only where
// frame_copy_have_avx2() said so.
#include "capture/surface_turn_avx2.h"

#include <immintrin.h>

#include <cstring>

namespace {

inline __m256i turn_load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

template <bool STREAM> inline void turn_put(uint8_t* p, __m256i v) {
    if (STREAM)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// As the 4 x 4 run of surface_copy.cpp, eight rows at a time: upright column
// x + k of a block is source row k (eight pixels from src + k x step); after
// the transpose, c[j] holds element j of every row, which is upright row j
// for 90 and upright row 7 - j for 270. Eight loads, 24 shuffles, eight
// stores per block; the next tile's source lines are asked for four rows per
// block, as the 4 x 4 run asks for two.
template <bool TURN270, bool STREAM>
void turn_run8(const uint8_t* src, ptrdiff_t step, uint8_t* out, size_t row, uint32_t blocks, const uint8_t* ahead,
               uint32_t ahead_rows) {
    for (uint32_t b = 0; b < blocks; b++, src += 8 * step, out += 32) {
        if (b < ahead_rows / 4) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + step), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 2 * step), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 3 * step), _MM_HINT_T0);
            ahead += 4 * step;
        }
        __m256i r0 = turn_load(src), r1 = turn_load(src + step);
        __m256i r2 = turn_load(src + 2 * step), r3 = turn_load(src + 3 * step);
        __m256i r4 = turn_load(src + 4 * step), r5 = turn_load(src + 5 * step);
        __m256i r6 = turn_load(src + 6 * step), r7 = turn_load(src + 7 * step);
        // Within each 128-bit lane: pairs of rows interleaved, then quads.
        __m256i t0 = _mm256_unpacklo_epi32(r0, r1), t1 = _mm256_unpackhi_epi32(r0, r1);
        __m256i t2 = _mm256_unpacklo_epi32(r2, r3), t3 = _mm256_unpackhi_epi32(r2, r3);
        __m256i t4 = _mm256_unpacklo_epi32(r4, r5), t5 = _mm256_unpackhi_epi32(r4, r5);
        __m256i t6 = _mm256_unpacklo_epi32(r6, r7), t7 = _mm256_unpackhi_epi32(r6, r7);
        __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
        __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
        __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
        __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
        // u[j] holds element j (low lane) and j + 4 (high lane) of rows 0-3,
        // u[j + 4] the same of rows 4-7: the lanes put together give the columns.
        __m256i c[8];
        c[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
        c[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
        c[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
        c[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
        c[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
        c[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
        c[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
        c[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
        for (int j = 0; j < 8; j++) turn_put<STREAM>(out + (size_t)j * row, c[TURN270 ? 7 - j : j]);
    }
}

// One upright row of the half turn: `from` is the end of its source row; 16
// pixels per step, read backwards and reversed. The source 2 KiB ahead of the
// step (behind it in memory) and, once per destination page, the page two
// ahead of both are asked for, as frame_copy_stream reads ahead.
template <bool STREAM> void turn_half_row(const uint8_t* from, uint8_t* out, uint32_t width) {
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16, out += 64) {
        const uint8_t* p = from - (size_t)(x + 16) * 4;
        _mm_prefetch(reinterpret_cast<const char*>(p - 2048), _MM_HINT_T0);
        if (((uintptr_t)out & 4095) < 64) {
            _mm_prefetch(reinterpret_cast<const char*>(out + 8192), _MM_HINT_NTA);
            _mm_prefetch(reinterpret_cast<const char*>(p - 8192), _MM_HINT_T0);
        }
        __m256i hi = turn_load(p + 32), lo = turn_load(p);
        turn_put<STREAM>(out, _mm256_permutevar8x32_epi32(hi, reverse));
        turn_put<STREAM>(out + 32, _mm256_permutevar8x32_epi32(lo, reverse));
    }
    for (; x < width; x++, out += 4) memcpy(out, from - (size_t)(x + 1) * 4, 4);
}

}  // namespace

void surface_turn_half_avx2(const uint8_t* pixels, uint32_t stride, uint32_t src_width, uint32_t src_height,
                            uint8_t* dst, uint32_t width, uint32_t height) {
    size_t row = (size_t)width * 4;
    bool stream = (((uintptr_t)dst | row) & 31) == 0;
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t* from = pixels + (size_t)(src_height - 1 - y) * stride + (size_t)src_width * 4;
        if (stream)
            turn_half_row<true>(from, dst + y * row, width);
        else
            turn_half_row<false>(from, dst + y * row, width);
    }
}

void surface_turn_run8_avx2(int turn270, int stream, const uint8_t* src, ptrdiff_t step, uint8_t* out, size_t row,
                            uint32_t blocks, const uint8_t* ahead, uint32_t ahead_rows) {
    if (turn270) {
        if (stream)
            turn_run8<true, true>(src, step, out, row, blocks, ahead, ahead_rows);
        else
            turn_run8<true, false>(src, step, out, row, blocks, ahead, ahead_rows);
    } else {
        if (stream)
            turn_run8<false, true>(src, step, out, row, blocks, ahead, ahead_rows);
        else
            turn_run8<false, false>(src, step, out, row, blocks, ahead, ahead_rows);
    }
}
