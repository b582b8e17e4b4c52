// The dda backend itself, in this process, on the tests' fake DXGI world
// (tests/capture/dxgi_fake.h): dda_init, its capture thread (created through
// capture_os, which the benchmark wraps to learn the thread), its
// acquisition, staging copy, metadata reading and lending, with the
// presenter loop (present_pass) on the benchmark's thread at 60 fps, as the
// producer runs them. The fake's desktop is the benchmark's own: it presents
// 60 images a second on the real clock (image k at start + k / 60 s; an
// acquisition before the next image waits for it, as AcquireNextFrame does).
//
// Each row's figure is the producer's CPU per published frame: the capture
// thread's and the presenter thread's (the kernel's scheduler times of the
// two Unix threads), less the time spent inside the fake's methods on the
// capture thread (its CopyResource stands for the device's copy, its
// AcquireNextFrame for the desktop's drawing), over the frames the header's
// frame_count counts. The fake's methods are timed in wall time on the
// calling thread: Wine gives a thread's CPU time only in steps of the
// kernel's clock tick or coarser (GetThreadTimes: 10 ms), far more than a
// method takes. The capture thread's time waiting on a run queue in the same
// windows bounds what wall time can overstate. The fake's device memory is
// the platform's (fake_world::platform_memory): the staging texture comes
// from memory, not from this processor's caches, and Map copies nothing.
//
// Threads: the benchmark's thread, and the capture thread dda starts, which
// runs the fake and the desktop (the world is that thread's while it runs;
// the benchmark thread only sets what the desktop shows and reads the
// meter's counters). At the end the capture thread is parked inside
// AcquireNextFrame for good, and the world is freed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/rig.h"
#include "bench/unix_proc.h"
#include "capture/capture_os.h"
#include "capture/dda.h"
#include "deskring/deskring.h"
#include "presenter/cursor_feed.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/ring.h"
#include "support/log.h"
#include "tests/capture/dxgi_fake.h"

#include <gtest/gtest.h>

