// The duplication's own pointer: what each acquisition reports about the
// pointer (DXGI_OUTDUPL_FRAME_INFO: its position and visibility when
// LastMouseUpdateTime is not 0, a new shape when PointerShapeBufferSize is not
// 0, read with GetFramePointerShape before the frame is released), turned into
// the presenter's cursor feed (presenter/cursor_feed.h). The shape is the one
// the system draws, at its drawn size (enlarged pointers, animation frames).
//
// Threads and ownership: the capture thread that owns the duplication, only;
// the dda_pointer record and its shape buffer belong to the backend's session.
// The spare shape record it fills belongs to the capture thread between posts.
#pragma once

#include <cstdint>
#include <windows.h>
#include <dxgi1_2.h>

struct presenter;
struct cursor_shape;

// Room for GetFramePointerShape: a 512 x 512 colour pointer. A larger one is
// posted as an empty shape (nothing drawn) rather than left stale.
static const uint32_t DDA_POINTER_BUFFER_BYTES = 512u * 512u * 4u;

struct dda_pointer {
    uint8_t* buffer;                // DDA_POINTER_BUFFER_BYTES, the session's
    int32_t visible;                // as last reported (0 until the first report)
    int32_t left, top;              // the shape's top-left, in desktop pixels of the output
    uint32_t hotspot_x, hotspot_y;  // of the shape last posted
};

// Converts GetFramePointerShape's output (`size` valid bytes) into `out`: at
// most its top-left 256 x 256 pixels, hot spot as reported.
//   - monochrome (1): Height rows of 1-bit masks, the AND mask's rows on top,
//     the XOR mask's below (Height / 2 pointer rows), most significant bit
//     leftmost;
//   - colour (2): 32-bit blue, green, red, alpha;
//   - masked colour (4): 32-bit blue, green, red, mask (0: the colour
//     replaces the desktop, 0xFF: it is XORed into it).
// Any other type, or a pitch or size that the rows do not fit in, gives an
// empty shape (w and h 0).
void dda_pointer_shape_convert(const DXGI_OUTDUPL_POINTER_SHAPE_INFO* info, const uint8_t* buf, uint32_t size,
                               cursor_shape* out);

// One acquisition's pointer news, posted to the presenter's feed (nothing
// when the frame reports neither a position nor a shape, or the presenter has
// no feed). `dup` is the duplication the frame was acquired from, before
// ReleaseFrame. The position posted is the hot spot's: the reported top-left
// plus the current shape's hot spot. A shape GetFramePointerShape cannot
// return (any failure but a too small buffer) keeps the previous one.
void dda_pointer_update(struct presenter* pr, dda_pointer* p, IDXGIOutputDuplication* dup,
                        const DXGI_OUTDUPL_FRAME_INFO* info);
