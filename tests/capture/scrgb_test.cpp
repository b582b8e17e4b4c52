// The advanced-colour conversion: worked values with their exact bytes, every
// half value against a reference computed here in double precision, the
// F16C form against the plain one over every half value in every channel,
// and row pitches.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <vector>

#include "capture/scrgb.h"

namespace {

// A half decoded here, apart from the module: sign, exponent, mantissa.
double half_value(uint16_t h) {
    int sign = (h & 0x8000) ? -1 : 1;
    int exp = (h >> 10) & 0x1f;
    int man = h & 0x3ff;
    if (exp == 0x1f) return man ? NAN : sign * INFINITY;
    if (exp == 0) return sign * ldexp((double)man, -24);
    return sign * ldexp((double)(1024 + man), exp - 25);
}

// What a colour half becomes at an SDR white level: the product with the
// float factor in float, clipped, the sRGB curve in double, rounded half up.
int reference_colour(uint16_t h, uint32_t level) {
    float scale = (float)(1000.0 / (double)(level ? level : 1000));
    float c = (float)half_value(h) * scale;
    if (!(c > 0.0f)) return 0;  // negatives and NaN
    if (c > 1.0f) c = 1.0f;
    double v = c;
    double e = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
    return (int)floor(e * 255.0 + 0.5);
}

int reference_alpha(uint16_t h) {
    float a = (float)half_value(h);
    if (!(a > 0.0f)) return 0;
    if (a > 1.0f) a = 1.0f;
    float t = a * 255.0f;
    t = t + 0.5f;
    return (int)t;
}

struct scrgb_fixture : ::testing::Test {
    scrgb_table table;
    void SetUp() override { ASSERT_EQ(scrgb_table_build(&table), 0); }