namespace {

using namespace dxgi_fake;

const uint32_t IMAGES_PER_S = 60;
const uint32_t FPS = 60;

// What the desktop shows.
struct dda_case {
    const char* what;
    int si;      // BENCH_SIZES
    int moving;  // 1: windows move (moves and dirty rects); 0: every image changed everywhere
};
const dda_case CASES[] = {
    {"whole-frame change", 0, 0},
    {"whole-frame change", 1, 0},
    {"1 % changing (moving windows)", 1, 1},
};
const int CASE_COUNT = (int)(sizeof CASES / sizeof CASES[0]);
const int PARK = -1;

// Four windows of 240 x 86 pixels, each in a band of rows of its own, moving
// 7 pixels across and one up or down per image: each image changes the
// windows' new places (moved) and what they uncover (dirty), about 1 % of a
// 3840 x 2160 desktop.
const int32_t WIN_W = 240, WIN_H = 86, WINDOWS = 4;
const uint32_t BACKGROUND = 0x00336699u;
struct moving_window {
    int32_t x, y, dx, dy, y0;
};

// The benchmark's desktop, which the fake's AcquireNextFrame asks for every
// image (fake_world::desktop).
struct bench_desktop {
    std::atomic<int> want{0};           // the case to show (CASES), or PARK; set by the benchmark thread
    std::atomic<int> shown{-1};         // the case the last image showed
    std::atomic<int64_t> newest{-1};    // the number of the last image presented
    std::atomic<uint64_t> images{0};    // images handed to the duplication
    HANDLE parked = nullptr;            // set once the capture thread stays for good
    fake_meter meter;
    // The capture thread's.
    double start = 0;                   // image k is presented at start + k / IMAGES_PER_S
    int64_t last = -1;                  // the image handed over last
    moving_window win[WINDOWS];
    std::vector<uint8_t> moved;         // a window's pixels on their way
};
bench_desktop* g_desk;

uint32_t* row_of(fake_obj* s, int32_t y) {
    return reinterpret_cast<uint32_t*>(W->buffers[s->data].data() + (size_t)y * s->pitch);
}
void fill_rect(fake_obj* s, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t v) {
    for (int32_t r = y; r < y + h; r++) {
        uint32_t* p = row_of(s, r) + x;
        for (int32_t c = 0; c < w; c++) p[c] = v;
    }
}
RECT rect_of(int32_t x, int32_t y, int32_t w, int32_t h) { return RECT{x, y, x + w, y + h}; }

// The windows at their starting places, drawn over the desktop.
void place_windows(bench_desktop* d, fake_obj* s) {
    for (int i = 0; i < WINDOWS; i++) {
        moving_window& m = d->win[i];
        m = moving_window{200 + 800 * i, 250 + 450 * i, 7, 1, 250 + 450 * i};
        for (int32_t y = 0; y < WIN_H; y++)
            for (int32_t x = 0; x < WIN_W; x++) row_of(s, m.y + y)[m.x + x] = 0xFF000000u | (uint32_t)i << 22 | (uint32_t)y << 8 | (uint32_t)x;
    }
}

// `steps` images of the windows' moves, drawn as one change (the
// duplication coalesces the images a slow reader has not acquired): each
// window copied to its new place, a move rectangle; what it uncovered
// painted with the background, dirty rectangles (moves apply first).
void move_windows(bench_desktop* d, fake_obj* s, int64_t steps, frame_meta* told) {
    int32_t sw = (int32_t)s->desc.Width;
    d->moved.resize((size_t)WIN_W * WIN_H * 4);
    uint32_t* tmp = reinterpret_cast<uint32_t*>(d->moved.data());
    for (int i = 0; i < WINDOWS; i++) {
        moving_window& m = d->win[i];
        RECT was = rect_of(m.x, m.y, WIN_W, WIN_H);
        for (int64_t k = 0; k < steps && k < 64; k++) {
            if (m.x + m.dx < 0 || m.x + m.dx + WIN_W > sw) m.dx = -m.dx;
            m.x += m.dx;
            if (m.y + m.dy < m.y0 - 8 || m.y + m.dy > m.y0 + 8) m.dy = -m.dy;
            m.y += m.dy;
        }
        RECT now = rect_of(m.x, m.y, WIN_W, WIN_H);
        for (int32_t y = 0; y < WIN_H; y++) memcpy(tmp + (size_t)y * WIN_W, row_of(s, was.top + y) + was.left, WIN_W * 4);
        for (int32_t y = 0; y < WIN_H; y++) memcpy(row_of(s, now.top + y) + now.left, tmp + (size_t)y * WIN_W, WIN_W * 4);
        DXGI_OUTDUPL_MOVE_RECT mv;
        mv.SourcePoint = POINT{was.left, was.top};
        mv.DestinationRect = now;
        told->moves.push_back(mv);
        // What it uncovered: the old place less the new, as bands above and
        // below and pieces left and right.
        RECT parts[4] = {
            {was.left, was.top, was.right, std::min(now.top, was.bottom)},
            {was.left, std::max(now.bottom, was.top), was.right, was.bottom},
            {was.left, std::max(was.top, now.top), std::min(now.left, was.right), std::min(was.bottom, now.bottom)},
            {std::max(now.right, was.left), std::max(was.top, now.top), was.right, std::min(was.bottom, now.bottom)},
        };
        for (const RECT& p : parts) {
            if (p.right <= p.left || p.bottom <= p.top) continue;
            fill_rect(s, p.left, p.top, p.right - p.left, p.bottom - p.top, BACKGROUND);
            told->dirty.push_back(p);
        }
    }
}

// The fake's AcquireNextFrame asks for an image: waits for the desktop to
// present the next one (the wait is counted apart: no work), then draws the
// case wanted into the surface and says what changed.
void desktop_image(bench_desktop* d, fake_obj* s, frame_meta* told) {
    int want = d->want.load();
    if (want == PARK) {
        SetEvent(d->parked);
        for (;;) Sleep(INFINITE);
    }
    int64_t k = (int64_t)std::floor((bench_now() - d->start) * IMAGES_PER_S);
    if (k <= d->last) {
        k = d->last + 1;
        double at = d->start + (double)k / IMAGES_PER_S;
        int64_t w0 = bench_counter();
        for (double now = bench_now(); now < at; now = bench_now()) Sleep((DWORD)std::ceil((at - now) * 1e3));
        d->meter.waited += bench_counter() - w0;
    }
    told->accumulated = d->last < 0 ? 1u : (UINT)(k - d->last);
    int64_t steps = d->last < 0 ? 1 : k - d->last;
    d->last = k;
    d->newest = k;
    d->images++;
    const dda_case& c = CASES[want];
    if (want != d->shown.load()) {
        // Another case: a new desktop, reported changed everywhere.
        set_surface(*W, BENCH_SIZES[c.si].w, BENCH_SIZES[c.si].h, DXGI_FORMAT_B8G8R8A8_UNORM);
        if (c.moving) place_windows(d, s);
        d->shown = want;
        return;
    }
    if (c.moving) {
        move_windows(d, s, steps, told);
        return;
    }
    // Changed everywhere (no rectangles reported): each row stamped with
    // the image's number, which the published frames are checked for.
    for (uint32_t y = 0; y < s->desc.Height; y++) {
        uint32_t* p = row_of(s, (int32_t)y);
        for (int i = 0; i < 16; i++) p[i] = (uint32_t)k;
    }
}

// ---- the capture thread, as the benchmark sees it --------------------------------------------

const wchar_t CAPTURE_NAME_W[] = L"dda capture";
const char CAPTURE_NAME[] = "dda capture";

typedef HRESULT(WINAPI* set_description_fn)(HANDLE, PCWSTR);
void name_thread(const wchar_t* name) {
    set_description_fn set = reinterpret_cast<set_description_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetThreadDescription")));
    if (set) set(GetCurrentThread(), name);
}

struct thread_start {
    LPTHREAD_START_ROUTINE body;
    LPVOID arg;
};
thread_start g_start;
HANDLE g_capture_thread;  // the benchmark's own handle to it

DWORD WINAPI named_capture_thread(LPVOID) {
    name_thread(CAPTURE_NAME_W);
    return g_start.body(g_start.arg);
}
// capture_os.create_thread: the real thread, named (so that its Unix thread
// can be found) and kept.
HANDLE WINAPI bench_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE body, LPVOID arg,
                                  DWORD flags, LPDWORD id) {
    g_start = thread_start{body, arg};
    HANDLE h = CreateThread(sa, stack, named_capture_thread, NULL, flags, id);
    if (h) DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &g_capture_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return h;
}

