// Conversion of an advanced-colour desktop image to the system's 8-bit frames.
//
// With advanced colour on, the desktop is composed in 16-bit floating point
// (DXGI_FORMAT_R16G16B16A16_FLOAT: red, green, blue, alpha, one IEEE half
// each), linear, scRGB: 1.0 is 80 nits and SDR content sits at the user's SDR
// white level. A pixel becomes blue, green, red, fourth byte as follows:
//   - red, green, blue: c = half x scale (scale = scrgb_scale(white level), a
//     float product), clipped to [0, 1] (NaN and negatives 0, +inf 1), then
//     the sRGB transfer function (12.92 c up to 0.0031308, else
//     1.055 c^(1/2.4) - 0.055), times 255, rounded half up: so SDR content
//     looks as on an SDR display and brighter highlights clip to white;
//   - fourth byte: the alpha half clipped to [0, 1], times 255 (float), plus
//     0.5 (float), truncated: linear, as the 8-bit duplication delivers it.
//
// The sRGB step is a table of SCRGB_TABLE_ENTRIES words indexed by the clipped
// float's exponent and its top 8 mantissa bits, each bucket holding its byte
// and, when the byte steps up inside the bucket, where it does (bucket widths
// are below the spacing of the sRGB steps, so at most one step falls in a
// bucket; scrgb_table_build checks it). The table gives exactly the rounded
// result of the double-precision transfer function for every float in [0, 1].
//
// scrgb_convert_plain and scrgb_convert_f16c give the same bytes for every
// input; scrgb_convert takes the F16C/AVX2 form where the processor and the
// operating system support it (chosen once, before main).
//
// Threads: any. The table is built by its owner before use and only read
// while conversions run; the functions keep no state of their own.
#pragma once

#include <cstddef>
#include <cstdint>

static const uint32_t SCRGB_TABLE_ENTRIES = 3585;  // exponents 2^-14 .. 2^0, 256 buckets each, 1.0 last
// SDRWhiteLevel as DisplayConfigGetDeviceInfo reports it: 1000 is 80 nits.
static const uint32_t SCRGB_WHITE_LEVEL_REFERENCE = 1000;

struct scrgb_table {
    // Bucket b: (byte << 16) | last mantissa remainder (bits & 0x7fff) that
    // still gives `byte`; 0x7fff when the whole bucket gives `byte`.
    uint32_t entry[SCRGB_TABLE_ENTRIES];
};

// Fills the table. 0: ready; 1: a bucket would hold more than one step (never
// with the transfer function above; the table is then unusable).
int scrgb_table_build(scrgb_table* t);

// The factor that brings the SDR white level to 1.0: 1000 / level, computed in
// double precision and rounded to float once. Level 0 (unknown) is taken as
// the reference, 80 nits.
float scrgb_scale(uint32_t sdr_white_level);
// The white level in nits: level / 1000 x 80 (level 0: 80).
double scrgb_white_nits(uint32_t sdr_white_level);

// The sRGB byte of a linear value already clipped to [0, 1], by the table.
uint8_t scrgb_encode(const scrgb_table* t, float c);

// Converts w x h pixels: `src` rows are `src_pitch` bytes apart (8 bytes per
// pixel), `dst` rows `dst_stride` bytes apart (4 bytes per pixel). Ordinary
// stores. Source and destination do not overlap.
void scrgb_convert(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint8_t* dst,
                   size_t dst_stride, uint32_t w, uint32_t h);
void scrgb_convert_plain(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint8_t* dst,
                         size_t dst_stride, uint32_t w, uint32_t h);
// Only where scrgb_have_f16c() says 1.
void scrgb_convert_f16c(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint8_t* dst,
                        size_t dst_stride, uint32_t w, uint32_t h);
// 1 when F16C and AVX2 may run (the processor has them and the operating
// system saves the YMM registers).
int scrgb_have_f16c(void);

// A frame scaled down as it is converted: src is w x h pixels (rows src_pitch
// bytes apart), laid in boxes of n x n pixels from the top-left (the last
// column and row of boxes narrower); each pixel of dst (ceil(w / n) x
// ceil(h / n), rows dst_stride bytes apart) is the conversion of its box's
// average, taken in linear light: each half summed in float down each column
// of the box (top row first), the column sums added left to right, the total
// divided by the box's pixel count (float division), then scaled, clipped and
// encoded as one pixel's halves are above. scrgb_convert_box takes the
// F16C/AVX2 form where it may run (for whole 2 x 2 boxes; the plain form does
// the rest); both give the same bytes.
void scrgb_convert_box(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint32_t w,
                       uint32_t h, uint32_t n, uint8_t* dst, size_t dst_stride);
void scrgb_convert_box_plain(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint32_t w,
                             uint32_t h, uint32_t n, uint8_t* dst, size_t dst_stride);
// Only where scrgb_have_f16c() says 1.
void scrgb_convert_box_f16c(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch, uint32_t w,
                            uint32_t h, uint32_t n, uint8_t* dst, size_t dst_stride);
// One pixel of dst by the plain path: the box of bw x bh pixels at src.
void scrgb_convert_box_pixel_plain(const scrgb_table* t, float scale, const uint8_t* src, size_t src_pitch,
                                   uint32_t bw, uint32_t bh, uint8_t* dst);

// One row of `n` pixels by the plain path (what the F16C form uses for the
// pixels after its last group of eight).
void scrgb_convert_row_plain(const scrgb_table* t, float scale, const uint8_t* src, uint8_t* dst, uint32_t n);
