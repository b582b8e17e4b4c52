// The advanced-colour conversion out of a mapped staging texture, in this
// process: an FP16 frame converted to 8-bit BGRA by scrgb_convert (the form
// this processor takes) and by the plain form, against today's copy of the
// 8-bit frame of the same size (frame_copy_stream, what the copy out of
// staging costs without advanced colour), interleaved in the same rounds.
// The FP16 source holds a spread of values (SDR range, highlights above 1,
// the linear segment near black) and is rewritten with ordinary stores
// before every repetition, as the mapped texture comes from the device.
#include <windows.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench/bench.h"
#include "capture/scrgb.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"

namespace {

struct colour_size {
    uint32_t w, h;
    const char* label;
};
const colour_size SIZES[2] = {{1920, 1080, "1920x1080"}, {3840, 2160, "3840x2160"}};

// A half of value v (0 <= v < 65504), rounded toward zero.
uint16_t half_of(double v) {
    if (v < ldexp(1.0, -14)) return (uint16_t)(v * ldexp(1.0, 24));
    int e;
    double m = frexp(v, &e);  // v = m x 2^e, 0.5 <= m < 1
    return (uint16_t)(((e + 14) << 10) | ((int)(m * 2048.0) & 0x3ff));
}

void touch(uint8_t* p, size_t n) {
    volatile uint8_t* q = p;
    for (size_t i = 0; i < n; i += 4096) q[i] = q[i];
}

}  // namespace

void bench_colour(bench_report* r, double scale) {
    scrgb_table* table = static_cast<scrgb_table*>(malloc(sizeof(scrgb_table)));
    if (!table || scrgb_table_build(table) != 0) {
        bench_unmeasured(r, "colour", "FP16 conversion", "the conversion table could not be built");
        free(table);
        return;
    }
    // The largest frame's buffers, reused for the smaller one.
    size_t src_bytes = (size_t)SIZES[1].w * SIZES[1].h * 8, dst_bytes = (size_t)SIZES[1].w * SIZES[1].h * 4;
    uint8_t* fp16 = static_cast<uint8_t*>(VirtualAlloc(NULL, src_bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    uint8_t* bgra = static_cast<uint8_t*>(VirtualAlloc(NULL, dst_bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    uint8_t* out = static_cast<uint8_t*>(VirtualAlloc(NULL, dst_bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!fp16 || !bgra || !out) {
        bench_unmeasured(r, "colour", "FP16 conversion", "no memory for the frames");
    } else {
        // 1,024 distinct pixels repeated: values from 0 to about 4 (80 to 320
        // nits at the reference white), alpha 1.
        std::vector<uint16_t> pattern(1024 * 4);
        for (int i = 0; i < 1024; i++) {
            double v = pow((double)i / 1023.0, 2.2) * 4.0;
            pattern[i * 4 + 0] = half_of(v);
            pattern[i * 4 + 1] = half_of(v * 0.6);
            pattern[i * 4 + 2] = half_of(v * 0.25);
            pattern[i * 4 + 3] = 0x3C00;
        }
        float white = scrgb_scale(2000);  // 160 nits
        int rounds = (int)(12 * scale);
        if (rounds < 3) rounds = 3;
        for (const colour_size& fs : SIZES) {
            size_t pixels = (size_t)fs.w * fs.h;
            size_t pitch = (size_t)fs.w * 8, stride = (size_t)fs.w * 4;
            touch(out, pixels * 4);
            // 0: today's copy of an 8-bit frame; 1: scrgb_convert; 2: the plain form.
            std::vector<double> t[3];
            for (int round = -2; round < rounds; round++) {
                for (int k = 0; k < 3; k++) {
                    int e = (k + (round < 0 ? 0 : round)) % 3;
                    if (e == 0) {
                        for (size_t p = 0; p < pixels; p += 1024)
                            memcpy(bgra + p * 4, pattern.data(), (pixels - p < 1024 ? pixels - p : 1024) * 4);
                    } else {
                        for (size_t p = 0; p < pixels; p += 1024)
                            memcpy(fp16 + p * 8, pattern.data(), (pixels - p < 1024 ? pixels - p : 1024) * 8);
                    }
                    double t0 = bench_now();
                    if (e == 0) frame_copy_stream(out, bgra, pixels * 4);
                    else if (e == 1) scrgb_convert(table, white, fp16, pitch, out, stride, fs.w, fs.h);
                    else scrgb_convert_plain(table, white, fp16, pitch, out, stride, fs.w, fs.h);
                    store_fence();
                    double t1 = bench_now();
                    if (round >= 0) t[e].push_back((t1 - t0) * 1e3);
                }
            }
            double copy_ms = bench_summarize(t[0]).median;
            std::string form = scrgb_have_f16c() ? "F16C" : "plain";
            bench_row& row = bench_add(r, "colour", std::string("FP16 conversion (") + form + ") " + fs.label, "ms",
                                       bench_summarize(t[1]), "8-bit copy out of staging (frame_copy_stream)",
                                       copy_ms);
            row.note = bench_fmt("%.2f GB/s read, %.2f GB/s written", pixels * 8 / (row.figure.median * 1e-3) / 1e9,
                                 pixels * 4 / (row.figure.median * 1e-3) / 1e9);
            bench_add(r, "colour", std::string("FP16 conversion (plain) ") + fs.label, "ms", bench_summarize(t[2]),
                      "8-bit copy out of staging (frame_copy_stream)", copy_ms);
        }
    }
    if (fp16) VirtualFree(fp16, 0, MEM_RELEASE);
    if (bgra) VirtualFree(bgra, 0, MEM_RELEASE);
    if (out) VirtualFree(out, 0, MEM_RELEASE);
    free(table);
}