std::vector<std::string>* g_lines;
void keep_line(const char* line) { g_lines->push_back(line); }

// ---- the producer's two threads' CPU -----------------------------------------------------------

uint64_t g_passes;  // presenter passes made (pass)

struct thread_clocks {
    int unix;                    // 1: the kernel's scheduler times of both threads; 0: GetThreadTimes
    proc_thread_file main, capture;
};
struct reading {
    double main_s, capture_s, capture_wait_s;
    int64_t fake[METER_KINDS], waited, calls;
    uint64_t frames, images, passes;
};

double filetime_s(const FILETIME& a, const FILETIME& b) {
    return (double)(((uint64_t)a.dwHighDateTime << 32 | a.dwLowDateTime) + ((uint64_t)b.dwHighDateTime << 32 | b.dwLowDateTime)) *
           100e-9;
}

// One reading of everything a window's figure comes from. 0 while the
// capture thread is running, unless `anyway` (its figures are brought up to
// date only when it stops): the caller tries again after its next pass.
int read_clocks(thread_clocks* c, bench_desktop* d, presenter* pr, int anyway, reading* out) {
    char state = '?';
    if (c->unix) {
        if (proc_thread_read(&c->capture, &out->capture_s, &out->capture_wait_s, &state) != 0) return 0;
        if (state == 'R' && !anyway) return 0;
        SwitchToThread();  // this thread's own figures brought up to date
        double wait;
        if (proc_thread_read(&c->main, &out->main_s, &wait, &state) != 0) return 0;
    } else {
        FILETIME cr, ex, k, u;
        if (!GetThreadTimes(g_capture_thread, &cr, &ex, &k, &u)) return 0;
        out->capture_s = filetime_s(k, u);
        out->capture_wait_s = NAN;
        if (!GetThreadTimes(GetCurrentThread(), &cr, &ex, &k, &u)) return 0;
        out->main_s = filetime_s(k, u);
    }
    out->calls = 0;
    for (int i = 0; i < METER_KINDS; i++) {
        out->fake[i] = d->meter.ticks[i];
        out->calls += d->meter.calls[i];
    }
    out->waited = d->meter.waited;
    out->frames = pr->contract.producer->frame_count;
    out->images = d->images;
    out->passes = g_passes;
    return 1;
}

