// Items 1 to 3: the producer's copies and the cursor drawing, run in this
// process on a real region (region_create) and a real presenter (present_init),
// each against the fastest copies of the same bytes into the same memory,
// measured interleaved with it in the same rounds.
//
// The source of each copy is prepared before every repetition the way the
// pipeline leaves it: the compose buffer (source of publication) and the
// capture buffer (source of the take) freshly written with streaming stores,
// so they come from memory; a captured frame (source of the hand-off) freshly
// written with ordinary stores, as a capture library or a screen copy leaves it.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bench/bench.h"
#include "bench/copies.h"
#include "consumer/deskring_consumer.h"
#include "presenter/cursor.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"
#include "shared_region/region.h"
#include "shared_region/ring.h"
#include "support/log.h"

namespace {

struct frame_size {
    uint32_t w, h;
    const char* label;
};
const frame_size SIZES[2] = {{1920, 1080, "1920x1080"}, {3840, 2160, "3840x2160"}};
// Row padding of the hand-off source: a stride larger than the row.
const uint32_t SUBMIT_PAD_BYTES = 256;

struct micro {
    region_info region;
    presenter pr;
    uint8_t* scratch;      // a frame-sized source for preparing the others
    uint8_t* captured;     // hand-off source: rows at a stride larger than the row
    uint8_t* rival_dst;    // destination of the second thread's copies
    size_t captured_bytes;
};

void quiet_sink(const char*) {}

uint8_t* slot_at(micro* m, uint32_t slot) { return m->pr.contract.ring + ((uint64_t)slot << CONTRACT_SLOT_SHIFT); }

// Writes `value` into every 32-bit word of h rows of w pixels at `stride`,
// with ordinary stores.
void fill_rows(uint8_t* dst, uint32_t w, uint32_t h, uint32_t stride, uint32_t value) {
    uint64_t pair = ((uint64_t)value << 32) | value;
    for (uint32_t y = 0; y < h; y++) {
        volatile uint64_t* q = reinterpret_cast<volatile uint64_t*>(dst + (size_t)y * stride);
        for (uint32_t x = 0; x < w / 2; x++) q[x] = pair;
    }
}

// The source written with streaming stores: not left in any cache.
void prepare_streamed(uint8_t* dst, const uint8_t* src, size_t n) {
    frame_copy_stream(dst, src, n);
    store_fence();
}

double bytes_per_s_to_gb(double bytes, double seconds) { return bytes / seconds / 1e9; }

// Index of the fastest candidate (lowest median time) of one kind; -1 if none.
int best_of(const bench_copy* c, int count, const std::vector<double>* seconds, int streaming) {
    int best = -1;
    double best_t = 0;
    for (int i = 0; i < count; i++) {
        if (c[i].streaming != streaming || seconds[i].empty()) continue;
        double t = bench_summarize(seconds[i]).median;
        if (best < 0 || t < best_t) {
            best = i;
            best_t = t;
        }
    }
    return best;
}

bench_stats gbps(const std::vector<double>& seconds, double bytes) {
    std::vector<double> v;
    v.reserve(seconds.size());
    for (double s : seconds) v.push_back(bytes_per_s_to_gb(bytes, s));
    return bench_summarize(v);
}

double median_of(const std::vector<double>& v) { return bench_summarize(v).median; }

// Position of the product's streaming copy in the candidate table.
int product_copy(const bench_copy* c, int count) {
    for (int i = 0; i < count; i++)
        if (c[i].fn == frame_copy_stream) return i;
    return 0;
}

// ---- item 1: publication into the ring ----------------------------------------------------------

void item_publish(micro* m, bench_report* r, bench_copy_refs* refs, int rounds, int si) {
    const frame_size& fs = SIZES[si];
    size_t n = (size_t)fs.w * fs.h * 4;
    int count = 0;
    const bench_copy* c = bench_copies(&count);
    std::vector<std::vector<double>> t(count + 1);
    uint32_t slot[16] = {0};
    int entries = count + 1;  // the candidates, then ring_publish
    uint64_t published0 = m->pr.contract.producer->frame_count;
    int publish_failed = 0;

    for (int round = -3; round < rounds; round++) {
        for (int k = 0; k < entries; k++) {
            int e = (k + (round < 0 ? 0 : round)) % entries;
            prepare_streamed(m->pr.compose_buf, m->scratch, n);
            double t0, t1;
            if (e == count) {
                t0 = bench_now();
                publish_failed |= ring_publish(&m->pr.contract, m->pr.compose_buf, fs.w, fs.h, bench_counter_ns(bench_counter()));
                t1 = bench_now();
            } else {
                uint8_t* dst = slot_at(m, slot[e]);
                slot[e] = (slot[e] + 1) % 3;
                t0 = bench_now();
                c[e].fn(dst, m->pr.compose_buf, n);
                store_fence();
                t1 = bench_now();
            }
            if (round >= 0) t[e].push_back(t1 - t0);
        }
    }

    int bp = best_of(c, count, t.data(), 0);
    int bs = best_of(c, count, t.data(), 1);
    bench_stats pub = gbps(t[count], (double)n);
    double pub_ms = median_of(t[count]) * 1e3;
    uint64_t published = m->pr.contract.producer->frame_count - published0;

    for (int i = 0; i < count; i++) {
        bench_row& row = bench_add(r, "1c", std::string("copy ") + c[i].name + " " + fs.label, "GB/s",
                                   gbps(t[i], (double)n), "frame_copy_stream, same rounds",
                                   bytes_per_s_to_gb((double)n, median_of(t[product_copy(c, count)])));
        char note[96];
        snprintf(note, sizeof note, "%.3f ms per frame%s", median_of(t[i]) * 1e3,
                 i == bs ? " (best streaming)" : i == bp ? " (best plain)" : "");
        row.note = note;
    }
    if (bs >= 0) {
        bench_row& row = bench_add(r, "1", std::string("ring_publish ") + fs.label, "GB/s", pub,
                                   std::string("best streaming: ") + c[bs].name,
                                   bytes_per_s_to_gb((double)n, median_of(t[bs])));
        bench_target(&row, "ratio >= 0.95", row.ratio >= 0.95);
        char note[160];
        snprintf(note, sizeof note, "%.3f ms per frame vs %.3f ms; %llu publications checked in frame_count%s",
                 pub_ms, median_of(t[bs]) * 1e3, (unsigned long long)published,
                 publish_failed ? "; a publication was refused" : "");
        row.note = note;
    }
    if (bp >= 0)
        bench_add(r, "1", std::string("ring_publish ") + fs.label + " vs plain", "GB/s", pub,
                  std::string("best plain: ") + c[bp].name, bytes_per_s_to_gb((double)n, median_of(t[bp])));
    bench_row& own = bench_add(r, "1", std::string("ring_publish ") + fs.label + " vs its own copy", "GB/s", pub,
                               "frame_copy_stream alone", bytes_per_s_to_gb((double)n, median_of(t[product_copy(c, count)])));
    own.note = "the cost of publication beyond its one copy: counters, descriptor, three store fences";

    double best_plain = bp >= 0 ? median_of(t[bp]) * 1e3 : INFINITY;
    double best_stream = bs >= 0 ? median_of(t[bs]) * 1e3 : INFINITY;
    refs->best_stream_ms[si] = best_stream;
    refs->best_copy_ms[si] = best_plain < best_stream ? best_plain : best_stream;
    refs->best_name[si] = best_plain < best_stream ? c[bp].name : c[bs].name;
    refs->best_index[si] = best_plain < best_stream ? bp : bs;
    refs->best_stream_index[si] = bs;
    for (int i = 0; i < count && i < 16; i++) refs->copy_ms[si][i] = median_of(t[i]) * 1e3;
    r->figures.push_back({std::string("best_copy_ms_") + fs.label, refs->best_copy_ms[si]});
    r->figures.push_back({std::string("ring_publish_ms_") + fs.label, pub_ms});
}

// The producer copies on two threads at once: while the presenter takes and
// publishes, the capture thread's source fills a frame and the hand-off copies
// it. The fastest copy is timed while a second thread does just that in a
// loop: one frame written with ordinary stores, then copied with streaming
// stores into a buffer of its own.
struct rival {
    uint8_t* frame;
    uint8_t* dst;
    uint32_t w, h;
    volatile LONG stop;
    volatile LONG rounds;
};

DWORD WINAPI rival_thread(LPVOID arg) {
    rival* rv = static_cast<rival*>(arg);
    size_t n = (size_t)rv->w * rv->h * 4;
    uint32_t value = 1;
    while (!rv->stop) {
        fill_rows(rv->frame, rv->w, rv->h, rv->w * 4, value++);
        frame_copy_stream(rv->dst, rv->frame, n);
        store_fence();
        rv->rounds = rv->rounds + 1;
    }
    return 0;
}

void item_contended(micro* m, bench_report* r, bench_copy_refs* refs, int rounds, int si) {
    const frame_size& fs = SIZES[si];
    size_t n = (size_t)fs.w * fs.h * 4;
    int count = 0;
    const bench_copy* c = bench_copies(&count);
    int best = refs->best_index[si];
    if (best < 0) return;
    rival rv;
    rv.frame = m->captured;
    rv.dst = m->rival_dst;
    rv.w = fs.w;
    rv.h = fs.h;
    rv.stop = 0;
    rv.rounds = 0;
    HANDLE th = CreateThread(NULL, 0, rival_thread, &rv, 0, NULL);
    if (!th) return;
    while (rv.rounds < 2) Sleep(0);
    std::vector<double> t;
    uint32_t slot = 0;
    for (int round = -3; round < rounds; round++) {
        prepare_streamed(m->pr.compose_buf, m->scratch, n);
        uint8_t* dst = slot_at(m, slot);
        slot = (slot + 1) % 3;
        double t0 = bench_now();
        c[best].fn(dst, m->pr.compose_buf, n);
        store_fence();
        double t1 = bench_now();
        if (round >= 0) t.push_back(t1 - t0);
    }
    rv.stop = 1;
    WaitForSingleObject(th, INFINITE);
    CloseHandle(th);
    refs->contended_ms[si] = median_of(t) * 1e3;
    bench_row& row = bench_add(r, "1", std::string("best copy beside fill+copy ") + fs.label, "GB/s", gbps(t, (double)n),
                               std::string("the same copy alone: ") + c[best].name,
                               bytes_per_s_to_gb((double)n, refs->best_copy_ms[si] * 1e-3));
    char note[160];
    snprintf(note, sizeof note, "%.3f ms per frame while another thread fills a frame and copies it, as the capture "
             "side does", refs->contended_ms[si]);
    row.note = note;
    r->figures.push_back({std::string("contended_copy_ms_") + fs.label, refs->contended_ms[si]});
}

// ---- item 2: the hand-off and the presenter's take ------------------------------------------------

void item_submit(micro* m, bench_report* r, int rounds, int si) {
    const frame_size& fs = SIZES[si];
    uint32_t row_bytes = fs.w * 4;
    uint32_t stride = row_bytes + SUBMIT_PAD_BYTES;
    size_t n = (size_t)row_bytes * fs.h;
    int count = 0;
    const bench_copy* c = bench_copies(&count);
    std::vector<std::vector<double>> t(count + 1);
    int entries = count + 1;
    uint32_t value = 1;
    uint64_t submits0 = m->pr.submit_count;

    for (int round = -3; round < rounds; round++) {
        for (int k = 0; k < entries; k++) {
            int e = (k + (round < 0 ? 0 : round)) % entries;
            fill_rows(m->captured, fs.w, fs.h, stride, value++);
            double t0 = bench_now();
            if (e == count) {
                present_submit(&m->pr, m->captured, fs.w, fs.h, stride);
            } else {
                const uint8_t* s = m->captured;
                uint8_t* d = m->pr.capture_buf;
                for (uint32_t y = 0; y < fs.h; y++, s += stride, d += row_bytes) c[e].fn(d, s, row_bytes);
            }
            store_fence();
            double t1 = bench_now();
            if (round >= 0) t[e].push_back(t1 - t0);
        }
    }
    int bp = best_of(c, count, t.data(), 0);
    int bs = best_of(c, count, t.data(), 1);
    bench_stats sub = gbps(t[count], (double)n);
    char name[96];
    snprintf(name, sizeof name, "present_submit %s stride %u", fs.label, stride);
    if (bs >= 0) {
        bench_row& row = bench_add(r, "2", name, "GB/s", sub, std::string("best streaming, row by row: ") + c[bs].name,
                                   bytes_per_s_to_gb((double)n, median_of(t[bs])));
        char note[160];
        snprintf(note, sizeof note, "%.3f ms per frame vs %.3f ms; %llu hand-offs counted in submit_count",
                 median_of(t[count]) * 1e3, median_of(t[bs]) * 1e3,
                 (unsigned long long)(m->pr.submit_count - submits0));
        row.note = note;
    }
    if (bp >= 0)
        bench_add(r, "2", std::string(name) + " vs plain", "GB/s", sub,
                  std::string("best plain, row by row: ") + c[bp].name,
                  bytes_per_s_to_gb((double)n, median_of(t[bp])));
}

void item_take(micro* m, bench_report* r, int rounds, int si) {
    const frame_size& fs = SIZES[si];
    size_t n = (size_t)fs.w * fs.h * 4;
    int count = 0;
    const bench_copy* c = bench_copies(&count);
    std::vector<std::vector<double>> t(count);
    for (int round = -3; round < rounds; round++) {
        for (int k = 0; k < count; k++) {
            int e = (k + (round < 0 ? 0 : round)) % count;
            prepare_streamed(m->pr.capture_buf, m->scratch, n);
            double t0 = bench_now();
            c[e].fn(m->pr.compose_buf, m->pr.capture_buf, n);
            store_fence();
            double t1 = bench_now();
            if (round >= 0) t[e].push_back(t1 - t0);
        }
    }
    int bp = best_of(c, count, t.data(), 0);
    int bs = best_of(c, count, t.data(), 1);
    // The presenter's take is frame_copy_stream from the capture buffer into
    // the compose buffer, under frame_lock.
    int pc = product_copy(c, count);
    bench_stats take = gbps(t[pc], (double)n);
    if (bs >= 0) {
        bench_row& row = bench_add(r, "2", std::string("take: capture -> compose ") + fs.label, "GB/s", take,
                                   std::string("best streaming: ") + c[bs].name,
                                   bytes_per_s_to_gb((double)n, median_of(t[bs])));
        char note[96];
        snprintf(note, sizeof note, "%.3f ms per frame vs %.3f ms", median_of(t[pc]) * 1e3, median_of(t[bs]) * 1e3);
        row.note = note;
    }
    if (bp >= 0)
        bench_add(r, "2", std::string("take: capture -> compose ") + fs.label + " vs plain", "GB/s", take,
                  std::string("best plain: ") + c[bp].name, bytes_per_s_to_gb((double)n, median_of(t[bp])));
}

// One whole presenter pass (wait, snapshot, pacing, take under the lock,
// publication) after each hand-off, with every frame due: against two copies.
void item_pass(micro* m, bench_report* r, const bench_copy_refs* refs, int rounds, int si) {
    const frame_size& fs = SIZES[si];
    uint32_t stride = fs.w * 4 + SUBMIT_PAD_BYTES;
    present_loop loop;
    present_loop_init(&m->pr, &loop);
    m->pr.compose_cursor = 0;  // the cursor is item 3
    std::vector<double> t;
    uint64_t missed = 0;
    for (int round = -3; round < rounds; round++) {
        fill_rows(m->captured, fs.w, fs.h, stride, (uint32_t)round + 7u);
        present_submit(&m->pr, m->captured, fs.w, fs.h, stride);
        uint64_t before = m->pr.contract.producer->frame_count;
        double t0 = bench_now();
        present_pass(&m->pr, &loop);
        double t1 = bench_now();
        if (round < 0) continue;
        if (m->pr.contract.producer->frame_count != before + 1) missed++;
        t.push_back((t1 - t0) * 1e3);
    }
    double two = 2 * refs->best_stream_ms[si];
    bench_row& row = bench_add(r, "2", std::string("present_pass take+publish ") + fs.label, "ms",
                               bench_summarize(t), "2 x best streaming copy (item 1)", two);
    char note[128];
    snprintf(note, sizeof note, "%llu of %zu passes published nothing", (unsigned long long)missed, t.size());
    row.note = note;
}

// ---- item 3: the cursor ------------------------------------------------------------------------------

struct cursor_case {
    const char* name;
    int32_t side;
    int32_t mono;
};

void fill_cursor(presenter* pr, const cursor_case& cc) {
    int32_t s = cc.side;
    pr->cursor_visible = 1;
    pr->cursor_handle = NULL;
    pr->cursor_x = 800;
    pr->cursor_y = 500;
    pr->hotspot_x = 0;
    pr->hotspot_y = 0;
    pr->cursor_w = s;
    pr->cursor_h = s;
    pr->cursor_mono = cc.mono;
    double c = (s - 1) / 2.0;
    for (int32_t y = 0; y < s; y++) {
        for (int32_t x = 0; x < s; x++) {
            double d2 = (x - c) * (x - c) + (y - c) * (y - c);
            size_t i = (size_t)y * s + x;
            // A disc: opaque inside, a half-transparent rim, transparent outside;
            // for the monochrome pair: white inside, a black rim, an inverting
            // centre, transparent outside.
            int inside = d2 < 0.35 * 0.35 * s * s;
            int rim = !inside && d2 < 0.45 * 0.45 * s * s;
            int centre = d2 < 0.1 * 0.1 * s * s;
            if (cc.mono) {
                // AND, XOR: outside 1, 0; rim 0, 0; inside 0, 1; centre 1, 1.
                pr->cursor_and[i] = (uint8_t)(inside || rim ? (centre ? 1 : 0) : 1);
                pr->cursor_xor[i] = (uint8_t)(inside ? 1 : 0);
            } else {
                uint8_t* p = pr->cursor_rgba + i * 4;
                p[0] = (uint8_t)(x * 7);
                p[1] = (uint8_t)(y * 5);
                p[2] = 200;
                p[3] = (uint8_t)(inside ? 255 : rim ? 128 : 0);
            }
        }
    }
}

void item_cursor(micro* m, bench_report* r, int rounds) {
    const cursor_case cases[] = {{"colour 32x32", 32, 0}, {"colour 256x256", 256, 0}, {"monochrome 32x32", 32, 1}};
    const uint32_t w = 1920, h = 1080;
    size_t row_bytes = (size_t)w * 4;
    uint8_t* frame = m->pr.compose_buf;
    prepare_streamed(frame, m->scratch, row_bytes * h);
    for (const cursor_case& cc : cases) {
        fill_cursor(&m->pr, cc);
        size_t span = (size_t)cc.side * 4;
        uint8_t* rect = frame + (size_t)m->pr.cursor_y * row_bytes + (size_t)m->pr.cursor_x * 4;
        std::vector<double> tc, tr;
        for (int round = -5; round < rounds; round++) {
            for (int e = 0; e < 2; e++) {
                // The rows under the cursor come from memory, as the take's
                // streaming stores leave them.
                for (int32_t y = 0; y < cc.side; y++)
                    frame_copy_stream(rect + y * row_bytes, m->scratch + y * span, span);
                store_fence();
                double t0 = bench_now();
                if ((e + round) & 1) {
                    cursor_composite(&m->pr, frame, (int32_t)w, (int32_t)h);
                } else {
                    const uint8_t* src = cc.mono ? m->pr.cursor_and : m->pr.cursor_rgba;
                    for (int32_t y = 0; y < cc.side; y++) memcpy(rect + y * row_bytes, src + y * span, span);
                }
                double t1 = bench_now();
                if (round >= 0) (((e + round) & 1) ? tc : tr).push_back((t1 - t0) * 1e6);
            }
        }
        bench_add(r, "3", std::string("cursor_composite ") + cc.name, "us", bench_summarize(tc),
                  "opaque row copy of the same rectangle", median_of(tr));
    }
    m->pr.cursor_visible = 0;
}

// ---- the pipeline in this process ----------------------------------------------------------------

// The producer's two threads without a process boundary: a capture thread
// that writes a frame with ordinary stores (the work of the capture stand-in)
// and hands it over, and the main thread that takes and publishes every new
// frame. With `copy` null the product's own present_submit and present_pass
// run; otherwise the same steps are written out here around `copy`, so that a
// candidate copy can be tried in the whole pipeline.
struct pipeline {
    micro* m;
    uint32_t w, h;
    bench_copy_fn copy;
    uint8_t* frame;
    volatile LONG stop;
    volatile LONG grabs;
    volatile LONG timing;           // 1 while the window is measured
    std::vector<double> fill_ms, submit_ms;  // capture thread, written-out variant only
};

DWORD WINAPI pipeline_capture(LPVOID arg) {
    pipeline* pl = static_cast<pipeline*>(arg);
    presenter* pr = &pl->m->pr;
    size_t n = (size_t)pl->w * pl->h * 4;
    uint32_t value = 1;
    while (!pl->stop) {
        double t0 = bench_now();
        fill_rows(pl->frame, pl->w, pl->h, pl->w * 4, value++);
        double t1 = bench_now();
        if (!pl->copy) {
            present_submit(pr, pl->frame, pl->w, pl->h, pl->w * 4);
        } else {
            EnterCriticalSection(&pr->frame_lock);
            double t2 = bench_now();
            pl->copy(pr->capture_buf, pl->frame, n);
            store_fence();
            double t3 = bench_now();
            pr->submit_count++;
            pr->frame_w = pl->w;
            pr->frame_h = pl->h;
            LeaveCriticalSection(&pr->frame_lock);
            SetEvent(pr->frame_event);
            if (pl->timing) {
                pl->fill_ms.push_back((t1 - t0) * 1e3);
                pl->submit_ms.push_back((t3 - t2) * 1e3);
            }
        }
        pl->grabs = pl->grabs + 1;
    }
    return 0;
}

double thread_cpu_ms(HANDLE th) {
    FILETIME c, e, k, u;
    if (!GetThreadTimes(th, &c, &e, &k, &u)) return NAN;
    ULARGE_INTEGER kk, uu;
    kk.LowPart = k.dwLowDateTime;
    kk.HighPart = k.dwHighDateTime;
    uu.LowPart = u.dwLowDateTime;
    uu.HighPart = u.dwHighDateTime;
    return (double)(kk.QuadPart + uu.QuadPart) * 1e-4;
}

// What one variant of the pipeline accumulated over its windows.
struct pipeline_tally {
    double seconds, main_ms, capture_ms, published, grabs;
    std::vector<double> take_ms, publish_ms, fill_ms, submit_ms;
};

// One measuring window of one variant: the capture thread started afresh,
// a short warm-up, then `seconds` counted into *t.
void pipeline_window(micro* m, int si, bench_copy_fn copy, bench_copy_fn take, double seconds, pipeline_tally* t) {
    const frame_size& fs = SIZES[si];
    size_t n = (size_t)fs.w * fs.h * 4;
    pipeline pl;
    pl.m = m;
    pl.w = fs.w;
    pl.h = fs.h;
    pl.copy = copy;
    pl.frame = m->rival_dst;
    pl.stop = 0;
    pl.grabs = 0;
    pl.timing = 0;
    presenter* pr = &m->pr;
    pr->compose_cursor = 0;
    present_loop loop;
    present_loop_init(pr, &loop);
    HANDLE th = CreateThread(NULL, 0, pipeline_capture, &pl, 0, NULL);
    if (!th) return;
    uint64_t last = ~0ull;
    uint32_t slot = 0;
    double t_start = 0, main0 = 0, cap0 = 0;
    uint64_t frames0 = 0, frames = 0;
    LONG grabs0 = 0;
    double warm_until = bench_now() + 0.15, end = warm_until + seconds;
    for (;;) {
        double now = bench_now();
        if (t_start == 0 && now >= warm_until) {
            t_start = now;
            main0 = thread_cpu_ms(GetCurrentThread());
            cap0 = thread_cpu_ms(th);
            frames0 = copy ? frames : pr->contract.producer->frame_count;
            grabs0 = pl.grabs;
            pl.timing = 1;
        }
        if (t_start != 0 && now >= end) {
            pl.timing = 0;
            break;
        }
        if (!copy) {
            present_pass(pr, &loop);
            continue;
        }
        WaitForSingleObject(pr->frame_event, 8);
        EnterCriticalSection(&pr->frame_lock);
        if (pr->frame_w == 0 || pr->submit_count == last) {
            LeaveCriticalSection(&pr->frame_lock);
            continue;
        }
        last = pr->submit_count;
        double t0 = bench_now();
        take(pr->compose_buf, pr->capture_buf, n);
        double t1 = bench_now();
        LeaveCriticalSection(&pr->frame_lock);
        store_fence();
        copy(slot_at(m, slot), pr->compose_buf, n);
        store_fence();
        double t2 = bench_now();
        slot = (slot + 1) % 3;
        frames++;
        if (t_start != 0) {
            t->take_ms.push_back((t1 - t0) * 1e3);
            t->publish_ms.push_back((t2 - t1) * 1e3);
        }
    }
    t->seconds += bench_now() - t_start;
    t->main_ms += thread_cpu_ms(GetCurrentThread()) - main0;
    t->capture_ms += thread_cpu_ms(th) - cap0;
    t->published += (double)((copy ? frames : pr->contract.producer->frame_count) - frames0);
    t->grabs += (double)(pl.grabs - grabs0);
    pl.stop = 1;
    WaitForSingleObject(th, INFINITE);
    CloseHandle(th);
    t->fill_ms.insert(t->fill_ms.end(), pl.fill_ms.begin(), pl.fill_ms.end());
    t->submit_ms.insert(t->submit_ms.end(), pl.submit_ms.begin(), pl.submit_ms.end());
}

// The variants run in turns of short windows, so that a change in the load
// of the machine falls on all of them alike.
void item_pipelines(micro* m, bench_report* r, const bench_copy_refs* refs, double scale, int si) {
    const frame_size& fs = SIZES[si];
    int count = 0;
    const bench_copy* c = bench_copies(&count);
    struct variant {
        std::string name;
        bench_copy_fn copy;   // hand-off and publication
        bench_copy_fn take;   // capture -> compose
        double alone_ms;
        pipeline_tally t;
    };
    std::vector<variant> v;
    v.push_back({"product code", NULL, NULL, NAN, pipeline_tally()});
    for (int i = 0; i < count && i < 16; i++) {
        if (c[i].fn != frame_copy_stream) continue;
        v.push_back({c[i].name, c[i].fn, c[i].fn, refs->copy_ms[si][i], pipeline_tally()});
    }
    // The two fastest streaming candidates of item 1 besides the product's.
    for (int pick = 0; pick < 2; pick++) {
        int best = -1;
        for (int i = 0; i < count && i < 16; i++) {
            if (!c[i].streaming || c[i].fn == frame_copy_stream || !std::isfinite(refs->copy_ms[si][i])) continue;
            int taken = 0;
            for (const variant& x : v) taken |= x.copy == c[i].fn;
            if (!taken && (best < 0 || refs->copy_ms[si][i] < refs->copy_ms[si][best])) best = i;
        }
        if (best >= 0) v.push_back({c[best].name, c[best].fn, c[best].fn, refs->copy_ms[si][best], pipeline_tally()});
    }
    // A take with ordinary stores leaves the compose buffer in the cache for
    // the publication that reads it next.
    if (v.size() > 2) {
        int bp = -1;
        for (int i = 0; i < count && i < 16; i++)
            if (!c[i].streaming && std::isfinite(refs->copy_ms[si][i]) &&
                (bp < 0 || refs->copy_ms[si][i] < refs->copy_ms[si][bp]))
                bp = i;
        if (bp >= 0)
            v.push_back({std::string("plain take (") + c[bp].name + "), rest " + v[2].name, v[2].copy, c[bp].fn,
                         refs->copy_ms[si][bp], pipeline_tally()});
    }
    for (variant& x : v) {
        x.t.seconds = x.t.main_ms = x.t.capture_ms = x.t.published = x.t.grabs = 0;
    }
    int turns = (int)(4 * scale) < 2 ? 2 : (int)(4 * scale);
    for (int turn = 0; turn < turns; turn++)
        for (size_t k = 0; k < v.size(); k++) {
            variant& x = v[(k + turn) % v.size()];
            pipeline_window(m, si, x.copy, x.take, 0.4, &x.t);
        }
    for (const variant& x : v) {
        const pipeline_tally& t = x.t;
        double per = (t.main_ms + t.capture_ms) / t.published;
        bench_row& row = bench_add(r, "4r", std::string("pipeline, ") + x.name + " " + fs.label, "ms",
                                   bench_single(per), "three best copies (item 1)", 3 * refs->best_copy_ms[si]);
        char note[240];
        snprintf(note, sizeof note,
                 "CPU per publication, both threads, %.1f s in %d turns; %.0f publications/s, %.2f grabs each; main "
                 "thread %.3f ms per publication, capture thread %.3f ms per grab",
                 t.seconds, turns, t.published / t.seconds, t.grabs / t.published, t.main_ms / t.published,
                 t.capture_ms / t.grabs);
        row.note = note;
        if (!x.copy) continue;
        bench_row& d = bench_add(r, "4r", std::string("  its take copy in the pipeline ") + fs.label, "ms",
                                 bench_summarize(t.take_ms), "the same copy alone (item 1)", x.alone_ms);
        snprintf(note, sizeof note, "medians in the pipeline: take %.3f, publish %.3f, hand-off %.3f, fill %.3f ms",
                 median_of(t.take_ms), median_of(t.publish_ms), median_of(t.submit_ms), median_of(t.fill_ms));
        d.note = note;
        r->figures.push_back({std::string("pipeline_ms_per_publication_") + x.name + "_" + fs.label, per});
    }
}

}  // namespace

