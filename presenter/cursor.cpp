#include "presenter/cursor.h"

#include <cstring>

#include "presenter/cursor_feed.h"
#include "presenter/presenter.h"

const cursor_os_table cursor_os_real = {
    GetCursorInfo, GetIconInfo, GetObjectA, GetDIBits, GetDC, ReleaseDC, DeleteObject,
    DrawIconEx, CreateCompatibleDC, CreateDIBSection, SelectObject, DeleteDC, GdiFlush, GetTickCount,
};
cursor_os_table cursor_os = cursor_os_real;

// The 64-bit layouts the platform calls are made with.
static_assert(sizeof(CURSORINFO) == 24, "CURSORINFO: cbSize, flags, hCursor, ptScreenPos");
static_assert(sizeof(BITMAP) == 32, "BITMAP is requested with a buffer of 32 bytes");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "40-byte bitmap header");

// Expanded mask bitmap of a monochrome cursor: the AND half on top, the XOR
// half below, one byte per pixel, rows of the cursor's width.
static uint8_t mono_scratch[131072];
static_assert(sizeof(mono_scratch) == (size_t)CURSOR_MASK_MAX_ROWS * CURSOR_MAX_SIDE, "512 rows of 256 bytes");

namespace {

// A 32-bit request carries one zeroed colour entry; a 1-bit request two, which
// GetDIBits fills with the image's colour table.
struct colour_request {
    BITMAPINFOHEADER header;
    RGBQUAD colours[1];
};
struct mask_request {
    BITMAPINFOHEADER header;
    RGBQUAD colours[2];
};

void request_header(BITMAPINFOHEADER* h, int32_t width, int32_t rows, WORD bits) {
    memset(h, 0, sizeof *h);
    h->biSize = sizeof *h;
    h->biWidth = width;
    h->biHeight = -rows;  // negative: rows top-down
    h->biPlanes = 1;
    h->biBitCount = bits;
    h->biCompression = BI_RGB;
}

// Rows of `bitmap` read into `bits` through the screen's device context, taken
// just for this call. Returns the number of rows the platform delivered, 0 on
// failure.
int read_rows(HBITMAP bitmap, int32_t rows, void* bits, BITMAPINFO* info) {
    HDC dc = cursor_os.get_dc(NULL);
    if (!dc) return 0;
    int lines = cursor_os.get_dibits(dc, bitmap, 0, (UINT)rows, bits, info, DIB_RGB_COLORS);
    cursor_os.release_dc(NULL, dc);
    return lines;
}

void cache_empty(presenter* pr) {
    pr->cursor_w = 0;
    pr->cursor_h = 0;
    pr->cursor_mono = 0;
    pr->cursor_masked = 0;
}

// Colour image: 32-bit pixels as read, or, when the image carries no alpha at
// all, alpha taken from the AND mask (opaque where the mask bit is 0).
void read_colour(presenter* pr, HBITMAP colour, HBITMAP mask) {
    BITMAP bm;
    memset(&bm, 0, sizeof bm);
    // A description that cannot be read, or one without a usable size, gives
    // no image.
    if (cursor_os.get_object(colour, (int)sizeof bm, &bm) == 0) return;
    if (bm.bmWidth <= 0 || bm.bmHeight <= 0) return;
    int32_t w = bm.bmWidth > CURSOR_MAX_SIDE ? CURSOR_MAX_SIDE : bm.bmWidth;
    int32_t h = bm.bmHeight > CURSOR_MAX_SIDE ? CURSOR_MAX_SIDE : bm.bmHeight;
    size_t pixels = (size_t)w * (size_t)h;

    // A failed read leaves these zeros: no alpha anywhere, so the mask decides.
    memset(pr->cursor_rgba, 0, pixels * 4);
    colour_request req;
    memset(&req, 0, sizeof req);
    request_header(&req.header, w, h, 32);
    read_rows(colour, h, pr->cursor_rgba, reinterpret_cast<BITMAPINFO*>(&req));
    pr->cursor_w = w;
    pr->cursor_h = h;
    pr->cursor_mono = 0;

    const uint8_t* rgba = pr->cursor_rgba;
    for (size_t i = 0; i < pixels; i++) {
        if (rgba[i * 4 + 3] != 0) return;  // the image has alpha: used as read
    }
    if (!mask) return;  // no alpha and no mask: fully transparent
    // cursor_and is only a work area here.
    if (!mono_mask_read(mask, w, h, pr->cursor_and)) {
        cache_empty(pr);  // mask unreadable: draw nothing rather than a guess
        return;
    }
    uint8_t* out = pr->cursor_rgba;
    const uint8_t* and_mask = pr->cursor_and;
    for (size_t i = 0; i < pixels; i++) out[i * 4 + 3] = and_mask[i] ? 0 : 255;
}

// Monochrome image: one mask bitmap of twice the cursor's height, AND half on
// top, XOR half below.
void read_mono(presenter* pr, HBITMAP mask) {
    BITMAP bm;
    memset(&bm, 0, sizeof bm);
    if (cursor_os.get_object(mask, (int)sizeof bm, &bm) == 0) return;
    if (bm.bmWidth <= 0 || bm.bmHeight <= 0) return;
    // Only masks that fit the 512-row expansion whole are taken: for a taller
    // one the rows after 511 (the rest of the XOR half) cannot be read, and
    // taking the AND half alone would draw a wrong shape. Such a cursor (more
    // than 256 rows) is not drawn.
    if (bm.bmHeight > CURSOR_MASK_MAX_ROWS) return;
    int32_t w = bm.bmWidth > CURSOR_MAX_SIDE ? CURSOR_MAX_SIDE : bm.bmWidth;
    int32_t rows = bm.bmHeight;
    int32_t n = rows / 2;  // at most 256, since rows is at most 512
    if (!mono_mask_read(mask, w, rows, mono_scratch)) return;

    const uint8_t* and_half = mono_scratch;
    const uint8_t* xor_half = mono_scratch + (size_t)n * (size_t)w;
    size_t half = (size_t)n * (size_t)w;
    memcpy(pr->cursor_and, and_half, half);
    memcpy(pr->cursor_xor, xor_half, half);
    // With an odd row count the last bitmap row belongs to neither half.
    pr->cursor_w = w;
    pr->cursor_h = n;
    pr->cursor_mono = 1;
}

void read_image(presenter* pr, HCURSOR handle) {
    cache_empty(pr);
    ICONINFO ii;
    memset(&ii, 0, sizeof ii);
    if (cursor_os.get_icon_info(handle, &ii)) {
        pr->hotspot_x = ii.xHotspot;
        pr->hotspot_y = ii.yHotspot;
        if (ii.hbmColor) {
            read_colour(pr, ii.hbmColor, ii.hbmMask);
        } else if (ii.hbmMask) {
            read_mono(pr, ii.hbmMask);
        }
        // GetIconInfo made these bitmaps for us.
        if (ii.hbmColor) cursor_os.delete_object(ii.hbmColor);
        if (ii.hbmMask) cursor_os.delete_object(ii.hbmMask);
    }
    // Not read again until the handle changes, also after a failed read.
    pr->cursor_handle = handle;
}

}  // namespace