// One presenter pass; 1 when it published.
int pass(presenter* pr, present_loop* loop) {
    g_passes++;
    uint64_t before = pr->contract.producer->frame_count;
    present_pass(pr, loop);
    return pr->contract.producer->frame_count != before;
}

// Passes for `seconds`, then until a reading is had (after a publication,
// when the capture thread is between images).
void run_for(presenter* pr, present_loop* loop, double seconds, thread_clocks* c, bench_desktop* d, reading* out) {
    double end = bench_now() + seconds;
    for (;;) {
        int published = pass(pr, loop);
        if (bench_now() >= end && published && read_clocks(c, d, pr, 0, out)) return;
        // No publication with the capture thread between images for 2 s:
        // what there is.
        if (bench_now() > end + 2 && read_clocks(c, d, pr, 1, out)) return;
    }
}

// What one window cost per published frame.
struct window_cost {
    double producer_ms, capture_ms, main_ms, fake_ms, fake_kind_ms[METER_KINDS], wait_ms, frames, images;
    double passes;  // presenter passes per published frame
};
window_cost cost_of(const reading& a, const reading& b) {
    window_cost w;
    double f = (double)bench_frequency();
    w.frames = (double)(b.frames - a.frames);
    w.images = (double)(b.images - a.images);
    w.passes = w.frames > 0 ? (double)(b.passes - a.passes) / w.frames : NAN;
    double per = w.frames > 0 ? 1e3 / w.frames : NAN;
    double fake_s = -(double)(b.waited - a.waited) / f;
    for (int i = 0; i < METER_KINDS; i++) {
        double s = (double)(b.fake[i] - a.fake[i]) / f;
        if (i == METER_ACQUIRE) s -= (double)(b.waited - a.waited) / f;
        w.fake_kind_ms[i] = s * per;
        fake_s += (double)(b.fake[i] - a.fake[i]) / f;
    }
    w.fake_ms = fake_s * per;
    w.capture_ms = (b.capture_s - a.capture_s) * per;
    w.main_ms = (b.main_s - a.main_s) * per;
    w.wait_ms = (b.capture_wait_s - a.capture_wait_s) * per;
    w.producer_ms = w.capture_ms - w.fake_ms + w.main_ms;
    return w;
}

double median_of(const std::vector<window_cost>& w, double window_cost::*field) {
    std::vector<double> v;
    for (const window_cost& x : w) v.push_back(x.*field);
    return bench_summarize(v).median;
}
double median_of_kind(const std::vector<window_cost>& w, int kind) {
    std::vector<double> v;
    for (const window_cost& x : w) v.push_back(x.fake_kind_ms[kind]);
    return bench_summarize(v).median;
}

