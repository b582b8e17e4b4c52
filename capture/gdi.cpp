#include "capture/gdi.h"

#include <cstdlib>
#include <cstring>

#include "capture/display_colour.h"
#include "presenter/presenter.h"
#include "support/log.h"
#include "support/priority.h"

static const char* gdi_getenv(const char* name) { return getenv(name); }

const gdi_os_table gdi_os_real = {
    GetSystemMetrics,
    GetDC,
    CreateCompatibleDC,
    CreateDIBSection,
    SelectObject,
    DeleteObject,
    BitBlt,
    GdiFlush,
    gdi_getenv,
};
gdi_os_table gdi_os = gdi_os_real;

int gdi_init(presenter* pr, int32_t fps) {
    // The choice comes first: main disregards it if this init returns 0.
    pr->compose_cursor = 1;

    capture_args* args = static_cast<capture_args*>(capture_os.malloc_fn(sizeof(capture_args)));
    if (!args) return 0;
    args->presenter = pr;
    args->fps = fps;
    args->session = NULL;

    HANDLE thread = capture_os.create_thread(NULL, 0, gdi_capture_thread, args, 0, NULL);
    if (!thread) {
        capture_os.free_fn(args);
        return 0;
    }
    // The thread is never joined: its handle is not needed.
    capture_os.close_handle(thread);
    // The screen copy of an HDR desktop is its 8-bit form, clipped like the
    // legacy duplication's: say so once.
    if (display_colour_query(NULL).advanced_colour)
        log_line("eyes(gdi): advanced colour is on: colours brighter than SDR white are clipped\n");
    return 1;
}

void gdi_capture_begin(gdi_capture* g, capture_args* args) {
    priority_raise("eyes(gdi)");
    memset(g, 0, sizeof *g);
    g->selected = -1;
    g->pr = args->presenter;
    // The rate comes from the presenter every turn (present_capture_pace),
    // not from the capture_args.
    capture_os.free_fn(args);

    // A context that cannot be had now is asked for again at the next turn
    // (gdi_capture_step), so a null result here is not final.
    g->screen_dc = gdi_os.get_dc(NULL);
    if (g->screen_dc) g->mem_dc = gdi_os.create_compatible_dc(g->screen_dc);
    g->rop = SRCCOPY;
    const char* blt = gdi_os.get_env("DESKRING_GDI_CAPTUREBLT");
    if (blt && strcmp(blt, "1") == 0) {
        g->rop = SRCCOPY | CAPTUREBLT;
        log_line("eyes(gdi): CAPTUREBLT on: layered windows are copied too (slower; the pointer may flicker)\n");
    }
}

// Releases buffer i's section. The platform does not release a bitmap that a
// device context still holds, so the memory context gets its original bitmap
// back first when it holds this one. width and height keep the size of the
// last section made.
static void gdi_drop_buffer(gdi_capture* g, int i) {
    if (g->selected == i) {
        gdi_os.select_object(g->mem_dc, g->mem_original);
        g->selected = -1;
    }
    gdi_os.delete_object(g->buffers[i].section);
    memset(&g->buffers[i], 0, sizeof g->buffers[i]);
}

