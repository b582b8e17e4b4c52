// What changed in a frame since an earlier frame of the same size: "whole"
// (every pixel may have changed), or a bounded list of rectangles of the
// frame. Past the bound, the rectangle added is merged into the one it grows
// least, so a set always covers at least what was added to it.
//
// Any thread; a set belongs to whoever holds it (the capture side's under the
// presenter's frame_lock, the ring's to the main thread).
#pragma once

#include <cstdint>

#include "deskring/contract.h"

// A rectangle of frame pixels; w or h 0: no pixel.
struct pixel_rect {
    int32_t x, y, w, h;
};

static const uint32_t DAMAGE_MAX_RECTS = DESKRING_CONTRACT_DAMAGE_MAX_RECTS;

// All zero: nothing changed.
struct damage_set {
    uint32_t whole;   // 1: every pixel may have changed (count and rects unused)
    uint32_t count;   // rects[0 .. count - 1], each inside the frame and not empty
    pixel_rect rects[DAMAGE_MAX_RECTS];
};

void damage_clear(damage_set* d);
void damage_make_whole(damage_set* d);
// Adds r, clipped to a width x height frame (nothing when the clip is empty).
void damage_add(damage_set* d, pixel_rect r, uint32_t width, uint32_t height);
// Adds every rectangle of `more` (whole makes d whole).
void damage_add_set(damage_set* d, const damage_set* more, uint32_t width, uint32_t height);
// 1 when r lies inside a width x height frame and holds at least one pixel.
int pixel_rect_inside(pixel_rect r, uint32_t width, uint32_t height);