// The newest published frame, read as a consumer reads it.
int read_newest(bench_rig* m, std::vector<uint8_t>* px, deskring_frame_info* info) {
    deskring* reader = nullptr;
    if (deskring_attach_memory(m->region.base, DESKRING_CONTRACT_REGION_BYTES, &reader) != DESKRING_OK) return 1;
    px->resize((size_t)3840 * 2160 * 4);
    int rc = deskring_read_frame(reader, px->data(), px->size(), info);
    deskring_detach(reader);
    return rc == DESKRING_OK ? 0 : 1;
}

// Whether a frame of a whole-frame case is one image: every row carries the
// same image's stamp, one of the last few presented.
std::string stamp_check(bench_rig* m, bench_desktop* d) {
    std::vector<uint8_t> px;
    deskring_frame_info info;
    if (read_newest(m, &px, &info) != 0) return "the newest frame could not be read";
    uint32_t first;
    memcpy(&first, px.data(), 4);
    size_t mixed = 0;
    for (uint32_t y = 0; y < info.height; y++) {
        uint32_t v;
        memcpy(&v, px.data() + (size_t)y * info.width * 4, 4);
        mixed += v != first;
    }
    int64_t newest = d->newest;
    return bench_fmt("newest frame %ux%u: %zu rows stamped by another image than row 0's, image %lld of the newest %lld",
                     info.width, info.height, mixed, (long long)first, (long long)newest);
}

// Once the capture thread is parked: the newest published frame against the
// desktop's surface, row by row.
std::string surface_check(bench_rig* m, fake_world* w) {
    std::vector<uint8_t> px;
    deskring_frame_info info;
    if (read_newest(m, &px, &info) != 0) return "the newest frame could not be read";
    fake_obj* s = w->surface;
    if (info.width != s->desc.Width || info.height != s->desc.Height) return "the newest frame is not of the surface's size";
    size_t wrong = 0;
    for (uint32_t y = 0; y < info.height; y++)
        wrong += memcmp(px.data() + (size_t)y * info.width * 4, w->buffers[s->data].data() + (size_t)y * s->pitch,
                        (size_t)info.width * 4) != 0;
    return bench_fmt("after the last image, %zu of %u rows of the newest frame differ from the desktop", wrong, info.height);
}