    // One pixel: red, green, blue, alpha halves in, blue, green, red, fourth out.
    void convert_one(const uint16_t rgba[4], uint32_t level, uint8_t out[4], int simd) {
        uint8_t src[8];
        memcpy(src, rgba, 8);
        if (simd) scrgb_convert_f16c(&table, scrgb_scale(level), src, 8, out, 4, 1, 1);
        else scrgb_convert_plain(&table, scrgb_scale(level), src, 8, out, 4, 1, 1);
    }
};

const uint16_t H_ONE = 0x3C00;

TEST_F(scrgb_fixture, WorkedValuesGiveTheirBytes) {
    struct row {
        const char* name;
        uint16_t half;
        uint32_t level;  // SDRWhiteLevel: 1000 = 80 nits, 3000 = 240 nits
        int byte;        // worked by hand: sRGB(min(1, max(0, v x 1000 / level))) x 255, rounded
    };
    const row rows[] = {
        {"0 at 80 nits", 0x0000, 1000, 0},
        {"0.5 at 80 nits: 187.516", 0x3800, 1000, 188},
        {"1.0 at 80 nits: white", 0x3C00, 1000, 255},
        {"0.5 at 240 nits: 113.490", 0x3800, 3000, 113},
        {"1.0 at 240 nits: 156.188", 0x3C00, 3000, 156},
        {"0.25 at 240 nits: 81.504", 0x3400, 3000, 82},
        {"2.0 at 80 nits: clipped", 0x4000, 1000, 255},
        {"2.0 at 240 nits: 213.182", 0x4000, 3000, 213},
        {"10.0 at 240 nits: clipped", 0x4900, 3000, 255},
        {"0.0010004 at 80 nits: linear segment, 3.296", 0x1419, 1000, 3},
        {"-1.0: black", 0xBC00, 1000, 0},
        {"-0.0: black", 0x8000, 3000, 0},
        {"smallest subnormal: black", 0x0001, 1000, 0},
        {"NaN: black", 0x7E00, 1000, 0},
        {"+inf: white", 0x7C00, 3000, 255},
        {"-inf: black", 0xFC00, 1000, 0},
        {"level 0 (unknown) is 80 nits", 0x3800, 0, 188},
    };
    for (int simd = 0; simd < 2; simd++) {
        if (simd && !scrgb_have_f16c()) continue;
        for (const row& r : rows) {
            SCOPED_TRACE(::testing::Message() << r.name << (simd ? " (F16C)" : " (plain)"));
            // The hand-worked byte and this test's own reference agree.
            EXPECT_EQ(reference_colour(r.half, r.level), r.byte);
            // Each channel on its own, the others black: the byte lands in
            // its own place (blue, green, red order out).
            for (int ch = 0; ch < 3; ch++) {
                uint16_t px[4] = {0, 0, 0, H_ONE};
                px[ch] = r.half;
                uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
                convert_one(px, r.level, out, simd);
                uint8_t want[4] = {0, 0, 0, 255};
                want[2 - ch] = (uint8_t)r.byte;
                EXPECT_EQ(0, memcmp(out, want, 4)) << "channel " << ch << ": got " << (int)out[0] << " "
                                                   << (int)out[1] << " " << (int)out[2] << " " << (int)out[3];
            }
        }
    }
}

TEST_F(scrgb_fixture, AlphaIsLinearAndNotScaled) {
    struct row {
        const char* name;
        uint16_t half;
        int byte;
    };
    const row rows[] = {
        {"1.0", 0x3C00, 255}, {"0.5: 128.0", 0x3800, 128}, {"0.25: 64.25", 0x3400, 64}, {"0", 0x0000, 0},
        {"2.0: clipped", 0x4000, 255}, {"-1.0", 0xBC00, 0}, {"NaN", 0x7E00, 0}, {"+inf", 0x7C00, 255},
    };
    for (int simd = 0; simd < 2; simd++) {
        if (simd && !scrgb_have_f16c()) continue;
        for (const row& r : rows) {
            SCOPED_TRACE(::testing::Message() << r.name << (simd ? " (F16C)" : " (plain)"));
            EXPECT_EQ(reference_alpha(r.half), r.byte);
            uint16_t px[4] = {0x3800, 0x3800, 0x3800, r.half};
            uint8_t out[4];
            convert_one(px, 3000, out, simd);  // a white level other than the reference: alpha stays unscaled
            EXPECT_EQ(out[3], r.byte);
            EXPECT_EQ(out[0], 113);
        }
    }
}

const uint32_t LEVELS[] = {1000, 1500, 2500, 3000, 4875, 6000};

TEST_F(scrgb_fixture, EveryHalfMatchesTheReferenceAtEachWhiteLevel) {
    // 65,536 pixels, pixel i with every channel i.
    std::vector<uint16_t> src(65536 * 4);
    for (uint32_t i = 0; i < 65536; i++)
        for (int c = 0; c < 4; c++) src[i * 4 + c] = (uint16_t)i;
    std::vector<uint8_t> out(65536 * 4);
    for (uint32_t level : LEVELS) {
        SCOPED_TRACE(level);
        scrgb_convert_plain(&table, scrgb_scale(level), reinterpret_cast<const uint8_t*>(src.data()), 65536 * 8,
                            out.data(), 65536 * 4, 65536, 1);
        int wrong = 0;
        for (uint32_t i = 0; i < 65536 && wrong < 5; i++) {
            int want = reference_colour((uint16_t)i, level);
            int alpha = reference_alpha((uint16_t)i);
            if (out[i * 4] != want || out[i * 4 + 1] != want || out[i * 4 + 2] != want || out[i * 4 + 3] != alpha) {
                ADD_FAILURE() << "half 0x" << std::hex << i << std::dec << ": got " << (int)out[i * 4] << " alpha "
                              << (int)out[i * 4 + 3] << ", want " << want << " alpha " << alpha;
                wrong++;
            }
        }
    }
}

TEST_F(scrgb_fixture, F16cGivesThePlainBytesForEveryHalfInEveryChannel) {
    if (!scrgb_have_f16c()) GTEST_SKIP() << "no F16C/AVX2 on this processor";
    // Every half in every channel, each channel a different permutation, so
    // every group of eight mixes values; widths that leave 0 to 7 pixels for
    // the plain tail; padded pitches.
    const uint32_t widths[] = {8, 1, 7, 13, 64, 1001, 4096};
    std::vector<uint16_t> halves(65536 * 4);
    for (uint32_t i = 0; i < 65536; i++) {
        halves[i * 4 + 0] = (uint16_t)i;
        halves[i * 4 + 1] = (uint16_t)(i * 40503u + 7);  // odd multiplier: a permutation
        halves[i * 4 + 2] = (uint16_t)~i;
        halves[i * 4 + 3] = (uint16_t)((i << 5) | (i >> 11));
    }
    for (uint32_t level : LEVELS) {
        for (uint32_t w : widths) {
            SCOPED_TRACE(::testing::Message() << "level " << level << " width " << w);
            uint32_t h = (65536 + w - 1) / w;
            size_t pitch = (size_t)w * 8 + 24, stride = (size_t)w * 4 + 12;
            std::vector<uint8_t> src(pitch * h, 0);
            for (uint32_t p = 0; p < 65536; p++)
                memcpy(&src[(p / w) * pitch + (p % w) * 8], &halves[p * 4], 8);
            std::vector<uint8_t> plain(stride * h, 0x5A), simd(stride * h, 0x5A);
            scrgb_convert_plain(&table, scrgb_scale(level), src.data(), pitch, plain.data(), stride, w, h);
            scrgb_convert_f16c(&table, scrgb_scale(level), src.data(), pitch, simd.data(), stride, w, h);
            size_t first = 0;
            while (first < plain.size() && plain[first] == simd[first]) first++;
            EXPECT_EQ(first, plain.size()) << "first differing byte " << first << " (row " << first / stride
                                           << ", pixel " << (first % stride) / 4 << ")";
        }
    }
}

// A scaled frame's conversion: the box average in float, then one pixel's
// conversion. Against a reference of the same sums, and the F16C form
// against the plain one on halves of every kind (negative, subnormal,
// infinite, NaN), at odd sizes whose last boxes are narrower.
TEST_F(scrgb_fixture, BoxAveragesConvertAsTheirAverageInLinearLight) {
    const float scale = scrgb_scale(2500);
    const struct {
        uint32_t w, h, n;
    } cases[] = {{16, 2, 2}, {35, 7, 2}, {33, 2, 2}, {1, 1, 2}, {10, 9, 3}, {40, 3, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " /" << c.n);
        size_t pitch = (size_t)c.w * 8 + 40;
        uint32_t kw = (c.w + c.n - 1) / c.n, kh = (c.h + c.n - 1) / c.n;
        size_t stride = (size_t)kw * 4 + 8;
        for (int kind = 0; kind < 2; kind++) {  // 0: ordinary halves, 1: every bit pattern
            std::vector<uint16_t> src(pitch / 2 * c.h, 0x7E00);  // padding: NaN
            uint32_t seed = 12345;
            for (uint32_t y = 0; y < c.h; y++)
                for (uint32_t x = 0; x < c.w; x++)
                    for (int k = 0; k < 4; k++) {
                        seed = seed * 1103515245u + 12345u;
                        uint16_t v = (uint16_t)(seed >> 16);
                        if (kind == 0) v = (uint16_t)(0x1000 + v % 0x3000);  // 2^-11 .. 2^1, finite, positive
                        src[y * pitch / 2 + x * 4 + k] = v;
                    }
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(src.data());
            std::vector<uint8_t> plain(stride * kh, 0xEE), simd(stride * kh, 0xEE);
            scrgb_convert_box_plain(&table, scale, bytes, pitch, c.w, c.h, c.n, plain.data(), stride);
            if (scrgb_have_f16c()) {
                scrgb_convert_box_f16c(&table, scale, bytes, pitch, c.w, c.h, c.n, simd.data(), stride);
                EXPECT_EQ(plain, simd);
            }
            if (kind == 1) continue;
            int wrong = 0;
            for (uint32_t y = 0; y < kh; y++)
                for (uint32_t x = 0; x < kw; x++) {
                    float sum[4] = {0, 0, 0, 0};
                    uint32_t bw = std::min(c.n, c.w - x * c.n), bh = std::min(c.n, c.h - y * c.n);
                    for (uint32_t u = 0; u < bw; u++) {
                        float col[4] = {0, 0, 0, 0};
                        for (uint32_t v = 0; v < bh; v++)
                            for (int k = 0; k < 4; k++)
                                col[k] += (float)half_value(src[(y * c.n + v) * pitch / 2 + (x * c.n + u) * 4 + k]);
                        for (int k = 0; k < 4; k++) sum[k] += col[k];
                    }
                    uint8_t want[4];
                    for (int k = 0; k < 3; k++) {
                        float v = sum[2 - k] / (float)(bw * bh) * scale;
                        want[k] = scrgb_encode(&table, v < 0 ? 0.0f : v > 1 ? 1.0f : v);
                    }
                    float a = sum[3] / (float)(bw * bh);
                    want[3] = (uint8_t)(int)((a > 1 ? 1.0f : a) * 255.0f + 0.5f);
                    wrong += memcmp(&plain[y * stride + x * 4], want, 4) != 0;
                }
            EXPECT_EQ(wrong, 0);
            for (uint32_t y = 0; y < kh; y++) EXPECT_EQ(plain[y * stride + kw * 4], 0xEE);  // padding untouched
        }
    }
}

TEST_F(scrgb_fixture, RowPaddingIsNeitherReadAsPixelsNorWritten) {
    // 5 x 3 pixels of 0.5, source rows padded with +inf, destination padding
    // marked: the padding stays as it was, and no +inf shows.
    const uint32_t w = 5, h = 3;
    const size_t pitch = w * 8 + 16, stride = w * 4 + 8;
    std::vector<uint16_t> src(pitch / 2 * h, 0x7C00);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            for (int c = 0; c < 4; c++) src[y * pitch / 2 + x * 4 + c] = c == 3 ? H_ONE : 0x3800;
    for (int simd = 0; simd < 2; simd++) {
        if (simd && !scrgb_have_f16c()) continue;
        std::vector<uint8_t> dst(stride * h, 0xEE);
        if (simd)
            scrgb_convert_f16c(&table, 1.0f, reinterpret_cast<const uint8_t*>(src.data()), pitch, dst.data(), stride, w, h);
        else
            scrgb_convert_plain(&table, 1.0f, reinterpret_cast<const uint8_t*>(src.data()), pitch, dst.data(), stride, w, h);
        for (size_t i = 0; i < dst.size(); i++) {
            size_t col = i % stride;
            uint8_t want = col >= w * 4 ? 0xEE : (col % 4 == 3 ? 255 : 188);
            ASSERT_EQ(dst[i], want) << (simd ? "F16C" : "plain") << " byte " << i;
        }
    }
}

TEST_F(scrgb_fixture, TableEncodesFloatsAcrossTheWholeRange) {
    // Every 251st float from 0 to 1.0 and 1.0 itself, and the floats on both
    // sides of every bucket edge: the table's byte is the rounded curve's.
    auto check = [&](uint32_t bits) {
        float c;
        memcpy(&c, &bits, sizeof c);
        double v = c;
        double e = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
        int want = (int)floor(e * 255.0 + 0.5);
        int got = scrgb_encode(&table, c);
        if (got != want) ADD_FAILURE() << "float bits 0x" << std::hex << bits << std::dec << ": " << got << " want " << want;
        return got == want;
    };
    const uint32_t one = 0x3F800000u;
    for (uint32_t b = 0; b < one; b += 251)
        if (!check(b)) return;
    check(one);
    for (uint32_t edge = 113u << 23; edge < one; edge += 1u << 15) {
        check(edge - 1);
        check(edge);
    }
}

TEST_F(scrgb_fixture, WhiteLevelInNits) {
    EXPECT_DOUBLE_EQ(scrgb_white_nits(1000), 80.0);
    EXPECT_DOUBLE_EQ(scrgb_white_nits(3000), 240.0);
    EXPECT_DOUBLE_EQ(scrgb_white_nits(0), 80.0);
    EXPECT_EQ(scrgb_scale(2000), 0.5f);
    EXPECT_EQ(scrgb_scale(0), 1.0f);
}

}  // namespace
