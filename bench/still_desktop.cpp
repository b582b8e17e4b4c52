// The still desktop with a moving pointer, in this process: one frame handed
// in and published whole, then present_pass on the rig's presenter with a
// synthetic 32 x 32 colour cursor that moves one pixel on every poll, and no
// new frames, with the presenter at 60 fps and unlimited. The loop runs as in
// the product (its 8 ms wait, the real clock); the cursor seam and two
// entries of present_os are replaced to measure it:
//   - the wait and frame_lock are wrapped, so that a publishing pass's busy
//     time (the pass less its wait) and the time frame_lock is held are known;
//   - the cursor platform calls serve the synthetic cursor;
//   - the ring's copies are counted (ring_copy), so that the whole copies a
//     republication makes are known.
// The presenter's hold of frame_lock when a new frame is handed in before
// every pass (the exchange of buffers) is measured the same way.
#include <windows.h>

#include <cmath>
#include <cstring>

#include "bench/bench.h"
#include "bench/copies.h"
#include "bench/rig.h"
#include "presenter/cursor.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/contract_names.h"
#include "shared_region/fence.h"
#include "shared_region/ring.h"

namespace {

const HCURSOR SYNTHETIC = (HCURSOR)0x5151;
const int32_t SIDE = 32;

// ---- the synthetic cursor ------------------------------------------------------------------

struct pointer_track {
    int32_t x, y;
    int32_t width;  // the frame's: the pointer walks along a row and wraps
};
pointer_track g_track;

BOOL WINAPI moving_cursor(PCURSORINFO ci) {
    ci->flags = CURSOR_SHOWING;
    ci->hCursor = SYNTHETIC;
    g_track.x = g_track.x + 1 >= g_track.width ? 0 : g_track.x + 1;
    ci->ptScreenPos.x = g_track.x;
    ci->ptScreenPos.y = g_track.y;
    return TRUE;
}
BOOL WINAPI synthetic_icon(HICON, PICONINFO ii) {
    memset(ii, 0, sizeof *ii);
    ii->hbmColor = (HBITMAP)SYNTHETIC;
    return TRUE;
}
int WINAPI synthetic_object(HANDLE, int, LPVOID out) {
    BITMAP* bm = static_cast<BITMAP*>(out);
    memset(bm, 0, sizeof *bm);
    bm->bmWidth = SIDE;
    bm->bmHeight = SIDE;
    return (int)sizeof *bm;
}
// Opaque, half-transparent and transparent pixels.
int WINAPI synthetic_dibits(HDC, HBITMAP, UINT, UINT rows, LPVOID bits, LPBITMAPINFO, UINT) {
    uint8_t* p = static_cast<uint8_t*>(bits);
    for (int32_t y = 0; y < (int32_t)rows; y++)
        for (int32_t x = 0; x < SIDE; x++, p += 4) {
            p[0] = (uint8_t)(x * 8);
            p[1] = (uint8_t)(y * 8);
            p[2] = 220;
            p[3] = (uint8_t)(x + y < 24 ? 255 : x + y < 40 ? 128 : 0);
        }
    return (int)rows;
}
HDC WINAPI screen_dc(HWND) { return (HDC)0x1; }
int WINAPI release_dc(HWND, HDC) { return 1; }
BOOL WINAPI delete_object(HGDIOBJ) { return TRUE; }

// ---- the wrapped wait and lock ---------------------------------------------------------------

double g_wait_s;       // time in the wait during the current pass
double g_locked_at;
double g_hold_s;       // the last hold of frame_lock in the current pass

DWORD WINAPI timed_wait(HANDLE h, DWORD ms) {
    double t0 = bench_now();
    DWORD rc = present_os_real.wait(h, ms);
    g_wait_s += bench_now() - t0;
    return rc;
}
void WINAPI timed_enter(LPCRITICAL_SECTION cs) {
    present_os_real.enter_lock(cs);
    g_locked_at = bench_now();
}
int g_capture_side;                // 1 while the capture side's hand-off runs
std::vector<double> g_capture_holds;  // its holds of frame_lock, in us
void WINAPI timed_leave(LPCRITICAL_SECTION cs) {
    g_hold_s = bench_now() - g_locked_at;
    if (g_capture_side) g_capture_holds.push_back(g_hold_s * 1e6);
    present_os_real.leave_lock(cs);
}

int g_whole_copies;  // whole frames the ring copied
void counted_whole(void* d, const void* s, size_t n) {
    g_whole_copies++;
    ring_copy_real.whole(d, s, n);
}

// What the publishing passes of one run cost.
struct pass_costs {
    std::vector<double> busy_ms;  // the pass less its wait
    std::vector<double> hold_us;  // frame_lock held
    double seconds;
    double publications;
    double whole_copies;          // whole frames copied into slots
};

// Runs present_pass for `seconds`; with `new_frames` a frame is handed in
// before every pass (the whole take), else none (the still desktop).
pass_costs run_passes(bench_rig* m, present_loop* loop, uint32_t w, uint32_t h, double seconds, int new_frames) {
    pass_costs c;
    uint64_t frames0 = m->pr.contract.producer->frame_count;
    int whole0 = g_whole_copies;
    double t_start = bench_now();
    while (bench_now() - t_start < seconds) {
        if (new_frames) {
            g_capture_side = 1;
            present_submit(&m->pr, m->scratch, w, h, w * 4);
            g_capture_side = 0;
        }
        uint64_t before = m->pr.contract.producer->frame_count;
        g_wait_s = 0;
        g_hold_s = NAN;
        double t0 = bench_now();
        present_pass(&m->pr, loop);
        double t1 = bench_now();
        if (m->pr.contract.producer->frame_count == before) continue;
        c.busy_ms.push_back((t1 - t0 - g_wait_s) * 1e3);
        c.hold_us.push_back(g_hold_s * 1e6);
    }
    c.seconds = bench_now() - t_start;
    c.publications = (double)(m->pr.contract.producer->frame_count - frames0);
    c.whole_copies = (double)(g_whole_copies - whole0);
    return c;
}

// The frame handed in once and published whole, with the cursor drawn; then
// three republications, after which every slot holds the frame (the steady
// state the rows measure).
void start_still(bench_rig* m, present_loop* loop, const frame_size& fs, uint32_t fps) {
    bench_rig_control(m, fps, 1);
    m->pr.compose_cursor = 1;
    g_track.x = 0;
    g_track.y = (int32_t)fs.h / 2;
    g_track.width = (int32_t)fs.w;
    present_loop_init(&m->pr, loop);
    present_submit(&m->pr, m->scratch, fs.w, fs.h, fs.w * 4);
    uint64_t frames0 = m->pr.contract.producer->frame_count;
    double t0 = bench_now();
    while (m->pr.contract.producer->frame_count < frames0 + 4 && bench_now() - t0 < 2.0) present_pass(&m->pr, loop);
}

// One best copy of the frame from the held buffer into a slot, each after
// the presenter's own wait, as often as the run publishes: the copy in the
// state a republication finds the memory in (after a sleep of the thread, its
// translations and caches partly gone), unlike the tight rounds of the copy
// rows. Milliseconds per copy.
std::vector<double> best_copy_after_wait(bench_rig* m, const bench_copy_refs* refs, int si, uint32_t fps, int copies) {
    std::vector<double> t;
    int count = 0;
    const bench_copy* c = bench_copies(&count);
    int best = refs->best_index[si];
    if (best < 0 || best >= count) return t;
    const frame_size& fs = BENCH_SIZES[si];
    size_t n = (size_t)fs.w * fs.h * 4;
    int waits = fps == 60 ? 2 : 1;  // 16 ms between publications at 60 fps, one 8 ms wait unlimited
    for (int i = 0; i < copies; i++) {
        for (int k = 0; k < waits; k++) present_os_real.wait(m->pr.frame_event, 8);
        uint8_t* slot = m->pr.contract.ring + ((uint64_t)(i % 3) << DESKRING_CONTRACT_SLOT_SHIFT);
        double t0 = bench_now();
        c[best].fn(slot, m->pr.held_buf, n);
        store_fence();
        t.push_back((bench_now() - t0) * 1e3);
    }
    ring_forget(&m->pr.contract);  // the slots were written past the ring
    return t;
}

void still_rows(bench_report* r, bench_copy_refs* refs, bench_rig* m, int si, double seconds) {
    const frame_size& fs = BENCH_SIZES[si];
    present_loop loop;
    // The presenter's hold of frame_lock with a new frame before each pass:
    // the exchange of buffers.
    start_still(m, &loop, fs, 2000000000u);
    g_capture_holds.clear();
    pass_costs whole = run_passes(m, &loop, fs.w, fs.h, seconds / 2, 1);
    // The capture side's holds in the same run: the claim of the capture
    // buffer and the mark of the frame, the copy between them outside the lock.
    bench_stats capture_hold = bench_summarize(g_capture_holds);
    bench_row& ch = bench_add(r, "still", std::string("frame_lock hold p99 per hand-in, capture side ") + fs.label, "us",
                              bench_single(capture_hold.p99), "limit", 20.0);
    bench_target(&ch, "ratio <= 1", capture_hold.count > 0 && ch.ratio <= 1.0);
    ch.note = bench_fmt("present_submit's two holds (claim, mark), the frame's copy outside the lock; median %.2f us, "
                        "max %.2f us over %d holds",
                        capture_hold.median, capture_hold.max, capture_hold.count);
    r->figures.push_back({std::string("capture_hold_p99_us_") + fs.label, capture_hold.p99});
    bench_stats whole_hold = bench_summarize(whole.hold_us);
    bench_row& wh = bench_add(r, "still", std::string("frame_lock hold p99 per publication, new frames ") + fs.label,
                              "us", bench_single(whole_hold.p99), "limit", 20.0);
    bench_target(&wh, "ratio <= 1", whole_hold.count > 0 && wh.ratio <= 1.0);
    wh.note = bench_fmt("the presenter's hold when it takes a new frame (exchange of buffers, size and submit_count); "
                        "median %.2f us, max %.2f us over %d publications",
                        whole_hold.median, whole_hold.max, whole_hold.count);
    r->figures.push_back({std::string("take_hold_p99_us_") + fs.label, whole_hold.p99});

    const struct {
        uint32_t fps;
        const char* name;
    } rates[] = {{60, "60 fps"}, {2000000000u, "unlimited fps"}};
    for (const auto& rate : rates) {
        start_still(m, &loop, fs, rate.fps);
        pass_costs still = run_passes(m, &loop, fs.w, fs.h, seconds, 0);
        std::string tag = std::string(" ") + fs.label + " at " + rate.name;
        std::vector<double> ref = best_copy_after_wait(m, refs, si, rate.fps, (int)still.busy_ms.size() + 1);
        if (rate.fps == 60) refs->after_wait_ms[si] = bench_summarize(ref).median;
        bench_row& cpu = bench_add(r, "still", "cursor-only republication CPU" + tag, "ms", bench_summarize(still.busy_ms),
                                   "one best copy", refs->best_copy_ms[si]);
        if (si == 1) bench_target(&cpu, "ratio <= 0.1", cpu.ratio <= 0.1);
        cpu.note = bench_fmt("the publishing pass less its wait: cursor poll, frame_lock, the slot's last pointer "
                             "rectangle restored, drawing, ring_publish_frame; %.0f publications in %.2f s (%.1f/s); the "
                             "best copy (%s) in tight rounds %.3f ms, after the presenter's wait %.3f ms; a whole pass "
                             "with a new frame %.3f ms",
                             still.publications, still.seconds, still.publications / still.seconds,
                             refs->best_name[si].c_str(), refs->best_copy_ms[si], bench_summarize(ref).median,
                             bench_summarize(whole.busy_ms).median);
        double per = still.publications > 0 ? still.whole_copies / still.publications : NAN;
        bench_row& wc = bench_add(r, "still", "whole copies per cursor-only republication" + tag, "copies",
                                  bench_single(per), "one per publication", 1.0);
        bench_target(&wc, "figure <= 0.05", std::isfinite(per) && per <= 0.05);
        wc.note = bench_fmt("%.0f whole copies counted in ring_copy over %.0f publications, after the three that fill "
                            "the slots",
                            still.whole_copies, still.publications);
        bench_stats hs = bench_summarize(still.hold_us);
        bench_row& hold = bench_add(r, "still", "frame_lock hold p99, cursor-only" + tag, "us", bench_single(hs.p99),
                                    "limit", 20.0);
        bench_target(&hold, "ratio <= 1", hs.count > 0 && hold.ratio <= 1.0);
        hold.note = bench_fmt("median %.2f us over %d publications; with a new frame before each pass the median hold "
                              "is %.2f us",
                              hs.median, hs.count, whole_hold.median);
        std::string k = std::string("_") + fs.label + (rate.fps == 60 ? "_60fps" : "_unlimited");
        r->figures.push_back({"still_republication_ms" + k, cpu.figure.median});
        r->figures.push_back({"still_hold_p99_us" + k, hs.p99});
        r->figures.push_back({"still_whole_copies_per_publication" + k, per});
    }
}

}  // namespace

void bench_still_desktop(bench_report* r, bench_copy_refs* refs, double scale) {
    bench_rig* m = bench_rig_open();
    if (!m) {
        bench_unmeasured(r, "still", "the still desktop with a moving pointer", "the rig could not be made");
        return;
    }
    cursor_os.get_cursor_info = moving_cursor;
    cursor_os.get_icon_info = synthetic_icon;
    cursor_os.get_object = synthetic_object;
    cursor_os.get_dibits = synthetic_dibits;
    cursor_os.get_dc = screen_dc;
    cursor_os.release_dc = release_dc;
    cursor_os.delete_object = delete_object;
    present_os.wait = timed_wait;
    present_os.enter_lock = timed_enter;
    present_os.leave_lock = timed_leave;
    ring_copy.whole = counted_whole;
    for (int si = 0; si < 2; si++) {
        if (!std::isfinite(refs->best_copy_ms[si])) {
            bench_unmeasured(r, "still", std::string("the still desktop ") + BENCH_SIZES[si].label, "no copy reference");
            continue;
        }
        still_rows(r, refs, m, si, 1.0 * scale);
    }
    present_os = present_os_real;
    cursor_os = cursor_os_real;
    ring_copy = ring_copy_real;
}