void add_rows(bench_report* r, const bench_copy_refs* refs, int ci, const std::vector<window_cost>& w,
              const std::vector<double>& event_ms, const thread_clocks& clocks, const std::string& check) {
    const dda_case& c = CASES[ci];
    const frame_size& fs = BENCH_SIZES[c.si];
    std::vector<double> producer;
    double frames = 0, images = 0;
    for (const window_cost& x : w) {
        producer.push_back(x.producer_ms);
        frames += x.frames;
        images += x.images;
    }
    double copy = refs->stream_after_wait_ms[c.si];
    bench_row& row = bench_add(r, "dda",
                               bench_fmt("dda on the fake duplication, %s %s: producer CPU per published frame", c.what, fs.label),
                               "ms", bench_summarize(producer), "one copy out of memory after a wait (frame_copy_stream)", copy);
    if (c.moving)
        bench_target(&row, "ratio <= 0.1", std::isfinite(row.ratio) && row.ratio <= 0.1);
    else
        bench_target(&row, "ratio <= 1.15", std::isfinite(row.ratio) && row.ratio <= 1.15);
    row.note = bench_fmt("%u images/s at fps %u, pointer off; %.0f images, %.0f published (%zu windows). Per published "
                         "frame, medians: capture thread %.3f ms, less the fake's methods %.3f ms (wall time on the "
                         "calling thread: AcquireNextFrame, the desktop, %.3f; CopyResource, the device's copy, %.3f; "
                         "Map %.3f; Unmap %.3f; others %.3f); presenter thread %.3f ms in %.2f passes. ",
                         IMAGES_PER_S, FPS, images, frames, w.size(), median_of(w, &window_cost::capture_ms),
                         median_of(w, &window_cost::fake_ms), median_of_kind(w, METER_ACQUIRE),
                         median_of_kind(w, METER_COPY), median_of_kind(w, METER_MAP), median_of_kind(w, METER_UNMAP),
                         median_of_kind(w, METER_OTHER), median_of(w, &window_cost::main_ms),
                         median_of(w, &window_cost::passes));
    if (clocks.unix)
        row.note += bench_fmt("Thread CPU: the kernel's scheduler times (schedstat); the capture thread waited %.3f ms on "
                              "a run queue (the most wall time can overstate the fake). ",
                              median_of(w, &window_cost::wait_ms));
    else
        row.note += "Thread CPU: GetThreadTimes (under Wine in 10 ms steps). ";
    row.note += check;
    bench_row& ev = bench_add(r, "dda", bench_fmt("  the hand-off event's set and wait alone %s", fs.label), "ms",
                              bench_summarize(event_ms), "one copy out of memory after a wait (frame_copy_stream)", copy);
    ev.note = "no target: SetEvent and a wait on an auto-reset event in this process, as each published frame makes "
              "them (under Wine each a round trip through the wineserver; on Windows a system call of about a "
              "microsecond)";
}

}  // namespace