int cursor_poll(presenter* pr) {
    // A backend that reports the pointer itself: its reports, not the platform's.
    if (pr->cursor_feed) return cursor_feed_take(pr);
    CURSORINFO ci;
    memset(&ci, 0, sizeof ci);
    ci.cbSize = sizeof ci;
    if (!cursor_os.get_cursor_info(&ci)) {
        // A cursor that was showing counts as changed, so a frame without it
        // can go out.
        int was = pr->cursor_visible;
        pr->cursor_visible = 0;
        return was;
    }
    int32_t visible = (ci.flags & 1u) ? 1 : 0;  // CURSOR_SHOWING; other bits ignored
    int32_t x = ci.ptScreenPos.x;
    int32_t y = ci.ptScreenPos.y;
    HCURSOR handle = ci.hCursor;

    // Compared with the previous poll, not with the cached image's handle: a
    // hidden cursor that reports another handle than the one cached is not a
    // change on every poll, only when something it reports changes.
    int changed = !(visible == pr->cursor_visible && x == pr->cursor_x && y == pr->cursor_y &&
                    handle == pr->cursor_seen);
    // The image is read once per handle, also when the read fails: read_image
    // records the handle either way, so an unreadable shape waits for the
    // next handle change.
    if (visible && handle && handle != pr->cursor_handle) {
        read_image(pr, handle);
        cursor_steps_start(pr, handle);
    } else if (visible && handle && cursor_steps_advance(pr, handle)) {
        pr->cursor_shapes++;
        changed = 1;
    }

    pr->cursor_visible = visible;
    pr->cursor_x = x;
    pr->cursor_y = y;
    pr->cursor_seen = handle;
    return changed;
}