int bench_micro(bench_report* r, bench_copy_refs* refs, double scale) {
    static micro m;
    log_sink_fn old = log_set_sink(quiet_sink);
    int bad = region_create(&m.region) != 0;
    if (!bad) bad = present_init(&m.pr, &m.region, 30) != 0;
    log_set_sink(old);
    if (bad) {
        bench_unmeasured(r, "1-3", "copies", "region_create or present_init failed");
        return 1;
    }
    size_t frame_max = (size_t)PRESENT_FRAME_BYTES;
    m.captured_bytes = (size_t)(3840 * 4 + SUBMIT_PAD_BYTES) * 2160;
    m.scratch = static_cast<uint8_t*>(VirtualAlloc(NULL, frame_max, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    m.captured = static_cast<uint8_t*>(VirtualAlloc(NULL, m.captured_bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    m.rival_dst = static_cast<uint8_t*>(VirtualAlloc(NULL, frame_max, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!m.scratch || !m.captured || !m.rival_dst) {
        bench_unmeasured(r, "1-3", "copies", "buffer allocation failed");
        return 1;
    }
    for (size_t i = 0; i < frame_max; i += 4) *reinterpret_cast<uint32_t*>(m.scratch + i) = (uint32_t)(i * 2654435761u);
    memset(m.captured, 0x5A, m.captured_bytes);
    // Every pass of item 2 publishes: a frame rate above 1,000,000,000 gives
    // an interval of 0. Written under the control counter as a consumer would.
    consumer_local local = {reinterpret_cast<uint8_t*>(m.region.base), CONTRACT_REGION_BYTES};
    consumer_access acc = consumer_local_access(&local);
    consumer_control cc;
    memset(&cc, 0, sizeof cc);
    cc.set = CONSUMER_SET_FPS;
    cc.fps = 2000000000u;
    consumer_write_control(&acc, &cc, NULL);

    int count = 0;
    bench_copies(&count);
    char avx[96];
    snprintf(avx, sizeof avx, "%d copy candidates (AVX2 %s)", count, bench_avx2_usable() ? "usable" : "not usable");
    r->notes.push_back(avx);

    int rounds[2] = {(int)(120 * scale) + 3, (int)(50 * scale) + 3};
    for (int si = 0; si < 2; si++) {
        item_publish(&m, r, refs, rounds[si], si);
        item_contended(&m, r, refs, rounds[si], si);
    }
    for (int si = 0; si < 2; si++) {
        item_submit(&m, r, rounds[si], si);
        item_take(&m, r, rounds[si], si);
        item_pass(&m, r, refs, rounds[si], si);
    }
    item_cursor(&m, r, (int)(2000 * scale) + 10);

    // The pipeline in this process: the product's code, its copy written out
    // around the same steps, and the fastest streaming candidates of item 1.
    for (int si = 0; si < 2; si++) item_pipelines(&m, r, refs, scale, si);
    return 0;
}
