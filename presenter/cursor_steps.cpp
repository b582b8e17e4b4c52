// Steps of animated cursors (presenter/cursor.h). Main thread only, like the
// rest of the cursor cache.
#include <cstring>

#include "presenter/cursor.h"
#include "presenter/presenter.h"

// A step drawn over black, copied out of the bitmap before the same step is
// drawn over white into it; rows of 256 pixels.
static uint8_t step_black[(size_t)CURSOR_MAX_SIDE * CURSOR_MAX_SIDE * 4];
static const size_t STEP_ROW_BYTES = (size_t)CURSOR_MAX_SIDE * 4;

// The bitmap the steps are drawn into, made the first time a cursor is read
// and kept. 0: there is none.
static int steps_surface(presenter* pr) {
    if (pr->cursor_step_dc) return 1;
    BITMAPINFO bi;
    memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = CURSOR_MAX_SIDE;
    bi.bmiHeader.biHeight = -CURSOR_MAX_SIDE;  // rows top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC dc = cursor_os.create_compatible_dc(NULL);
    if (!dc) return 0;
    void* bits = NULL;
    HBITMAP bitmap = cursor_os.create_dib_section(dc, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    HGDIOBJ before = bitmap && bits ? cursor_os.select_object(dc, bitmap) : NULL;
    if (!before) {
        if (bitmap) cursor_os.delete_object(bitmap);
        cursor_os.delete_dc(dc);
        return 0;
    }
    pr->cursor_step_dc = dc;
    pr->cursor_step_bitmap = bitmap;
    pr->cursor_step_before = before;
    pr->cursor_step_bits = static_cast<uint8_t*>(bits);
    return 1;
}

void cursor_steps_close(presenter* pr) {
    if (!pr->cursor_step_dc) return;
    cursor_os.select_object(pr->cursor_step_dc, pr->cursor_step_before);
    cursor_os.delete_object(pr->cursor_step_bitmap);
    cursor_os.delete_dc(pr->cursor_step_dc);
    pr->cursor_step_dc = NULL;
    pr->cursor_step_bitmap = NULL;
    pr->cursor_step_before = NULL;
    pr->cursor_step_bits = NULL;
}

// The cached image's rows of the bitmap set to one byte value.
static void steps_fill(presenter* pr, uint8_t value) {
    for (int32_t r = 0; r < pr->cursor_h; r++)
        memset(pr->cursor_step_bits + (size_t)r * STEP_ROW_BYTES, value, (size_t)pr->cursor_w * 4);
}

static int steps_draw(presenter* pr, HCURSOR handle, UINT step) {
    BOOL ok = cursor_os.draw_icon_ex(pr->cursor_step_dc, 0, 0, handle, pr->cursor_w, pr->cursor_h, step, NULL,
                                     DI_NORMAL);
    // The bitmap's bytes are read directly: whatever drawing the platform
    // still holds back is done first.
    cursor_os.gdi_flush();
    return ok != 0;
}

// Step `step` over black (into step_black) and over white (left in the
// bitmap). 0: refused.
static int steps_render(presenter* pr, HCURSOR handle, uint32_t step) {
    steps_fill(pr, 0);
    if (!steps_draw(pr, handle, step)) return 0;
    for (int32_t r = 0; r < pr->cursor_h; r++)
        memcpy(step_black + (size_t)r * STEP_ROW_BYTES, pr->cursor_step_bits + (size_t)r * STEP_ROW_BYTES,
               (size_t)pr->cursor_w * 4);
    steps_fill(pr, 0xFF);
    return steps_draw(pr, handle, step);
}

// The rendered step into the cache, in the kind of image the cursor has.
// 1: the cache changed.
static int steps_take(presenter* pr) {
    int differs = 0;
    for (int32_t r = 0; r < pr->cursor_h; r++) {
        const uint8_t* b = step_black + (size_t)r * STEP_ROW_BYTES;
        const uint8_t* w = pr->cursor_step_bits + (size_t)r * STEP_ROW_BYTES;
        for (int32_t j = 0; j < pr->cursor_w; j++, b += 4, w += 4) {
            size_t e = (size_t)r * pr->cursor_w + j;
            if (pr->cursor_mono) {
                // Over black and over white: the same (opaque black or white),
                // black then white (transparent), white then black (inverted).
                int sb = b[0] + b[1] + b[2], sw = w[0] + w[1] + w[2];
                uint8_t a = sb != sw, x = sb == sw ? sb >= 384 : sb > sw;
                differs |= pr->cursor_and[e] != a || pr->cursor_xor[e] != x;
                pr->cursor_and[e] = a;
                pr->cursor_xor[e] = x;
                continue;
            }
            int spread = 0;
            for (int k = 0; k < 3; k++)
                if (w[k] - b[k] > spread) spread = w[k] - b[k];
            uint32_t alpha = 255u - (uint32_t)spread;
            uint8_t px[4];
            for (int k = 0; k < 3; k++) {
                uint32_t c = alpha ? (b[k] * 255u + alpha / 2) / alpha : 0;
                px[k] = (uint8_t)(c > 255 ? 255 : c);
            }
            px[3] = (uint8_t)alpha;
            uint8_t* d = pr->cursor_rgba + e * 4;
            differs |= memcmp(d, px, 4) != 0;
            memcpy(d, px, 4);
        }
    }
    if (!pr->cursor_mono && pr->cursor_masked) {
        pr->cursor_masked = 0;  // the steps carry alpha
        differs = 1;
    }
    return differs;
}

void cursor_steps_start(presenter* pr, HCURSOR handle) {
    pr->cursor_animated = 0;
    pr->cursor_step = 0;
    pr->cursor_step_count = 0;
    if (pr->cursor_w <= 0 || pr->cursor_h <= 0 || !steps_surface(pr)) return;
    // Any other cursor ignores the step and is drawn.
    if (steps_draw(pr, handle, CURSOR_STEP_PROBE)) return;
    if (!steps_render(pr, handle, 0)) return;
    steps_take(pr);
    pr->cursor_animated = 1;
    pr->cursor_step_tick = cursor_os.get_tick_count();
}

int cursor_steps_advance(presenter* pr, HCURSOR handle) {
    if (!pr->cursor_animated) return 0;
    uint32_t elapsed = cursor_os.get_tick_count() - pr->cursor_step_tick;
    if (elapsed < CURSOR_STEP_MS) return 0;
    uint32_t steps = elapsed / CURSOR_STEP_MS;  // more than one when the polls came late
    pr->cursor_step_tick += steps * CURSOR_STEP_MS;
    uint64_t next = (uint64_t)pr->cursor_step + steps;
    if (pr->cursor_step_count) next %= pr->cursor_step_count;
    if (next > CURSOR_STEP_PROBE || !steps_render(pr, handle, (uint32_t)next)) {
        // Past the last step: the first one refused after one more is the
        // count of steps.
        if (steps == 1 && next > 0 && next <= CURSOR_STEP_PROBE) pr->cursor_step_count = (uint32_t)next;
        next = 0;
        if (pr->cursor_step_count == 1 || !steps_render(pr, handle, 0)) {
            // One step only, or none drawn any more: the cache keeps the
            // image it holds.
            pr->cursor_animated = 0;
            return 0;
        }
    }
    pr->cursor_step = (uint32_t)next;
    return steps_take(pr);
}