cursor_state cursor_state_of(const presenter* pr) {
    cursor_state s = {pr->cursor_visible, pr->cursor_x, pr->cursor_y, pr->cursor_seen, pr->cursor_shapes};
    return s;
}

int cursor_state_same(const cursor_state* a, const cursor_state* b) {
    return a->visible == b->visible && a->x == b->x && a->y == b->y && a->handle == b->handle && a->shape == b->shape;
}

int mono_mask_read(HBITMAP bitmap, int32_t width, int32_t count, uint8_t* dest) {
    int32_t rows = count > CURSOR_MASK_MAX_ROWS ? CURSOR_MASK_MAX_ROWS : count;
    if (width <= 0 || rows <= 0) return 0;
    // A 1-bit row is padded to a multiple of 32 bits.
    int64_t stride = ((int64_t)width + 31) / 32 * 4;
    if ((uint64_t)(stride * rows) > CURSOR_MASK_PACKED_BYTES) return 0;
    size_t out_bytes = (size_t)rows * (size_t)width;

    uint8_t packed[CURSOR_MASK_PACKED_BYTES];
    mask_request req;
    memset(&req, 0, sizeof req);
    request_header(&req.header, width, rows, 1);
    int lines = read_rows(bitmap, rows, packed, reinterpret_cast<BITMAPINFO*>(&req));
    if (lines != rows) {
        // Nothing read, or fewer rows than asked: the packed bytes are not all
        // defined, so none of them is used.
        memset(dest, 0, out_bytes);
        return 0;
    }
    // The colour table GetDIBits returned is not consulted: a set bit is 1.
    for (int32_t r = 0; r < rows; r++) {
        const uint8_t* src = packed + (size_t)r * (size_t)stride;
        uint8_t* out = dest + (size_t)r * (size_t)width;
        for (int32_t j = 0; j < width; j++) {
            // The most significant bit of a byte is its leftmost pixel.
            out[j] = (uint8_t)((src[j >> 3] >> (7 - (j & 7))) & 1);
        }
    }
    return 1;
}

// The frame being drawn, when it is the held one scaled down: its shape.
static const frame_shape* cursor_scaled_frame(const presenter* pr, int32_t width, int32_t height) {
    const frame_shape* s = &pr->held_shape;
    return s->scale > 1 && (int64_t)s->w == width && (int64_t)s->h == height ? s : NULL;
}

