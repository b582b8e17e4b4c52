#include "shared_region/damage.h"

namespace {

int64_t area(pixel_rect r) { return (int64_t)r.w * r.h; }

pixel_rect bounds(pixel_rect a, pixel_rect b) {
    int32_t x0 = a.x < b.x ? a.x : b.x;
    int32_t y0 = a.y < b.y ? a.y : b.y;
    int64_t x1 = (int64_t)a.x + a.w > (int64_t)b.x + b.w ? (int64_t)a.x + a.w : (int64_t)b.x + b.w;
    int64_t y1 = (int64_t)a.y + a.h > (int64_t)b.y + b.h ? (int64_t)a.y + a.h : (int64_t)b.y + b.h;
    return {x0, y0, (int32_t)(x1 - x0), (int32_t)(y1 - y0)};
}

}  // namespace

void damage_clear(damage_set* d) {
    d->whole = 0;
    d->count = 0;
}

void damage_make_whole(damage_set* d) {
    d->whole = 1;
    d->count = 0;
}

int pixel_rect_inside(pixel_rect r, uint32_t width, uint32_t height) {
    return r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && (int64_t)r.x + r.w <= (int64_t)width &&
           (int64_t)r.y + r.h <= (int64_t)height;
}

void damage_add(damage_set* d, pixel_rect r, uint32_t width, uint32_t height) {
    if (d->whole) return;
    // Clip in 64 bits: a rectangle may come from anywhere (a source's list,
    // a pointer partly off the frame).
    int64_t x0 = r.x < 0 ? 0 : r.x, y0 = r.y < 0 ? 0 : r.y;
    int64_t x1 = (int64_t)r.x + (r.w > 0 ? r.w : 0), y1 = (int64_t)r.y + (r.h > 0 ? r.h : 0);
    if (x1 > (int64_t)width) x1 = width;
    if (y1 > (int64_t)height) y1 = height;
    if (x1 <= x0 || y1 <= y0) return;
    pixel_rect c = {(int32_t)x0, (int32_t)y0, (int32_t)(x1 - x0), (int32_t)(y1 - y0)};
    // A rectangle of the set that overlaps the new one so much that their
    // bounds are no larger than the two apart (one holds the other, a window
    // moved a little, the pointer's old and new place) is taken out and
    // merged into it: the pixels they share are then copied once. The grown
    // rectangle may take in others: looked at again until none is left (each
    // merge takes one out, so this ends).
    for (int merged = 1; merged;) {
        merged = 0;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < d->count; i++) {
            const pixel_rect e = d->rects[i];
            pixel_rect b = bounds(e, c);
            if (area(b) <= area(e) + area(c)) {
                c = b;
                merged = 1;
                continue;
            }
            d->rects[kept++] = e;
        }
        d->count = kept;
    }
    uint32_t kept = d->count;
    if (kept < DAMAGE_MAX_RECTS) {
        d->rects[d->count++] = c;
        return;
    }
    // Full: grow the rectangle that the new one enlarges least.
    uint32_t best = 0;
    int64_t best_growth = INT64_MAX;
    for (uint32_t i = 0; i < kept; i++) {
        int64_t growth = area(bounds(d->rects[i], c)) - area(d->rects[i]);
        if (growth < best_growth) {
            best_growth = growth;
            best = i;
        }
    }
    d->rects[best] = bounds(d->rects[best], c);
}

void damage_add_set(damage_set* d, const damage_set* more, uint32_t width, uint32_t height) {
    if (more->whole) {
        damage_make_whole(d);
        return;
    }
    uint32_t n = more->count < DAMAGE_MAX_RECTS ? more->count : DAMAGE_MAX_RECTS;
    for (uint32_t i = 0; i < n && !d->whole; i++) damage_add(d, more->rects[i], width, height);
}
