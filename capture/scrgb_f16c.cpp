// The F16C/AVX2 form of the advanced-colour conversion. This file alone is
// compiled for AVX2 and F16C (not for FMA: every product and sum is rounded
// on its own, as in the plain form); its function runs only where
// scrgb_have_f16c() said so.
#include "capture/scrgb.h"

#include <immintrin.h>

namespace {

const int BUCKET_BASE = 113 << 8;
const int BUCKET_LAST = (int)SCRGB_TABLE_ENTRIES - 1;

struct consts {
    __m256 scale;   // red, green, blue scaled; alpha not
    __m256 zero, one, a255, half;
    __m256i base, last, izero, low_mask, word_mask, colour_lanes;
};

// Two pixels (red, green, blue, alpha each, as floats) to their four bytes,
// one per 32-bit lane, in the same arithmetic as the plain form.
inline __m256i pixel_pair(const scrgb_table* t, const consts& k, __m256 v) {
    __m256 x = _mm256_mul_ps(v, k.scale);
    // MAXPS returns its second operand when the first is NaN: NaN becomes 0.
    x = _mm256_max_ps(x, k.zero);
    x = _mm256_min_ps(x, k.one);
    __m256i bits = _mm256_castps_si256(x);
    __m256i idx = _mm256_sub_epi32(_mm256_srli_epi32(bits, 15), k.base);
    idx = _mm256_min_epi32(_mm256_max_epi32(idx, k.izero), k.last);
    // Lanes 3 and 7 are alpha: not looked up (their entry stays 0).
    __m256i e = _mm256_mask_i32gather_epi32(k.izero, reinterpret_cast<const int*>(t->entry), idx, k.colour_lanes, 4);
    __m256i above = _mm256_cmpgt_epi32(_mm256_and_si256(bits, k.low_mask), _mm256_and_si256(e, k.word_mask));
    __m256i colour = _mm256_sub_epi32(_mm256_srli_epi32(e, 16), above);  // -1 where above: one more
    __m256i alpha = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(x, k.a255), k.half));
    return _mm256_blend_epi32(colour, alpha, 0x88);  // lanes 3 and 7 are alpha
}

consts consts_for(float scale) {
    consts k;
    k.scale = _mm256_setr_ps(scale, scale, scale, 1.0f, scale, scale, scale, 1.0f);
    k.zero = _mm256_setzero_ps();
    k.one = _mm256_set1_ps(1.0f);
    k.a255 = _mm256_set1_ps(255.0f);
    k.half = _mm256_set1_ps(0.5f);
    k.base = _mm256_set1_epi32(BUCKET_BASE);
    k.last = _mm256_set1_epi32(BUCKET_LAST);
    k.izero = _mm256_setzero_si256();
    k.low_mask = _mm256_set1_epi32(0x7fff);
    k.word_mask = _mm256_set1_epi32(0xffff);
    k.colour_lanes = _mm256_setr_epi32(-1, -1, -1, 0, -1, -1, -1, 0);
    return k;
}

// Four pixel pairs' bytes (pixels 0-1, 2-3, 4-5, 6-7) into eight pixels of
// blue, green, red, alpha at d.
inline void store_eight(uint8_t* d, __m256i c0, __m256i c1, __m256i c2, __m256i c3) {
    // Red, green, blue, alpha to blue, green, red, alpha in every pixel.
    const __m256i swap_rb = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4,
                                             7, 10, 9, 8, 11, 14, 13, 12, 15);
    // After the two packs the lanes hold pixels 0 2 4 6 | 1 3 5 7.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(c0, c1), _mm256_packus_epi32(c2, c3));
    bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, swap_rb), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), bytes);
}