// The placed image clipped to a width x height frame of screen pixels.
static cursor_rect cursor_bounds_whole(const presenter* pr, int64_t width, int64_t height) {
    cursor_rect none = {0, 0, 0, 0};
    int32_t cw = pr->cursor_w;
    int32_t ch = pr->cursor_h;
    if (!pr->cursor_visible || cw <= 0 || ch <= 0 || width <= 0 || height <= 0) return none;
    // 32-bit placement, taken as signed: screen (0, 0) is frame pixel (0, 0).
    int32_t left = (int32_t)((uint32_t)pr->cursor_x - pr->hotspot_x);
    int32_t top = (int32_t)((uint32_t)pr->cursor_y - pr->hotspot_y);

    // The image columns and rows that land inside the frame, worked out in 64
    // bits so that no placement overflows.
    int64_t j0 = left < 0 ? -(int64_t)left : 0;
    int64_t j1 = width - left;
    if (j1 > cw) j1 = cw;
    int64_t r0 = top < 0 ? -(int64_t)top : 0;
    int64_t r1 = height - top;
    if (r1 > ch) r1 = ch;
    if (j0 >= j1 || r0 >= r1) return none;
    cursor_rect r = {(int32_t)(left + j0), (int32_t)(top + r0), (int32_t)(j1 - j0), (int32_t)(r1 - r0)};
    return r;
}

cursor_rect cursor_bounds(const presenter* pr, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        cursor_rect none = {0, 0, 0, 0};
        return none;
    }
    const frame_shape* s = cursor_scaled_frame(pr, width, height);
    if (!s) return cursor_bounds_whole(pr, width, height);
    // The screen pixels the image covers, in the kept frame's pixels.
    return frame_shape_rect(s, cursor_bounds_whole(pr, s->src_w, s->src_h));
}

// Image entry e drawn over frame pixel d (blue, green, red), as
// cursor_composite draws one pixel of a frame kept whole.
static void cursor_pixel_over(const presenter* pr, size_t e, const uint8_t* d, uint32_t out[3]) {
    for (int k = 0; k < 3; k++) out[k] = d[k];
    if (pr->cursor_mono) {
        uint8_t a = pr->cursor_and[e], b = pr->cursor_xor[e];
        if (a == 0 && b <= 1) {
            for (int k = 0; k < 3; k++) out[k] = b ? 255 : 0;
        } else if (a == 1 && b == 1) {
            for (int k = 0; k < 3; k++) out[k] = 255u - d[k];
        }
        return;
    }
    const uint8_t* s = pr->cursor_rgba + e * 4;
    if (pr->cursor_masked) {
        for (int k = 0; k < 3; k++) out[k] = s[3] == 0 ? s[k] : (uint32_t)(d[k] ^ s[k]);
        return;
    }
    uint32_t alpha = s[3];
    if (alpha == 0) return;
    for (int k = 0; k < 3; k++) out[k] = cursor_div255(s[k] * alpha + d[k] * (255 - alpha));
}

// The pointer on a frame scaled down by n: each kept pixel under it becomes
// the average over its n x n box of screen pixels (those on the screen) of the
// image drawn over the kept pixel, which stands for every screen pixel of its
// box. On a desktop even within each box this is exactly the full-size frame,
// pointer drawn, then scaled.
static cursor_rect cursor_composite_scaled(const presenter* pr, uint8_t* frame, const frame_shape* s) {
    cursor_rect box = cursor_bounds(pr, (int32_t)s->w, (int32_t)s->h);
    if (box.w <= 0 || box.h <= 0) return box;
    const int64_t n = s->scale;
    int64_t left = (int32_t)((uint32_t)pr->cursor_x - pr->hotspot_x);
    int64_t top = (int32_t)((uint32_t)pr->cursor_y - pr->hotspot_y);
    for (int64_t y = box.y; y < (int64_t)box.y + box.h; y++) {
        int64_t sy1 = (y + 1) * n < (int64_t)s->src_h ? (y + 1) * n : (int64_t)s->src_h;
        uint8_t* d = frame + ((size_t)y * s->w + (size_t)box.x) * 4;
        for (int64_t x = box.x; x < (int64_t)box.x + box.w; x++, d += 4) {
            int64_t sx1 = (x + 1) * n < (int64_t)s->src_w ? (x + 1) * n : (int64_t)s->src_w;
            uint32_t sum[3] = {0, 0, 0};
            for (int64_t sy = y * n; sy < sy1; sy++) {
                int64_t r = sy - top;
                for (int64_t sx = x * n; sx < sx1; sx++) {
                    int64_t j = sx - left;
                    uint32_t px[3] = {d[0], d[1], d[2]};
                    if (r >= 0 && r < pr->cursor_h && j >= 0 && j < pr->cursor_w)
                        cursor_pixel_over(pr, (size_t)(r * pr->cursor_w + j), d, px);
                    for (int k = 0; k < 3; k++) sum[k] += px[k];
                }
            }
            uint32_t count = (uint32_t)((sy1 - y * n) * (sx1 - x * n));
            for (int k = 0; k < 3; k++) d[k] = (uint8_t)((sum[k] + count / 2) / count);
        }
    }
    return box;
}

