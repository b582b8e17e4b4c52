// The benchmark's in-process rig: a real region (region_create) and a real
// presenter (present_init) with frame-sized buffers beside them, made once and
// kept for the life of the benchmark. Benchmark thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "presenter/presenter.h"
#include "shared_region/region.h"

struct frame_size {
    uint32_t w, h;
    const char* label;
};
// [0] 1920x1080, [1] 3840x2160: the index of bench_copy_refs' arrays.
extern const frame_size BENCH_SIZES[2];

struct bench_rig {
    region_info region;
    presenter pr;
    uint8_t* scratch;      // a frame-sized source for preparing the others
    uint8_t* captured;     // hand-off source: rows at a stride larger than the row
    size_t captured_bytes;
};

// The rig, made on the first call; NULL when it could not be made.
bench_rig* bench_rig_open(void);

// The source written with streaming stores: not left in any cache, as the
// take leaves the compose buffer and the hand-off the capture buffer.
void bench_prepare_streamed(uint8_t* dst, const uint8_t* src, size_t n);

// Writes the control block as a consumer would: frame rate `fps` (above
// 1,000,000,000: every pass may publish) and the cursor word.
void bench_rig_control(bench_rig* rig, uint32_t fps, uint32_t cursor);
