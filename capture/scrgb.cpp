#include "capture/scrgb.h"

#include <cmath>
#include <cstring>

#include "support/cpu.h"

namespace {

// Bucket index of a float in [0, 1]: its bits >> 15 (exponent and top 8
// mantissa bits) less that of 2^-14. Smaller values fall into bucket 0, whose
// byte is 0 and which holds no step (the first step, byte 1, is at about
// 1.5e-4, above 2^-14 x (1 + 1/256)).
const uint32_t BUCKET_BASE = 113u << 8;  // 2^-14: biased exponent 113
const uint32_t BUCKET_LAST = SCRGB_TABLE_ENTRIES - 1;  // 1.0: biased exponent 127, mantissa 0
const uint32_t NO_STEP = 0x7fff;

uint32_t float_bits(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}
float bits_float(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

// The rounded sRGB byte of c in [0, 1], in double precision: what the table
// reproduces.
uint32_t encode_exact(float c) {
    double v = c;
    double e = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
    double byte = floor(e * 255.0 + 0.5);
    if (byte < 0) return 0;
    if (byte > 255) return 255;
    return (uint32_t)byte;
}

// IEEE half to float, exactly (subnormals, infinities and NaN included).
float half_float(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t man = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (man << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112u) << 23) | (man << 13);
    } else if (man == 0) {
        bits = sign;
    } else {
        // Subnormal: man x 2^-24; shift the leading bit up to the implicit one.
        uint32_t e = 113;
        while (!(man & 0x400u)) {
            man <<= 1;
            e--;
        }
        bits = sign | (e << 23) | ((man & 0x3ffu) << 13);
    }
    return bits_float(bits);
}

// [0, 1]; NaN and every negative give 0 (the comparisons are false for NaN).
float clip01(float c) {
    c = c > 0.0f ? c : 0.0f;
    return c < 1.0f ? c : 1.0f;
}

uint8_t alpha_byte(float a) {
    float t = clip01(a) * 255.0f;
    t = t + 0.5f;
    return (uint8_t)(int32_t)t;
}

}  // namespace

int scrgb_table_build(scrgb_table* t) {
    for (uint32_t b = 0; b < SCRGB_TABLE_ENTRIES; b++) {
        uint32_t lo = (BUCKET_BASE + b) << 15;
        uint32_t hi = b == BUCKET_LAST ? lo : lo | 0x7fffu;
        uint32_t byte = encode_exact(bits_float(lo));
        uint32_t top = encode_exact(bits_float(hi));
        uint32_t last = NO_STEP;
        if (top == byte + 1) {
            // The last float of the bucket that still gives `byte`: the
            // transfer function is non-decreasing, so a bisection finds it.
            uint32_t a = lo, z = hi;  // encode(a) == byte, encode(z) == byte + 1
            while (z - a > 1) {
                uint32_t m = a + (z - a) / 2;
                if (encode_exact(bits_float(m)) == byte) a = m;
                else z = m;
            }
            last = a & 0x7fffu;
        } else if (top != byte) {
            return 1;
        }
        t->entry[b] = (byte << 16) | last;
    }
    return 0;
}

float scrgb_scale(uint32_t sdr_white_level) {
    if (sdr_white_level == 0) return 1.0f;
    return (float)((double)SCRGB_WHITE_LEVEL_REFERENCE / (double)sdr_white_level);
}

double scrgb_white_nits(uint32_t sdr_white_level) {
    if (sdr_white_level == 0) sdr_white_level = SCRGB_WHITE_LEVEL_REFERENCE;
    return (double)sdr_white_level / 1000.0 * 80.0;
}

uint8_t scrgb_encode(const scrgb_table* t, float c) {
    uint32_t bits = float_bits(c);
    int32_t idx = (int32_t)(bits >> 15) - (int32_t)BUCKET_BASE;
    if (idx < 0) idx = 0;
    if (idx > (int32_t)BUCKET_LAST) idx = (int32_t)BUCKET_LAST;
    uint32_t e = t->entry[idx];
    return (uint8_t)((e >> 16) + ((bits & 0x7fffu) > (e & 0xffffu) ? 1u : 0u));
}