void cursor_masked_row(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t j = 0; j < n; j++, s += 4, d += 4) {
        if (s[3] == 0) {
            d[0] = s[0]; d[1] = s[1]; d[2] = s[2];
        } else {
            d[0] ^= s[0]; d[1] ^= s[1]; d[2] ^= s[2];
        }
    }
}

cursor_rect cursor_composite(const presenter* pr, uint8_t* frame, int32_t width, int32_t height) {
    const frame_shape* scaled = cursor_scaled_frame(pr, width, height);
    if (scaled) return cursor_composite_scaled(pr, frame, scaled);
    // Everything outside the frame is skipped before any image byte is read.
    cursor_rect box = cursor_bounds(pr, width, height);
    if (box.w <= 0 || box.h <= 0) return box;
    int32_t cw = pr->cursor_w;
    // Image pixel (j0, r0) lands on the box's first pixel.
    int64_t j0 = (int64_t)box.x - (int32_t)((uint32_t)pr->cursor_x - pr->hotspot_x);
    int64_t r0 = (int64_t)box.y - (int32_t)((uint32_t)pr->cursor_y - pr->hotspot_y);
    size_t span = (size_t)box.w;
    size_t row_bytes = (size_t)width * 4;

    for (int32_t y = 0; y < box.h; y++) {
        uint8_t* d = frame + (size_t)(box.y + y) * row_bytes + (size_t)box.x * 4;
        size_t e = (size_t)(r0 + y) * (size_t)cw + (size_t)j0;
        if (pr->cursor_mono) {
            const uint8_t* a = pr->cursor_and + e;
            const uint8_t* b = pr->cursor_xor + e;
            for (size_t j = 0; j < span; j++, d += 4) {
                uint8_t am = a[j];
                uint8_t xm = b[j];
                if (am == 0 && xm == 0) {
                    d[0] = 0; d[1] = 0; d[2] = 0;
                } else if (am == 0 && xm == 1) {
                    d[0] = 255; d[1] = 255; d[2] = 255;
                } else if (am == 1 && xm == 1) {
                    d[0] = (uint8_t)~d[0]; d[1] = (uint8_t)~d[1]; d[2] = (uint8_t)~d[2];
                }
                // AND 1, XOR 0 (and any other pair): transparent.
            }
        } else if (pr->cursor_masked) {
            cursor_masked_row(d, pr->cursor_rgba + e * 4, span);
        } else {
            const uint8_t* s = pr->cursor_rgba + e * 4;
            for (size_t j = 0; j < span; j++, s += 4, d += 4) {
                uint32_t alpha = s[3];
                if (alpha == 0) continue;
                if (alpha == 255) {
                    d[0] = s[0]; d[1] = s[1]; d[2] = s[2];
                    continue;
                }
                uint32_t rest = 255 - alpha;
                // Colour bytes are not premultiplied; the fourth byte is the
                // capture's and is never written.
                d[0] = (uint8_t)cursor_div255(s[0] * alpha + d[0] * rest);
                d[1] = (uint8_t)cursor_div255(s[1] * alpha + d[1] * rest);
                d[2] = (uint8_t)cursor_div255(s[2] * alpha + d[2] * rest);
            }
        }
    }
    return box;
}