// Two kept pixels of whole 2 x 2 boxes: four source pixels of rows r0 and r1,
// averaged as the plain form does (down each column, then the two columns,
// then / 4), as floats.
inline __m256 box_pair(const uint8_t* r0, const uint8_t* r1) {
    const __m128i* a = reinterpret_cast<const __m128i*>(r0);
    const __m128i* b = reinterpret_cast<const __m128i*>(r1);
    __m256 c01 = _mm256_add_ps(_mm256_cvtph_ps(_mm_loadu_si128(a)), _mm256_cvtph_ps(_mm_loadu_si128(b)));
    __m256 c23 = _mm256_add_ps(_mm256_cvtph_ps(_mm_loadu_si128(a + 1)), _mm256_cvtph_ps(_mm_loadu_si128(b + 1)));
    __m128 k0 = _mm_add_ps(_mm256_castps256_ps128(c01), _mm256_extractf128_ps(c01, 1));
    __m128 k1 = _mm_add_ps(_mm256_castps256_ps128(c23), _mm256_extractf128_ps(c23, 1));
    // x / 4 and x * 0.25 are the same correctly rounded value.
    return _mm256_mul_ps(_mm256_set_m128(k1, k0), _mm256_set1_ps(0.25f));
}

}  // namespace

void scrgb_convert_f16c(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint8_t* dst,
                        size_t dst_stride, uint32_t w, uint32_t h) {
    const consts k = consts_for(scale);
    uint32_t groups = w / 8;

    for (uint32_t y = 0; y < h; y++) {
        const uint8_t* s = src + y * src_pitch;
        uint8_t* d = dst + y * dst_stride;
        for (uint32_t g = 0; g < groups; g++, s += 64, d += 32) {
            const __m128i* p = reinterpret_cast<const __m128i*>(s);
            __m256i c0 = pixel_pair(t, k, _mm256_cvtph_ps(_mm_loadu_si128(p)));
            __m256i c1 = pixel_pair(t, k, _mm256_cvtph_ps(_mm_loadu_si128(p + 1)));
            __m256i c2 = pixel_pair(t, k, _mm256_cvtph_ps(_mm_loadu_si128(p + 2)));
            __m256i c3 = pixel_pair(t, k, _mm256_cvtph_ps(_mm_loadu_si128(p + 3)));
            store_eight(d, c0, c1, c2, c3);
        }
        scrgb_convert_row_plain(t, scale, s, d, w - groups * 8);
    }
}

void scrgb_convert_box_f16c(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint32_t w,
                            uint32_t h, uint32_t n, uint8_t* dst, size_t dst_stride) {
    if (n != 2) {
        scrgb_convert_box_plain(t, scale, src, src_pitch, w, h, n, dst, dst_stride);
        return;
    }
    const consts k = consts_for(scale);
    uint32_t kw = (w + 1) / 2, kh = (h + 1) / 2;
    uint32_t groups = w / 16;  // eight kept pixels of whole boxes a step
    for (uint32_t y = 0; y < kh; y++) {
        const uint8_t* r0 = src + (size_t)y * 2 * src_pitch;
        uint8_t* d = dst + (size_t)y * dst_stride;
        uint32_t done = 0;
        if (2 * y + 1 < h) {
            const uint8_t* r1 = r0 + src_pitch;
            for (uint32_t g = 0; g < groups; g++) {
                const size_t at = (size_t)g * 128;  // 16 source pixels
                __m256i c0 = pixel_pair(t, k, box_pair(r0 + at, r1 + at));
                __m256i c1 = pixel_pair(t, k, box_pair(r0 + at + 32, r1 + at + 32));
                __m256i c2 = pixel_pair(t, k, box_pair(r0 + at + 64, r1 + at + 64));
                __m256i c3 = pixel_pair(t, k, box_pair(r0 + at + 96, r1 + at + 96));
                store_eight(d + (size_t)g * 32, c0, c1, c2, c3);
            }
            done = groups * 8;
        }
        uint32_t bh = 2 * y + 1 < h ? 2 : 1;
        for (uint32_t x = done; x < kw; x++) {
            uint32_t bw = 2 * x + 1 < w ? 2 : 1;
            scrgb_convert_box_pixel_plain(t, scale, r0 + (size_t)x * 16, src_pitch, bw, bh, d + (size_t)x * 4);
        }
    }
}