// Creates a section of the screen's size in buffer i and selects it into the
// memory context. 0: done (the desktop line is written for the first section
// of a size); 1: no section.
static int gdi_make_section(gdi_capture* g, int i, int32_t w, int32_t h, int first_of_size) {
    BITMAPINFO bi;  // 40-byte header and one zeroed colour entry
    memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // rows top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;

    void* bits = NULL;
    HBITMAP section = gdi_os.create_dib_section(g->screen_dc, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    if (section && !bits) {
        // A section without pixels cannot be handed over: counts as not made.
        gdi_os.delete_object(section);
        section = NULL;
    }
    if (!section) {
        log_line("eyes(gdi): CreateDIBSection %dx%d failed\n", w, h);
        return 1;
    }
    HGDIOBJ previous = gdi_os.select_object(g->mem_dc, section);
    if (!previous || previous == HGDI_ERROR) {
        // Not selected: a copy would not land in it. Drop it and try again.
        // The context still holds what it held.
        gdi_os.delete_object(section);
        return 1;
    }
    // The first selection hands out the context's own bitmap; a later one
    // hands out the section selected before, or the context's own bitmap
    // again after a section was deselected to be deleted.
    if (!g->mem_original) g->mem_original = previous;
    g->selected = i;
    g->buffers[i].section = section;
    g->buffers[i].pixels = bits;
    g->buffers[i].width = w;
    g->buffers[i].height = h;
    g->width = w;
    g->height = h;
    if (first_of_size) log_line("eyes(gdi): desktop %dx%d (BitBlt; cursor by presenter)\n", w, h);
    return 0;
}

// The presenter holds one section and the newest frame waits in the other:
// a copy now would drop that frame, and the whole BitBlt that made it would
// have gone to waste. Waits instead for the presenter to take it (giving the
// other section back), polling every millisecond, until the publication that
// frame waits for is due and GDI_TAKE_GRACE_MS more: a presenter that stalls,
// pauses or stops meanwhile does not hold the capture side up for longer.
static void gdi_wait_for_take(gdi_capture* g) {
    int untaken = 0;
    present_pace pace = present_capture_pace(g->pr, &untaken);
    uint64_t now = present_clock_ns();
    uint64_t from = pace.due_ns > now ? pace.due_ns : now;
    uint64_t limit = now + (uint64_t)PRESENT_CAPTURE_MAX_WAIT_MS * 1000000u;
    uint64_t until = from + (uint64_t)GDI_TAKE_GRACE_MS * 1000000u;
    if (until > limit) until = limit;
    while (untaken && !pace.idle && now < until) {
        capture_os.sleep(1);
        pace = present_capture_pace(g->pr, &untaken);
        now = present_clock_ns();
    }
}

// The buffer the next copy of a w x h screen goes into, made when there is
// none to be had: sections of another size go once the presenter no longer
// holds them, and of the sections of this size the presenter may hold one.
// -1: no section could be made (nor selected).
static int gdi_buffer_for(gdi_capture* g, int32_t w, int32_t h, int* dropped) {
    *dropped = 0;
    uint32_t stale = 0, usable = 0;
    for (int i = 0; i < GDI_BUFFERS; i++) {
        const gdi_buffer& b = g->buffers[i];
        if (!b.section) continue;
        if (b.width == w && b.height == h) usable |= 1u << i;
        else stale |= 1u << i;
    }
    if (stale) {
        uint32_t held = present_lend_withdraw(g->pr, stale);
        for (int i = 0; i < GDI_BUFFERS; i++)
            if ((stale & ~held) & (1u << i)) gdi_drop_buffer(g, i);
    }
    int i = -1;
    if (usable) {
        int waits = 0;
        i = present_lend_claim_free(g->pr, usable, &waits);
        // Two sections of this size: the presenter holds the other one.
        if (i < 0 && waits && (usable & (usable - 1u))) gdi_wait_for_take(g);
        // The section given back if it was taken at last; if still not, the
        // waiting frame is dropped for the newer copy, as a copied frame not
        // yet taken is overwritten.
        if (i < 0) i = present_lend_claim(g->pr, usable, dropped);
    }
    if (i >= 0) {
        if (g->selected == i) return i;
        HGDIOBJ previous = gdi_os.select_object(g->mem_dc, g->buffers[i].section);
        if (!previous || previous == HGDI_ERROR) {
            if (*dropped) present_lend_restore(g->pr, i);
            return -1;
        }
        g->selected = i;
        return i;
    }
    // None of this size, or the presenter holds the only one: one more. The
    // presenter holds at most one buffer, so one is always empty here.
    for (i = 0; i < GDI_BUFFERS; i++)
        if (!g->buffers[i].section) return gdi_make_section(g, i, w, h, usable == 0) == 0 ? i : -1;
    return -1;
}

// A turn that could not copy: `what` names the call that failed. When no copy
// has worked since the start, the likely cause follows the failing line: no
// display to copy from (under Wine, a DISPLAY that names no running X server).
static void gdi_turn_failed(gdi_capture* g, const char* what) {
    if (!capture_health_failed(&g->health, capture_os.get_tick_count())) return;
    log_line("eyes(gdi): capture failing for 1 s (%s)\n", what);
    if (!g->copied)
        log_line("eyes(gdi): no screen copy has worked since the start: no display to copy? (under Wine: DISPLAY "
                 "must name a running X server)\n");
}

// The end of a turn that copied (or whose BitBlt failed): sleep until the
// next copy is due, one interval after this one was, so that the copy's own
// time is part of the interval.
static void gdi_pace(gdi_capture* g, uint64_t due_ns, uint32_t interval_ns) {
    uint64_t now = present_clock_ns();
    uint64_t next = due_ns + interval_ns;
    // Later than that already (a slow copy, a stall): again from now, no
    // catching up.
    if (now >= next) {
        g->next_ns = now;
        capture_os.sleep(0);
        return;
    }
    g->next_ns = next;
    capture_os.sleep((DWORD)((next - now + 999999) / 1000000));
}

static void gdi_capture_turn(gdi_capture* g) {
    present_pace pace = present_capture_pace(g->pr, NULL);
    if (pace.idle) {
        // Paused or stopped: nothing is published, so nothing is copied.
        capture_os.sleep(PRESENT_CAPTURE_POLL_MS);
        return;
    }
    // The time the previous turn slept to; the first copy is due at once.
    uint64_t due_ns = g->next_ns ? g->next_ns : present_clock_ns();

    // The size is read every turn: a display change shows up here.
    int32_t w = gdi_os.get_system_metrics(SM_CXSCREEN);
    int32_t h = gdi_os.get_system_metrics(SM_CYSCREEN);
    if (w <= 0 || h <= 0) {
        gdi_turn_failed(g, "GetSystemMetrics");
        capture_os.sleep(GDI_RETRY_MS);
        return;
    }
    if (!g->screen_dc) g->screen_dc = gdi_os.get_dc(NULL);
    if (g->screen_dc && !g->mem_dc) g->mem_dc = gdi_os.create_compatible_dc(g->screen_dc);
    if (!g->screen_dc || !g->mem_dc) {
        gdi_turn_failed(g, g->screen_dc ? "CreateCompatibleDC" : "GetDC");
        capture_os.sleep(GDI_RETRY_MS);
        return;
    }

    int dropped = 0;
    int i = gdi_buffer_for(g, w, h, &dropped);
    if (i < 0) {
        // No section: the next turn tries again whatever the size is then.
        gdi_turn_failed(g, "CreateDIBSection");
        capture_os.sleep(GDI_RETRY_MS);
        return;
    }

    const gdi_buffer& b = g->buffers[i];
    if (gdi_os.bit_blt(g->mem_dc, 0, 0, b.width, b.height, g->screen_dc, 0, 0, g->rop)) {
        // The copy may still sit in the platform's batch: finish it before the
        // pixels are read straight out of the section.
        gdi_os.gdi_flush();
        // Lent, not copied: the presenter publishes from the section; one
        // too large to keep whole is copied (scaled) into its buffers.
        uint32_t bw = (uint32_t)b.width, bh = (uint32_t)b.height;
        if (present_lend(g->pr, i, b.pixels, bw, bh, bw * 4u, NULL) != 0) present_submit(g->pr, b.pixels, bw, bh, bw * 4u);
        g->copied = 1;
        if (capture_health_succeeded(&g->health)) log_line("eyes(gdi): capture recovered\n");
    } else {
        // A failed copy leaves the section as it was: a frame of it that was
        // waiting to be taken waits again.
        if (dropped) present_lend_restore(g->pr, i);
        gdi_turn_failed(g, "BitBlt");
    }
    gdi_pace(g, due_ns, pace.rate.interval_ns);
}

void gdi_capture_step(gdi_capture* g) {
    gdi_capture_turn(g);
    present_report_capture(g->pr, capture_health_flags(&g->health));
}

DWORD WINAPI gdi_capture_thread(LPVOID arg) {
    gdi_capture g;
    gdi_capture_begin(&g, static_cast<capture_args*>(arg));
    for (;;) gdi_capture_step(&g);
}
