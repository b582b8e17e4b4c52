#include "capture/dda_pointer.h"

#include <cstring>

#include "presenter/cursor_feed.h"
#include "presenter/presenter.h"

namespace {

void shape_empty(cursor_shape* out) {
    out->w = 0;
    out->h = 0;
    out->kind = CURSOR_KIND_COLOUR;
}

}  // namespace

void dda_pointer_shape_convert(const DXGI_OUTDUPL_POINTER_SHAPE_INFO* info, const uint8_t* buf, uint32_t size,
                               cursor_shape* out) {
    shape_empty(out);
    out->hotspot_x = (uint32_t)info->HotSpot.x;
    out->hotspot_y = (uint32_t)info->HotSpot.y;
    uint64_t width = info->Width, pitch = info->Pitch;
    if (width == 0 || info->Height == 0 || !buf) return;

    if (info->Type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME) {
        uint64_t rows = info->Height / 2;  // an odd last row belongs to neither mask
        if (rows == 0 || pitch < (width + 7) / 8 || pitch * rows * 2 > size) return;
        int32_t w = width > (uint64_t)CURSOR_MAX_SIDE ? CURSOR_MAX_SIDE : (int32_t)width;
        int32_t h = rows > (uint64_t)CURSOR_MAX_SIDE ? CURSOR_MAX_SIDE : (int32_t)rows;
        for (int32_t r = 0; r < h; r++) {
            const uint8_t* a = buf + (size_t)r * pitch;
            const uint8_t* x = buf + (size_t)(rows + (uint64_t)r) * pitch;
            uint8_t* ao = out->and_mask + (size_t)r * w;
            uint8_t* xo = out->xor_mask + (size_t)r * w;
            for (int32_t j = 0; j < w; j++) {
                ao[j] = (uint8_t)((a[j >> 3] >> (7 - (j & 7))) & 1);
                xo[j] = (uint8_t)((x[j >> 3] >> (7 - (j & 7))) & 1);
            }
        }
        out->kind = CURSOR_KIND_MONO;
        out->w = w;
        out->h = h;
        return;
    }
    if (info->Type != DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR && info->Type != DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR)
        return;
    uint64_t rows = info->Height;
    if (pitch < width * 4 || pitch * (rows - 1) + width * 4 > size) return;
    int32_t w = width > (uint64_t)CURSOR_MAX_SIDE ? CURSOR_MAX_SIDE : (int32_t)width;
    int32_t h = rows > (uint64_t)CURSOR_MAX_SIDE ? CURSOR_MAX_SIDE : (int32_t)rows;
    for (int32_t r = 0; r < h; r++) memcpy(out->rgba + (size_t)r * w * 4, buf + (size_t)r * pitch, (size_t)w * 4);
    out->kind = info->Type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR ? CURSOR_KIND_COLOUR : CURSOR_KIND_MASKED;
    out->w = w;
    out->h = h;
}

void dda_pointer_update(presenter* pr, dda_pointer* p, IDXGIOutputDuplication* dup, const DXGI_OUTDUPL_FRAME_INFO* info) {
    if (!pr->cursor_feed) return;
    cursor_report rep;
    memset(&rep, 0, sizeof rep);
    int news = 0;
    // The position and visibility are new only when the pointer was updated;
    // the position is meaningful only while the pointer is visible.
    if (info->LastMouseUpdateTime.QuadPart != 0) {
        news = 1;
        p->visible = info->PointerPosition.Visible ? 1 : 0;
        if (p->visible) {
            p->left = info->PointerPosition.Position.x;
            p->top = info->PointerPosition.Position.y;
        }
    }
    if (info->PointerShapeBufferSize != 0 && dup && p->buffer) {
        cursor_shape* s = cursor_feed_spare(pr);
        DXGI_OUTDUPL_POINTER_SHAPE_INFO si;
        memset(&si, 0, sizeof si);
        UINT required = 0;
        HRESULT hr = dup->GetFramePointerShape(DDA_POINTER_BUFFER_BYTES, p->buffer, &required, &si);
        if (SUCCEEDED(hr)) {
            uint32_t valid = info->PointerShapeBufferSize < DDA_POINTER_BUFFER_BYTES ? info->PointerShapeBufferSize
                                                                                     : DDA_POINTER_BUFFER_BYTES;
            dda_pointer_shape_convert(&si, p->buffer, valid, s);
            rep.has_shape = 1;
        } else if (hr == DXGI_ERROR_MORE_DATA) {
            // Larger than any pointer drawn here: nothing rather than the old one.
            shape_empty(s);
            s->hotspot_x = 0;
            s->hotspot_y = 0;
            rep.has_shape = 1;
        }
        if (rep.has_shape) {
            news = 1;
            p->hotspot_x = s->hotspot_x;
            p->hotspot_y = s->hotspot_y;
        }
    }
    if (!news) return;
    // The presenter places the image at its hot spot's position less the hot
    // spot, which is the reported top-left again.
    rep.has_position = 1;
    rep.visible = p->visible;
    rep.x = (int32_t)((uint32_t)p->left + p->hotspot_x);
    rep.y = (int32_t)((uint32_t)p->top + p->hotspot_y);
    cursor_feed_post(pr, &rep);
}