void bench_dda(bench_report* r, const bench_copy_refs* refs, double seconds) {
    bench_rig* m = bench_rig_open();
    if (!m) {
        bench_unmeasured(r, "dda", "dda on the fake duplication", "region_create, present_init or an allocation failed");
        return;
    }
    presenter* pr = &m->pr;
    // This process's Unix threads: the main one found by a name of its own,
    // the capture thread by its name once it runs.
    wchar_t self_w[32];
    char self[32];
    uint32_t tag = (GetCurrentProcessId() * 2654435761u) ^ (uint32_t)bench_counter();
    swprintf(self_w, 32, L"bench %08x", tag);
    snprintf(self, sizeof self, "bench %08x", tag);
    name_thread(self_w);
    uint32_t unix_pid = proc_pid_by_name(self);
    name_thread(L"deskring_bench");

    static bench_desktop desk;
    g_desk = &desk;
    desk.parked = CreateEventA(NULL, TRUE, FALSE, NULL);
    fake_world* w = new fake_world();
    W = w;
    build_world(*w);
    w->mode_w = BENCH_SIZES[0].w;
    w->mode_h = BENCH_SIZES[0].h;
    set_surface(*w, w->mode_w, w->mode_h, DXGI_FORMAT_B8G8R8A8_UNORM);
    w->platform_memory = true;
    w->meter = &desk.meter;
    w->desktop = [](fake_obj* s, frame_meta* told) { desktop_image(g_desk, s, told); };
    w->pr = pr;

    // The fake's libraries, heap records and session; the real thread, its
    // handle, sleeps and clock.
    capture_os = fake_os;
    capture_os.create_thread = bench_create_thread;
    capture_os.close_handle = CloseHandle;
    capture_os.sleep = Sleep;
    capture_os.get_tick_count = GetTickCount;
    std::vector<std::string> lines;
    g_lines = &lines;
    log_sink_fn old_sink = log_set_sink(keep_line);

    bench_rig_control(m, FPS, 0);
    ring_forget(&pr->contract);
    present_loop loop;
    present_loop_init(pr, &loop);
    desk.start = bench_now();
    if (!desk.parked || dda_init(pr, (int32_t)FPS) != 1) {
        log_set_sink(old_sink);
        capture_os = capture_os_real;
        bench_unmeasured(r, "dda", "dda on the fake duplication",
                         "dda_init failed" + (lines.empty() ? std::string() : ": " + lines.back()));
        return;  // the world stays: a thread may have it
    }
    pr->compose_cursor = 0;  // pointer off, as in the other in-process rows

    thread_clocks clocks;
    clocks.unix = 0;
    clocks.main.schedstat = clocks.main.stat = clocks.capture.schedstat = clocks.capture.stat = INVALID_HANDLE_VALUE;
    uint32_t capture_tid = 0;
    for (int i = 0; i < 50 && unix_pid && !capture_tid; i++) {
        capture_tid = proc_tid_by_name(unix_pid, CAPTURE_NAME);
        if (!capture_tid) Sleep(10);
    }
    if (capture_tid && proc_thread_open(unix_pid, unix_pid, &clocks.main) == 0 &&
        proc_thread_open(unix_pid, capture_tid, &clocks.capture) == 0)
        clocks.unix = 1;

    int sub = 5;
    double window_s = seconds / sub;
    for (int ci = 0; ci < CASE_COUNT; ci++) {
        desk.want = ci;
        reading a, b;
        double t0 = bench_now();
        while (desk.shown.load() != ci && bench_now() < t0 + 5) pass(pr, &loop);
        run_for(pr, &loop, 0.5, &clocks, &desk, &a);
        std::vector<window_cost> costs;
        for (int k = 0; k < sub; k++) {
            run_for(pr, &loop, window_s, &clocks, &desk, &b);
            costs.push_back(cost_of(a, b));
            a = b;
        }
        std::vector<double> event_ms = bench_event_set_wait_ms(200);
        std::string check;
        if (ci < CASE_COUNT - 1) {
            check = stamp_check(m, &desk);
        } else {
            // After the last case the capture thread parks at its next
            // acquisition; the presenter takes and publishes the last image
            // it handed over, which must be the desktop as it is.
            desk.want = PARK;
            double end = bench_now() + 5;
            while (WaitForSingleObject(desk.parked, 0) != WAIT_OBJECT_0 && bench_now() < end) pass(pr, &loop);
            for (int k = 0; k < 4; k++) pass(pr, &loop);
            check = WaitForSingleObject(desk.parked, 0) == WAIT_OBJECT_0 ? surface_check(m, w)
                                                                         : "the capture thread did not stop";
        }
        add_rows(r, refs, ci, costs, event_ms, clocks, check);
    }
    int parked = WaitForSingleObject(desk.parked, 0) == WAIT_OBJECT_0;
    int fake_faults = ::testing::UnitTest::GetInstance()->ad_hoc_test_result().total_part_count();
    if (fake_faults)
        r->notes.push_back(bench_fmt("dda on the fake duplication: the fake saw %d faults of the backend (printed above)",
                                     fake_faults));
    log_set_sink(old_sink);
    for (const std::string& l : lines)
        if (l.find("eyes(dda): desktop") == std::string::npos) fprintf(stderr, "%s", l.c_str());
    proc_thread_close(&clocks.main);
    proc_thread_close(&clocks.capture);
    if (!parked) {
        // The thread still runs on the world: nothing of it can go.
        r->notes.push_back("dda on the fake duplication: the capture thread did not stop; its world is left as it is");
        return;
    }
    // The presenter gives the lent staging texture back by taking a frame
    // of its own; then nothing of the world is held.
    const frame_size& fs = BENCH_SIZES[1];
    present_submit(pr, m->captured, fs.w, fs.h, fs.w * 4);
    for (int k = 0; k < 3 && (pr->held_lent >= 0 || pr->capture_lent >= 0); k++) pass(pr, &loop);
    ring_forget(&pr->contract);
    cursor_feed_close(pr);
    capture_os = capture_os_real;
    bench_rig_control(m, 2000000000u, 1);
    if (pr->held_lent < 0 && pr->capture_lent < 0) {
        W = nullptr;
        delete w;
    }
    CloseHandle(g_capture_thread);
}