void scrgb_convert_row_plain(const scrgb_table* t, float scale, const uint8_t* src, uint8_t* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i++, src += 8, dst += 4) {
        uint16_t h[4];
        memcpy(h, src, sizeof h);  // red, green, blue, alpha
        dst[0] = scrgb_encode(t, clip01(half_float(h[2]) * scale));
        dst[1] = scrgb_encode(t, clip01(half_float(h[1]) * scale));
        dst[2] = scrgb_encode(t, clip01(half_float(h[0]) * scale));
        dst[3] = alpha_byte(half_float(h[3]));
    }
}

void scrgb_convert_plain(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint8_t* dst,
                         size_t dst_stride, uint32_t w, uint32_t h) {
    for (uint32_t y = 0; y < h; y++) scrgb_convert_row_plain(t, scale, src + y * src_pitch, dst + y * dst_stride, w);
}

void scrgb_convert_box_pixel_plain(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch,
                                   uint32_t bw, uint32_t bh, uint8_t* dst) {
    float sum[4] = {0, 0, 0, 0};
    for (uint32_t c = 0; c < bw; c++) {
        const uint8_t* p = src + (size_t)c * 8;
        float col[4];
        for (uint32_t r = 0; r < bh; r++, p += src_pitch) {
            uint16_t h[4];
            memcpy(h, p, sizeof h);  // red, green, blue, alpha
            for (int k = 0; k < 4; k++) col[k] = r == 0 ? half_float(h[k]) : col[k] + half_float(h[k]);
        }
        for (int k = 0; k < 4; k++) sum[k] = c == 0 ? col[k] : sum[k] + col[k];
    }
    float count = (float)(bw * bh);
    float avg[4];
    for (int k = 0; k < 4; k++) avg[k] = sum[k] / count;
    dst[0] = scrgb_encode(t, clip01(avg[2] * scale));
    dst[1] = scrgb_encode(t, clip01(avg[1] * scale));
    dst[2] = scrgb_encode(t, clip01(avg[0] * scale));
    dst[3] = alpha_byte(avg[3]);
}

void scrgb_convert_box_plain(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint32_t w,
                             uint32_t h, uint32_t n, uint8_t* dst, size_t dst_stride) {
    uint32_t kw = (w + n - 1) / n, kh = (h + n - 1) / n;
    for (uint32_t y = 0; y < kh; y++) {
        uint32_t bh = h - y * n < n ? h - y * n : n;
        for (uint32_t x = 0; x < kw; x++) {
            uint32_t bw = w - x * n < n ? w - x * n : n;
            scrgb_convert_box_pixel_plain(t, scale, src + (size_t)y * n * src_pitch + (size_t)x * n * 8, src_pitch,
                                          bw, bh, dst + (size_t)y * dst_stride + (size_t)x * 4);
        }
    }
}

int scrgb_have_f16c(void) { return cpu_has_avx2() && cpu_has_f16c(); }

typedef void (*scrgb_convert_fn)(const scrgb_table*, float, const uint8_t*, size_t, uint8_t*, size_t, uint32_t,
                                 uint32_t);

// Chosen during static initialisation, before main and before any thread of
// the program exists, so every caller sees the same, final value.
static const scrgb_convert_fn g_scrgb_convert = scrgb_have_f16c() ? scrgb_convert_f16c : scrgb_convert_plain;

void scrgb_convert(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint8_t* dst,
                   size_t dst_stride, uint32_t w, uint32_t h) {
    g_scrgb_convert(t, scale, src, src_pitch, dst, dst_stride, w, h);
}

typedef void (*scrgb_convert_box_fn)(const scrgb_table*, float, const uint8_t*, size_t, uint32_t, uint32_t, uint32_t,
                                     uint8_t*, size_t);
static const scrgb_convert_box_fn g_scrgb_convert_box =
    scrgb_have_f16c() ? scrgb_convert_box_f16c : scrgb_convert_box_plain;

void scrgb_convert_box(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint32_t w,
                       uint32_t h, uint32_t n, uint8_t* dst, size_t dst_stride) {
    g_scrgb_convert_box(t, scale, src, src_pitch, w, h, n, dst, dst_stride);
}
