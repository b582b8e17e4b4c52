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

// Releases the current section. The platform does not release a bitmap that a
// device context still holds, so the memory context gets its original bitmap
// back first. width and height keep the size of the released section.
static void gdi_drop_section(gdi_capture* g) {
    gdi_os.select_object(g->mem_dc, g->mem_original);
    gdi_os.delete_object(g->section);
    g->section = NULL;
    g->pixels = NULL;
}

// Creates a section of the screen's size and selects it into the memory
// context. 0: done (the desktop line is written); 1: no section.
static int gdi_make_section(gdi_capture* g, int32_t w, int32_t h) {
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
        gdi_os.delete_object(section);
        return 1;
    }
    // The first selection hands out the context's own bitmap; every later one
    // hands it out again, since a section is deselected before it is deleted.
    if (!g->mem_original) g->mem_original = previous;
    g->section = section;
    g->pixels = bits;
    g->width = w;
    g->height = h;
    log_line("eyes(gdi): desktop %dx%d (BitBlt; cursor by presenter)\n", w, h);
    return 0;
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

    if (g->section && (w != g->width || h != g->height)) gdi_drop_section(g);
    if (!g->section && gdi_make_section(g, w, h) != 0) {
        // No section: width and height still hold the last one made, so the
        // next turn tries again whatever the size is then.
        gdi_turn_failed(g, "CreateDIBSection");
        capture_os.sleep(GDI_RETRY_MS);
        return;
    }

    if (gdi_os.bit_blt(g->mem_dc, 0, 0, g->width, g->height, g->screen_dc, 0, 0, g->rop)) {
        // The copy may still sit in the platform's batch: finish it before the
        // pixels are read straight out of the section.
        gdi_os.gdi_flush();
        present_submit(g->pr, g->pixels, (uint32_t)g->width, (uint32_t)g->height, (uint32_t)g->width * 4u);
        g->copied = 1;
        if (capture_health_succeeded(&g->health)) log_line("eyes(gdi): capture recovered\n");
    } else {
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
