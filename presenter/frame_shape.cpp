#include "presenter/frame_shape.h"

#include <emmintrin.h>

int frame_shape_of(uint32_t src_w, uint32_t src_h, frame_shape* out) {
    out->src_w = src_w;
    out->src_h = src_h;
    // The kept size only shrinks as n grows, so the first n that fits is the
    // smallest.
    for (uint32_t n = 1; n <= FRAME_SHAPE_MAX_SCALE; n++) {
        uint64_t w = ((uint64_t)src_w + n - 1) / n;
        uint64_t h = ((uint64_t)src_h + n - 1) / n;
        if (w * h <= FRAME_SHAPE_MAX_PIXELS) {
            out->scale = n;
            out->w = (uint32_t)w;
            out->h = (uint32_t)h;
            return 0;
        }
    }
    out->scale = 0;
    out->w = 0;
    out->h = 0;
    return 1;
}

pixel_rect frame_shape_rect(const frame_shape* s, pixel_rect r) {
    pixel_rect none = {0, 0, 0, 0};
    if (s->scale == 0 || r.w <= 0 || r.h <= 0) return none;
    int64_t x0 = r.x < 0 ? 0 : r.x, y0 = r.y < 0 ? 0 : r.y;
    int64_t x1 = (int64_t)r.x + r.w, y1 = (int64_t)r.y + r.h;
    if (x1 > (int64_t)s->src_w) x1 = s->src_w;
    if (y1 > (int64_t)s->src_h) y1 = s->src_h;
    if (x0 >= x1 || y0 >= y1) return none;
    int64_t n = s->scale;
    pixel_rect k = {(int32_t)(x0 / n), (int32_t)(y0 / n), 0, 0};
    k.w = (int32_t)((x1 + n - 1) / n - k.x);
    k.h = (int32_t)((y1 + n - 1) / n - k.y);
    return k;
}

// Kept pixels [x0, x1) of one kept row, box by box: `top` is the box row's
// first source row, `rows` how many source rows it has.
static void box_row_plain(const uint8_t* top, size_t stride, uint32_t rows, const frame_shape* s, uint32_t x0,
                          uint32_t x1, uint8_t* out) {
    const uint32_t n = s->scale;
    for (uint32_t x = x0; x < x1; x++, out += 4) {
        uint32_t first = x * n;
        uint32_t cols = s->src_w - first < n ? s->src_w - first : n;
        uint32_t sum[4] = {0, 0, 0, 0};
        const uint8_t* row = top + (size_t)first * 4;
        for (uint32_t r = 0; r < rows; r++, row += stride)
            for (uint32_t c = 0; c < cols; c++)
                for (int k = 0; k < 4; k++) sum[k] += row[c * 4 + k];
        uint32_t count = cols * rows;
        for (int k = 0; k < 4; k++) out[k] = (uint8_t)((sum[k] + count / 2) / count);
    }
}

// Whole 2 x 2 boxes, four kept pixels (eight source pixels of two rows) a
// step: the two rows added in 16-bit lanes, then each pixel to its
// neighbour, then (sum + 2) / 4. Returns how many kept pixels it wrote.
static uint32_t box_row_half_sse2(const uint8_t* r0, const uint8_t* r1, uint32_t kept, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    uint32_t x = 0;
    for (; x + 4 <= kept; x += 4, r0 += 32, r1 += 32, out += 16) {
        __m128i half[2];
        for (int k = 0; k < 2; k++) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 16 * k));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 16 * k));
            __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));  // pixels 0, 1
            __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));  // pixels 2, 3
            __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
            half[k] = _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(half[0], half[1]));
    }
    return x;
}

void frame_box_average(const uint8_t* src, size_t stride, const frame_shape* s, uint8_t* dst) {
    const uint32_t n = s->scale;
    if (n == 0) return;
    for (uint32_t y = 0; y < s->h; y++) {
        const uint8_t* top = src + (size_t)y * n * stride;
        uint32_t rows = s->src_h - y * n < n ? s->src_h - y * n : n;
        uint8_t* out = dst + (size_t)y * s->w * 4;
        uint32_t done = 0;
        // The common case of a scaled display: halves, whole boxes.
        if (n == 2 && rows == 2) done = box_row_half_sse2(top, top + stride, s->src_w / 2, out);
        box_row_plain(top, stride, rows, s, done, s->w, out + (size_t)done * 4);
    }
}
