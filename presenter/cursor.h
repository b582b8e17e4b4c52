// Cursor capture (cursor_poll, mono_mask_read) and cursor compositing
// (cursor_composite). Main thread only (the presenter loop), outside
// frame_lock. The cache lives in the presenter record and its arena blocks;
// mono_scratch is a static buffer owned by this module, safe because there is
// only this one caller.
//
// Ownership: cursor_poll writes the cursor fields of the presenter record and
// the three arena blocks cursor_rgba, cursor_and and cursor_xor (at most
// 256 x 256 pixels); cursor_composite only reads them. Nothing is allocated:
// the packed mask rows live in a 16,384-byte local buffer, the expanded mask
// of a monochrome cursor in mono_scratch (512 rows of 256 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <windows.h>

#include "shared_region/ring.h"

struct presenter;

// Platform calls of the cursor code; tests replace entries with synthetic
// cursors.
struct cursor_os_table {
    BOOL(WINAPI* get_cursor_info)(PCURSORINFO);
    BOOL(WINAPI* get_icon_info)(HICON, PICONINFO);
    int(WINAPI* get_object)(HANDLE, int, LPVOID);
    int(WINAPI* get_dibits)(HDC, HBITMAP, UINT, UINT, LPVOID, LPBITMAPINFO, UINT);
    HDC(WINAPI* get_dc)(HWND);
    int(WINAPI* release_dc)(HWND, HDC);
    BOOL(WINAPI* delete_object)(HGDIOBJ);
    // Steps of animated cursors (cursor_steps_*).
    BOOL(WINAPI* draw_icon_ex)(HDC, int, int, HICON, int, int, UINT, HBRUSH, UINT);
    HDC(WINAPI* create_compatible_dc)(HDC);
    HBITMAP(WINAPI* create_dib_section)(HDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD);
    HGDIOBJ(WINAPI* select_object)(HDC, HGDIOBJ);
    BOOL(WINAPI* delete_dc)(HDC);
    BOOL(WINAPI* gdi_flush)(void);
    DWORD(WINAPI* get_tick_count)(void);
};
extern cursor_os_table cursor_os;
extern const cursor_os_table cursor_os_real;

// The pointer as the last poll left the record, as far as drawing it goes:
// what a publication drew is remembered in this form, and a poll whose state
// differs from it is a change still to be published.
struct cursor_state {
    int32_t visible;
    int32_t x, y;
    HCURSOR handle;  // the handle the poll reported (cursor_seen)
    uint32_t shape;  // cursor_shapes: the images a backend's own reports brought (presenter/cursor_feed.h)
};
// The state of a publication that drew no pointer.
static const cursor_state CURSOR_NOT_DRAWN = {0, 0, 0, NULL, 0};
cursor_state cursor_state_of(const struct presenter* pr);
int cursor_state_same(const cursor_state* a, const cursor_state* b);

// Rows of mono_scratch, and the size of the local buffer for packed mask rows.
static const int32_t CURSOR_MASK_MAX_ROWS = 512;
static const uint32_t CURSOR_MASK_PACKED_BYTES = 16384;

// 1 when the cursor changed (visibility, position or handle) since the last
// successful poll (the handle it reported is kept in cursor_seen, apart from
// the cached image's cursor_handle). Reads the image of a showing cursor whose
// handle differs from the cached one; a cursor whose image cannot be read
// leaves the cache empty (cursor_w 0) and is not read again until its handle
// changes.
int cursor_poll(struct presenter* pr);

// Animated cursors. The platform documents no way to read an animated
// cursor's own rate or number of steps; DrawIconEx draws step `istepIfAniCur`
// of one (and ignores the step for any other cursor). So a cursor whose image
// was read is drawn at a step far past any real one: a cursor that refuses it
// is animated. Its steps are then drawn with DrawIconEx, one every
// CURSOR_STEP_MS, starting again at step 0 at the first step refused (a
// cursor that refuses step 1 has one step and is not stepped on). Each step
// is drawn once, when the step changes, into a 32-bit bitmap over black and
// over white: a monochrome cursor's AND/XOR pair, or a colour cursor's colour
// and alpha, come back from the two (alpha = 255 - (white - black), colour =
// black x 255 / alpha). The image of a new step replaces the cache and counts
// in cursor_shapes, so the presenter publishes it.
static const uint32_t CURSOR_STEP_MS = 50;
static const UINT CURSOR_STEP_PROBE = 65535;  // a step no animated cursor has

// After the image of a new handle was read: whether it is animated, and if so
// its step 0 drawn into the cache (the read image stays when it cannot be).
void cursor_steps_start(struct presenter* pr, HCURSOR handle);
// At a poll of the cached handle, showing: 1 when the step changed and gave
// an image unlike the cached one (now in the cache), else 0.
int cursor_steps_advance(struct presenter* pr, HCURSOR handle);
// Releases the bitmap and the device context (present_fini).
void cursor_steps_close(struct presenter* pr);

// Expands a 1-bit bitmap into one byte (0/1) per pixel, rows of `width` bytes,
// at most 512 rows. `dest` must hold min(count, 512) x width bytes. Returns 1
// when `dest` holds the expanded rows, 0 when nothing was expanded: when the
// packed rows would exceed 16,384 bytes (or width or count is not positive)
// nothing is read and `dest` is untouched; after a failed or short read of the
// bitmap (fewer rows delivered than asked) the min(count, 512) x width bytes
// of `dest` are all 0, so no undefined byte is ever left.
int mono_mask_read(HBITMAP bitmap, int32_t width, int32_t count, uint8_t* dest);

// A rectangle of frame pixels; w or h 0: no pixel.
typedef pixel_rect cursor_rect;

// The rectangle of a width x height frame that cursor_composite would draw
// into with the record as it is: the placed image clipped to the frame, at
// most 256 x 256 pixels. Empty (w and h 0) when nothing would be drawn.
cursor_rect cursor_bounds(const struct presenter* pr, int32_t width, int32_t height);

// Draws the cached cursor into a packed 32-bit frame (rows width x 4 bytes,
// blue, green, red, fourth byte). Only blue, green and red of covered pixels
// change; pixels outside the frame are never touched and their image bytes
// never read; only pixels inside cursor_bounds are written, and that
// rectangle is returned (empty when nothing was drawn). Works on any record
// whose cursor fields and three block pointers are filled (cursor_poll's, or
// one filled by hand). This is the presenter's drawing step (ring_draw_fn):
// ring publication runs it on the slot being written.
cursor_rect cursor_composite(const struct presenter* pr, uint8_t* frame, int32_t width, int32_t height);

// One row of n pixels of a masked colour image (blue, green, red, mask) over
// frame pixels: mask 0, the image's colour replaces the pixel's; any other
// mask, it is XORed into the pixel's (so colour 0 leaves the pixel as it is).
// The fourth byte of the frame pixels is not written.
void cursor_masked_row(uint8_t* frame_px, const uint8_t* image_px, size_t n);

// Exact truncated quotient x / 255 for every x from 0 to 65,534 (the blend
// sums reach 255 x 255 = 65,025), without a division.
inline uint32_t cursor_div255(uint32_t x) { return (x + 1 + (x >> 8)) >> 8; }
