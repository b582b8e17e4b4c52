// The shape a frame takes in the presenter's capture buffer.
//
// The buffer (and every ring slot, which is larger) holds 3840 x 2160 x 4
// bytes. Any frame of at most that many pixels goes in whole, whatever its
// width and height: a portrait 1440 x 2560 or 2160 x 3840 display, a
// 5120 x 1440 ultra-wide. A larger one is scaled down by the smallest whole
// factor n at which it fits: each kept pixel is the average of an n x n box of
// the frame's pixels (each of the four bytes averaged on its own, rounded half
// up), the boxes laid from the frame's top-left corner. The kept size is the
// frame's divided by n and rounded up, so no column or row is lost: the boxes
// of the last column and row may be narrower, and average only the pixels
// they hold.
//
// Everything else that lands on a scaled frame is scaled with it: the pointer
// (presenter/cursor.h draws it at 1/n, in place) and any rectangle named in
// the frame's pixels (frame_shape_rect).
//
// Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared_region/ring.h"

// The pixels a frame kept whole may have: the capture buffer's bytes / 4.
static const uint64_t FRAME_SHAPE_MAX_PIXELS = 8294400ull;  // 3840 * 2160
// The largest factor taken: a frame that needs more (wider than 61,440 pixels
// at 2160 rows, say) is no display's, and is not handed in.
static const uint32_t FRAME_SHAPE_MAX_SCALE = 16;

struct frame_shape {
    uint32_t src_w, src_h;  // the frame as handed in (upright), in pixels
    uint32_t scale;         // n: 1 whole, else each kept pixel averages n x n
    uint32_t w, h;          // the frame kept: src_w / n and src_h / n, rounded up
};

// The shape of a src_w x src_h frame (both at least 1). 0: *out filled;
// 1: the frame needs a factor above FRAME_SHAPE_MAX_SCALE (*out holds the
// size with scale 0).
int frame_shape_of(uint32_t src_w, uint32_t src_h, frame_shape* out);

// A rectangle of the frame as handed in, in the kept frame's pixels: every
// kept pixel whose box it touches, clipped to the kept frame.
pixel_rect frame_shape_rect(const frame_shape* s, pixel_rect r);

// The box average of a frame of 32-bit pixels (`src`, rows `stride` bytes
// apart, s->src_w x s->src_h) into `dst`, s->w x s->h pixels, rows s->w x 4
// bytes apart. Ordinary stores. Any scale of at least 1.
void frame_box_average(const uint8_t* src, size_t stride, const frame_shape* s, uint8_t* dst);
