// The quarter turn's inner run in 8 x 8 blocks. This file alone is compiled
// for AVX2; its function runs only where frame_copy_have_avx2() said so.
#include "capture/surface_turn_avx2.h"

#include <immintrin.h>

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

}  // namespace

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
