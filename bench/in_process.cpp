// The producer's copies and the cursor drawing, run in this process on the
// rig's real region and presenter, each against the fastest copies of the same
// bytes into the same memory, measured interleaved with it in the same rounds.
//
// The source of each copy is prepared before every repetition the way the
// pipeline leaves it: the held buffer (source of publication) freshly written
// with streaming stores, so it comes from memory; a captured frame (source of the hand-off) freshly
// written with ordinary stores, as a capture library or a screen copy leaves it.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "bench/bench.h"
#include "bench/copies.h"
#include "bench/rig.h"
#include "capture/scrgb.h"
#include "capture/surface_copy.h"
#include "deskring/deskring.h"
#include "presenter/cursor.h"
#include "presenter/frame_shape.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"
#include "shared_region/region.h"
#include "shared_region/ring.h"
#include "support/log.h"

const frame_size BENCH_SIZES[2] = {{1920, 1080, "1920x1080"}, {3840, 2160, "3840x2160"}};

namespace {

// Row padding of the hand-off source: a stride larger than the row.
const uint32_t SUBMIT_PAD_BYTES = 256;

void quiet_sink(const char*) {}

uint8_t* slot_at(bench_rig* m, uint32_t slot) { return m->pr.contract.ring + ((uint64_t)slot << DESKRING_CONTRACT_SLOT_SHIFT); }

// Writes `value` into every 32-bit word of h rows of w pixels at `stride`,
// with ordinary stores.
void fill_rows(uint8_t* dst, uint32_t w, uint32_t h, uint32_t stride, uint32_t value) {
    uint64_t pair = ((uint64_t)value << 32) | value;
    for (uint32_t y = 0; y < h; y++) {
        volatile uint64_t* q = reinterpret_cast<volatile uint64_t*>(dst + (size_t)y * stride);
        for (uint32_t x = 0; x < w / 2; x++) q[x] = pair;
    }
}

double gb_per_s(double bytes, double seconds) { return bytes / seconds / 1e9; }
double median_of(const std::vector<double>& v) { return bench_summarize(v).median; }

bench_stats gbps(const std::vector<double>& seconds, double bytes) {
    std::vector<double> v;
    v.reserve(seconds.size());
    for (double s : seconds) v.push_back(gb_per_s(bytes, s));
    return bench_summarize(v);
}

// ---- measuring: entries interleaved in rounds ----------------------------------------------------

// Seconds of every repetition of each of `entries` operations. Every round runs
// each entry once, starting one entry later than the round before, so that no
// entry always follows the same one; `prepare` sets up the source before each
// timed `run` (entry index). Three rounds of warm-up are not kept.
std::vector<std::vector<double>> interleaved_rounds(int entries, int rounds, const std::function<void(int)>& prepare,
                                                    const std::function<void(int)>& run) {
    std::vector<std::vector<double>> t(entries);
    for (int round = -3; round < rounds; round++) {
        for (int k = 0; k < entries; k++) {
            int e = (k + (round < 0 ? 0 : round)) % entries;
            prepare(e);
            double t0 = bench_now();
            run(e);
            store_fence();
            double t1 = bench_now();
            if (round >= 0) t[e].push_back(t1 - t0);
        }
    }
    return t;
}

// The fastest copy (lowest median) of one kind among the table's entries; -1 if none.
int fastest(const bench_copy* c, int count, const std::vector<std::vector<double>>& t, int streaming) {
    int best = -1;
    for (int i = 0; i < count; i++) {
        if (c[i].streaming != streaming || t[i].empty()) continue;
        if (best < 0 || median_of(t[i]) < median_of(t[best])) best = i;
    }
    return best;
}

// Position of the product's streaming copy in the table.
int product_copy(const bench_copy* c, int count) {
    for (int i = 0; i < count; i++)
        if (c[i].fn == frame_copy_stream) return i;
    return 0;
}

// ---- adding rows ----------------------------------------------------------------------------------

// Rows of one of the product's copies against the best streaming and the best
// plain copy of the same rounds; returns the row against the best streaming
// one (NULL when there is none).
bench_row* add_against_best(bench_report* r, const std::string& part, const std::string& name, const std::string& how,
                            const std::vector<double>& own, const bench_copy* c, int count,
                            const std::vector<std::vector<double>>& t, double bytes) {
    int bs = fastest(c, count, t, 1);
    int bp = fastest(c, count, t, 0);
    bench_row* row = NULL;
    if (bs >= 0) {
        row = &bench_add(r, part, name, "GB/s", gbps(own, bytes), "best streaming" + how + ": " + c[bs].name,
                         gb_per_s(bytes, median_of(t[bs])));
        row->note = bench_fmt("%.3f ms per frame vs %.3f ms", median_of(own) * 1e3, median_of(t[bs]) * 1e3);
    }
    if (bp >= 0)
        bench_add(r, part, name + " vs plain", "GB/s", gbps(own, bytes), "best plain" + how + ": " + c[bp].name,
                  gb_per_s(bytes, median_of(t[bp])));
    return row;
}

// ---- publication into the ring: the reference copies ---------------------------------------------

void copies_into_ring(bench_rig* m, bench_report* r, bench_copy_refs* refs, int rounds, int si) {
    const frame_size& fs = BENCH_SIZES[si];
    size_t n = (size_t)fs.w * fs.h * 4;
    int count = 0;
    const bench_copy* c = bench_copies(&count);
    std::vector<uint32_t> slot(count, 0);
    uint64_t published0 = m->pr.contract.producer->frame_count;
    int refused = 0;
    // The table's copies, then ring_publish itself.
    std::vector<std::vector<double>> t = interleaved_rounds(
        count + 1, rounds, [&](int) { bench_prepare_streamed(m->pr.held_buf, m->scratch, n); },
        [&](int e) {
            if (e == count) {
                refused |= ring_publish(&m->pr.contract, m->pr.held_buf, fs.w, fs.h, bench_counter_ns(bench_counter()));
                return;
            }
            uint8_t* dst = slot_at(m, slot[e]);
            slot[e] = (slot[e] + 1) % 3;
            c[e].fn(dst, m->pr.held_buf, n);
        });
    ring_forget(&m->pr.contract);  // the slots were written past the ring
    const std::vector<double>& pub = t[count];
    int bs = fastest(c, count, t, 1);
    int bp = fastest(c, count, t, 0);
    int own = product_copy(c, count);
    for (int i = 0; i < count; i++) {
        bench_row& row = bench_add(r, "copy", std::string("copy ") + c[i].name + " " + fs.label, "GB/s",
                                   gbps(t[i], (double)n), "frame_copy_stream, same rounds",
                                   gb_per_s((double)n, median_of(t[own])));
        row.note = bench_fmt("%.3f ms per frame%s", median_of(t[i]) * 1e3,
                             i == bs ? " (best streaming)" : i == bp ? " (best plain)" : "");
    }
    bench_row* row = add_against_best(r, "copy", std::string("ring_publish ") + fs.label, "", pub, c, count, t, (double)n);
    if (row) {
        bench_target(row, "ratio >= 0.95", row->ratio >= 0.95);
        row->note += bench_fmt("; %llu publications checked in frame_count%s",
                               (unsigned long long)(m->pr.contract.producer->frame_count - published0),
                               refused ? "; a publication was refused" : "");
    }
    bench_row& self = bench_add(r, "copy", std::string("ring_publish ") + fs.label + " vs its own copy", "GB/s",
                                gbps(pub, (double)n), "frame_copy_stream alone", gb_per_s((double)n, median_of(t[own])));
    self.note = "the cost of publication beyond its one copy: counters, descriptor, three store fences";

    double best_plain = bp >= 0 ? median_of(t[bp]) * 1e3 : INFINITY;
    double best_stream = bs >= 0 ? median_of(t[bs]) * 1e3 : INFINITY;
    refs->best_stream_ms[si] = best_stream;
    refs->best_copy_ms[si] = best_plain < best_stream ? best_plain : best_stream;
    refs->best_name[si] = best_plain < best_stream ? c[bp].name : c[bs].name;
    refs->best_index[si] = best_plain < best_stream ? bp : bs;
    r->figures.push_back({std::string("best_copy_ms_") + fs.label, refs->best_copy_ms[si]});
    r->figures.push_back({std::string("ring_publish_ms_") + fs.label, median_of(pub) * 1e3});
}

// ---- the same copies as a paced producer makes them ------------------------------------------------

// Every copy of the table from the held buffer into a slot, each after a wait
// of the thread as long as the presenter's between two publications at 60 fps
// (two of its 8 ms waits). Before each wait the held buffer is written again
// with streaming stores, as a device's copy leaves a staging texture: its
// lines are then in memory, not in the caches (a 1920x1080 frame would
// otherwise stay in a 32 MiB last-level cache from one repetition to the
// next, and the copy would be served from there), and its pages'
// translations have gone by the end of the wait. The copies take turns as in
// the tight rounds. No target: the rows show what the product's reads ahead
// (the reads ahead of frame_copy_blocks) buy where the producer copies,
// against the same forms without them; the product's row is the reference
// of the rows that publish one copy of a frame out of memory.
void copies_after_wait(bench_rig* m, bench_report* r, bench_copy_refs* refs, int rounds, int si) {
    const frame_size& fs = BENCH_SIZES[si];
    size_t n = (size_t)fs.w * fs.h * 4;
    int count = 0;
    const bench_copy* c = bench_copies(&count);
    std::vector<uint32_t> slot(count, 0);
    std::vector<std::vector<double>> t = interleaved_rounds(
        count, rounds,
        [&](int) {
            bench_prepare_streamed(m->pr.held_buf, m->scratch, n);
            for (int k = 0; k < 2; k++) WaitForSingleObject(m->pr.frame_event, 8);
        },
        [&](int e) {
            c[e].fn(slot_at(m, slot[e]), m->pr.held_buf, n);
            slot[e] = (slot[e] + 1) % 3;
        });
    ring_forget(&m->pr.contract);  // the slots were written past the ring
    int own = product_copy(c, count);
    refs->stream_after_wait_ms[si] = median_of(t[own]) * 1e3;
    for (int i = 0; i < count; i++) {
        std::vector<double> ms = t[i];
        for (double& x : ms) x *= 1e3;
        bench_row& row = bench_add(r, "copy", std::string("copy ") + c[i].name + " after a wait " + fs.label, "ms",
                                   bench_summarize(ms), "frame_copy_stream after a wait", median_of(t[own]) * 1e3);
        row.note = bench_fmt("%.2f GB/s; the source written with streaming stores before the wait (in memory, not "
                             "in the caches)",
                             gb_per_s((double)n, median_of(t[i])));
    }
}

// ---- the hand-off and the presenter's take ---------------------------------------------------------

void hand_off_copy(bench_rig* m, bench_report* r, int rounds, int si) {
    const frame_size& fs = BENCH_SIZES[si];
    uint32_t row_bytes = fs.w * 4;
    uint32_t stride = row_bytes + SUBMIT_PAD_BYTES;
    size_t n = (size_t)row_bytes * fs.h;
    int count = 0;
    const bench_copy* c = bench_copies(&count);
    uint32_t value = 1;
    uint64_t submits0 = m->pr.submit_count;
    // The table's copies row by row, then present_submit itself.
    std::vector<std::vector<double>> t = interleaved_rounds(
        count + 1, rounds, [&](int) { fill_rows(m->captured, fs.w, fs.h, stride, value++); },
        [&](int e) {
            if (e == count) {
                present_submit(&m->pr, m->captured, fs.w, fs.h, stride);
                return;
            }
            const uint8_t* s = m->captured;
            uint8_t* d = m->pr.capture_buf;
            for (uint32_t y = 0; y < fs.h; y++, s += stride, d += row_bytes) c[e].fn(d, s, row_bytes);
        });
    bench_row* row = add_against_best(r, "hand-off", bench_fmt("present_submit %s stride %u", fs.label, stride),
                                      ", row by row", t[count], c, count, t, (double)n);
    if (row)
        row->note += bench_fmt("; %llu hand-offs counted in submit_count",
                               (unsigned long long)(m->pr.submit_count - submits0));
}

// One whole presenter pass (wait, snapshot, pacing, the exchange under the
// lock, publication) after each hand-off, with every frame due: against the
// one copy it makes, into the slot.
void whole_pass(bench_rig* m, bench_report* r, const bench_copy_refs* refs, int rounds, int si) {
    const frame_size& fs = BENCH_SIZES[si];
    uint32_t stride = fs.w * 4 + SUBMIT_PAD_BYTES;
    present_loop loop;
    present_loop_init(&m->pr, &loop);
    m->pr.compose_cursor = 0;  // the cursor has rows of its own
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
    bench_row& row = bench_add(r, "hand-off", std::string("present_pass take+publish ") + fs.label, "ms",
                               bench_summarize(t), "1 x best streaming copy", refs->best_stream_ms[si]);
    row.note = bench_fmt("%llu of %zu passes published nothing", (unsigned long long)missed, t.size());
}

// A source that lends its own buffer (as dda lends its mapped staging
// texture and gdi its DIB section), every image changed everywhere, after a
// wait of the thread as at a paced rate: the producer's work per published
// frame, present_lend and one presenter pass (pointer off), whose one copy is
// the publication's out of the lent buffer, against one copy of the same
// frame out of a buffer of the same stride after the same wait. The source's
// own work (its writing of the buffer: the GPU's copy, BitBlt) is not
// counted. Target: one copy per published frame, <= 1.15 x the copy. Beside
// it, the same frames handed in as a copy (present_submit + present_pass: two
// copies), which is what a source that cannot lend costs.
void lent_whole_frames(bench_rig* m, bench_report* r, int rounds, int si) {
    const frame_size& fs = BENCH_SIZES[si];
    uint32_t row_bytes = fs.w * 4;
    uint32_t stride = row_bytes + SUBMIT_PAD_BYTES;
    size_t n = (size_t)stride * fs.h;
    uint8_t* bufs = static_cast<uint8_t*>(VirtualAlloc(NULL, 2 * n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!bufs) {
        r->notes.push_back(bench_fmt("lent source %s: no memory for its two buffers", fs.label));
        return;
    }
    present_loop loop;
    present_loop_init(&m->pr, &loop);
    m->pr.compose_cursor = 0;  // the cursor has rows of its own
    uint32_t value = 1, slot = 0;
    uint64_t missed = 0;
    int lent = -1;
    std::vector<std::vector<double>> t = interleaved_rounds(
        3, rounds,
        [&](int e) {
            for (int k = 0; k < 2; k++) WaitForSingleObject(m->pr.frame_event, 8);
            if (e == 0) {
                lent = present_lend_claim(&m->pr, 3, NULL);
                fill_rows(bufs + (size_t)lent * n, fs.w, fs.h, stride, value++);
            } else {
                fill_rows(m->captured, fs.w, fs.h, stride, value++);
            }
        },
        [&](int e) {
            if (e != 1) {
                uint64_t before = m->pr.contract.producer->frame_count;
                if (e == 0) present_lend(&m->pr, lent, bufs + (size_t)lent * n, fs.w, fs.h, stride, NULL);
                else present_submit(&m->pr, m->captured, fs.w, fs.h, stride);
                present_pass(&m->pr, &loop);
                if (m->pr.contract.producer->frame_count != before + 1) missed++;
                return;
            }
            uint8_t* d = slot_at(m, slot);
            slot = (slot + 1) % 3;
            const uint8_t* src = m->captured;
            for (uint32_t y = 0; y < fs.h; y++, d += row_bytes, src += stride) frame_copy_stream(d, src, row_bytes);
        });
    ring_forget(&m->pr.contract);  // the slots were written past the ring
    // The presenter gives the buffer it holds back by taking a newer frame.
    present_submit(&m->pr, m->captured, fs.w, fs.h, stride);
    present_pass(&m->pr, &loop);
    if (m->pr.held_lent < 0) VirtualFree(bufs, 0, MEM_RELEASE);
    std::vector<double> ms[3];
    for (int e = 0; e < 3; e++)
        for (double x : t[e]) ms[e].push_back(x * 1e3);
    double copy = bench_summarize(ms[1]).median;
    bench_row& row = bench_add(r, "hand-off", std::string("lent source: present_lend + present_pass after a wait ") + fs.label,
                               "ms", bench_summarize(ms[0]), "1.15 x one copy after a wait", 1.15 * copy);
    bench_target(&row, "ratio <= 1", std::isfinite(row.ratio) && row.ratio <= 1.0);
    row.note = bench_fmt("whole-frame change, one copy per published frame (the publication's, from the lent buffer); "
                         "one copy of the frame after the same wait %.3f ms; %llu of %zu passes published nothing",
                         copy, (unsigned long long)missed, 2 * ms[0].size());
    bench_row& cp = bench_add(r, "hand-off", std::string("  copied source: present_submit + present_pass after a wait ") +
                              fs.label, "ms", bench_summarize(ms[2]), "1.15 x one copy after a wait", 1.15 * copy);
    cp.note = "no target: the same frames handed in as a copy (two copies per published frame), for comparison";
}

// ---- a desktop where little changes ---------------------------------------------------------------

// A 2160p desktop where 1 % of the area changes per image (four rectangles of
// 240 x 86 that move a few pixels each image), handed in with that damage:
// the producer's work per published frame (the hand-in and one presenter
// pass, pointer off) against one whole copy, and a consumer's update read of
// a kept frame against a whole read of the same frames.
void damaged_frames(bench_rig* m, bench_report* r, const bench_copy_refs* refs, int rounds) {
    const frame_size& fs = BENCH_SIZES[1];
    const uint32_t stride = fs.w * 4 + SUBMIT_PAD_BYTES;
    const int32_t RW = 240, RH = 86;
    present_loop loop;
    present_loop_init(&m->pr, &loop);
    m->pr.compose_cursor = 0;
    ring_forget(&m->pr.contract);
    // The consumer's side through the library's interface, on the region in
    // this process's memory.
    deskring* reader = nullptr;
    if (deskring_attach_memory(m->region.base, DESKRING_CONTRACT_REGION_BYTES, &reader) != DESKRING_OK) return;
    std::vector<uint8_t> kept((size_t)fs.w * fs.h * 4), whole(kept.size());
    deskring_frame_info have;
    memset(&have, 0, sizeof have);
    // Two whole frames first: both capture buffers and the slots hold the desktop.
    fill_rows(m->captured, fs.w, fs.h, stride, 0x10203040u);
    std::vector<double> producer_ms, update_ms, read_ms, submit_ms;
    uint64_t rect_reads = 0, whole_updates = 0;
    double changed = 0;
    for (int round = -6; round < rounds; round++) {
        damage_set d;
        damage_clear(&d);
        for (int k = 0; k < 4; k++) {
            pixel_rect q = {(int32_t)((round + 6) * 7 % 3000) + k * 800, 200 + k * 450 + (round & 7), RW, RH};
            fill_rows(m->captured + (size_t)q.y * stride + (size_t)q.x * 4, (uint32_t)q.w, (uint32_t)q.h, stride,
                      (uint32_t)round * 977u + (uint32_t)k);
            damage_add(&d, q, fs.w, fs.h);
        }
        changed = 4.0 * RW * RH / ((double)fs.w * fs.h);
        double t0 = bench_now();
        present_submit_damage(&m->pr, m->captured, fs.w, fs.h, stride, round < -4 ? NULL : &d);
        double tm = bench_now();
        present_pass(&m->pr, &loop);
        double t1 = bench_now();
        if (round >= 0) submit_ms.push_back((tm - t0) * 1e3);
        deskring_frame_info f;
        deskring_update up;
        double t2 = bench_now();
        int rc = deskring_read_update(reader, &have, kept.data(), kept.size(), &f, &up);
        double t3 = bench_now();
        if (rc == DESKRING_OK) have = f;
        double t4 = bench_now();
        deskring_read_frame(reader, whole.data(), whole.size(), &f);
        double t5 = bench_now();
        if (round < 0) continue;
        producer_ms.push_back((t1 - t0) * 1e3);
        update_ms.push_back((t3 - t2) * 1e3);
        read_ms.push_back((t5 - t4) * 1e3);
        if (rc == DESKRING_OK && !up.whole) rect_reads++;
        if (rc == DESKRING_OK && up.whole) whole_updates++;
    }
    // The same with nothing changed: what a frame costs besides its copies
    // (the hand-in's lock and event, the pass's wait, clock and publication).
    std::vector<double> still_ms;
    for (int round = -3; round < rounds; round++) {
        damage_set none;
        damage_clear(&none);
        double t0 = bench_now();
        present_submit_damage(&m->pr, m->captured, fs.w, fs.h, stride, &none);
        present_pass(&m->pr, &loop);
        double t1 = bench_now();
        if (round >= 0) still_ms.push_back((t1 - t0) * 1e3);
    }
    // The platform's part of that: the hand-in's SetEvent and the pass's
    // wait on the event, timed alone (on Windows a system call of about a
    // microsecond).
    double event_med = bench_summarize(bench_event_set_wait_ms(rounds)).median;
    // The kept frame and the last published one against the source.
    size_t wrong = 0;
    for (uint32_t y = 0; y < fs.h; y++) {
        wrong += memcmp(kept.data() + (size_t)y * fs.w * 4, m->captured + (size_t)y * stride, (size_t)fs.w * 4) != 0;
        wrong += memcmp(whole.data() + (size_t)y * fs.w * 4, m->captured + (size_t)y * stride, (size_t)fs.w * 4) != 0;
    }
    deskring_detach(reader);
    ring_forget(&m->pr.contract);
    bench_row& p = bench_add(r, "damage", bench_fmt("hand-in + present_pass, %.1f %% changed %s", changed * 100, fs.label),
                             "ms", bench_summarize(producer_ms), "1 x best copy (tight rounds)", refs->best_copy_ms[1]);
    bench_target(&p, "ratio <= 0.1", std::isfinite(p.ratio) && p.ratio <= 0.1);
    p.note = bench_fmt("in process, rows handed in as a source leaves them (no duplication fakes); pointer off; hand-in "
                       "%.3f ms of it; %.3f ms with nothing changed, of which the event's set and wait %.3f ms; %zu "
                       "rows wrong at the end",
                       bench_summarize(submit_ms).median, bench_summarize(still_ms).median, event_med, wrong);
    // The same less the platform's event calls, which this machine's Wine
    // serves through its server: what the producer's own work costs.
    std::vector<double> own_ms = producer_ms;
    for (double& x : own_ms) x -= event_med;
    bench_row& po = bench_add(r, "damage", bench_fmt("  same, less the event's set and wait %s", fs.label), "ms",
                              bench_summarize(own_ms), "1 x best copy (tight rounds)", refs->best_copy_ms[1]);
    po.note = bench_fmt("the hand-in's SetEvent and the pass's WaitForSingleObject on it, timed alone in this process: "
                        "%.3f ms (under Wine two round trips through the wineserver)",
                        event_med);
    bench_row& u = bench_add(r, "damage", bench_fmt("consumer update read, %.1f %% changed %s", changed * 100, fs.label),
                             "ms", bench_summarize(update_ms), "deskring_read_frame of the same frames",
                             bench_summarize(read_ms).median);
    bench_target(&u, "ratio <= 0.1", std::isfinite(u.ratio) && u.ratio <= 0.1);
    u.note = bench_fmt("local memory; %llu reads by rectangles, %llu whole", (unsigned long long)rect_reads,
                       (unsigned long long)whole_updates);
}

// ---- the copy out of a turned display's surface -----------------------------------------------------

// The duplication's one copy out of the mapped staging texture (source rows
// padded, written with ordinary stores as a device copy leaves them) into the
// capture buffer: each turn against the straight copy of the same surface in
// the same rounds. The surface is the display as delivered, fs.w x fs.h; the
// frame written is all of it, upright.
void turned_copy(bench_rig* m, bench_report* r, int rounds, int si) {
    const frame_size& fs = BENCH_SIZES[si];
    uint32_t stride = fs.w * 4 + SUBMIT_PAD_BYTES;
    const uint32_t turns[] = {SURFACE_TURN_0, SURFACE_TURN_90, SURFACE_TURN_180, SURFACE_TURN_270};
    uint32_t value = 1;
    std::vector<std::vector<double>> t = interleaved_rounds(
        4, rounds, [&](int) { fill_rows(m->captured, fs.w, fs.h, stride, value++); },
        [&](int e) {
            surface_view v = {m->captured, stride, fs.w, fs.h, turns[e], SURFACE_BGRA8, nullptr, 1.0f};
            uint32_t w, h;
            surface_upright_size(&v, &w, &h);
            surface_copy_upright(&v, m->pr.capture_buf, w, h);
        });
    double straight = median_of(t[0]);
    for (int e = 1; e < 4; e++) {
        std::vector<double> ms;
        for (double x : t[e]) ms.push_back(x * 1e3);
        bench_row& row = bench_add(r, "turn", bench_fmt("surface copy turned %u %s", 90 * turns[e], fs.label), "ms",
                                   bench_summarize(ms), "straight copy of the same surface", straight * 1e3);
        // The target is set at 2160p, where the frame comes from memory as a
        // mapped staging texture does; a 1080p surface just written is still
        // in the last-level cache, which favours the straight copy's
        // sequential reads more than the turned copy's, and varies with the
        // machine's load.
        if (si == 1) bench_target(&row, "ratio <= 2", row.ratio <= 2.0);
        row.note = bench_fmt("%.2f GB/s; straight %.2f GB/s", gb_per_s((double)fs.w * fs.h * 4, median_of(t[e])),
                             gb_per_s((double)fs.w * fs.h * 4, straight));
    }
}

// ---- the copy of a desktop larger than a frame -------------------------------------------------------

// A 5120 x 2880 desktop is published at 2560 x 1440, each pixel the average of
// a 2 x 2 box, in the one copy out of the source: rows as present_submit gets
// them (frame_box_average), a turned surface and an advanced-colour one as the
// duplication's copy gets them (surface_copy_shaped). Each against the
// straight copy of a 3840 x 2160 surface, the largest frame kept whole, in the
// same rounds (the sources freshly written with ordinary stores).
void scaled_copy(bench_rig* m, bench_report* r, int rounds) {
    static scrgb_table table;
    const uint32_t W = 5120, H = 2880, PAD = SUBMIT_PAD_BYTES;
    size_t bytes = ((size_t)W * 8 + PAD) * H;
    uint8_t* src = static_cast<uint8_t*>(VirtualAlloc(NULL, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!src || scrgb_table_build(&table) != 0) {
        if (src) VirtualFree(src, 0, MEM_RELEASE);
        bench_unmeasured(r, "scale", "scaled copies", "no memory for a 5120x2880 surface, or no conversion table");
        return;
    }
    const float white = scrgb_scale(1000);
    struct entry {
        const char* name;
        surface_view v;  // as delivered
    } e[4] = {
        {"straight copy 3840x2160", {src, 3840 * 4 + PAD, 3840, 2160, SURFACE_TURN_0, SURFACE_BGRA8, &table, white}},
        {"rows 5120x2880 to 2560x1440", {src, W * 4 + PAD, W, H, SURFACE_TURN_0, SURFACE_BGRA8, &table, white}},
        {"turned 90, 2880x5120 to 1440x2560", {src, H * 4 + PAD, H, W, SURFACE_TURN_90, SURFACE_BGRA8, &table, white}},
        {"FP16 5120x2880 to 2560x1440", {src, W * 8 + PAD, W, H, SURFACE_TURN_0, SURFACE_SCRGB16, &table, white}},
    };
    uint32_t value = 0x3C003C00u;  // FP16 halves of 1.0
    std::vector<std::vector<double>> t = interleaved_rounds(
        4, rounds,
        [&](int k) {
            uint32_t px = e[k].v.format == SURFACE_SCRGB16 ? 2 : 1;
            fill_rows(src, e[k].v.width * px, e[k].v.height, e[k].v.stride, value);
        },
        [&](int k) {
            const surface_view* v = &e[k].v;
            uint32_t w, h;
            surface_upright_size(v, &w, &h);
            frame_shape shape;
            frame_shape_of(w, h, &shape);
            if (k == 1)
                frame_box_average(v->pixels, v->stride, &shape, m->pr.capture_buf);
            else
                surface_copy_shaped(v, m->pr.capture_buf, &shape);
        });
    VirtualFree(src, 0, MEM_RELEASE);
    double straight = median_of(t[0]);
    for (int k = 1; k < 4; k++) {
        std::vector<double> ms;
        for (double x : t[k]) ms.push_back(x * 1e3);
        bench_row& row = bench_add(r, "scale", std::string("scaled copy ") + e[k].name, "ms", bench_summarize(ms),
                                   "straight copy of a 3840x2160 surface", straight * 1e3);
        double in = (double)W * H * (e[k].v.format == SURFACE_SCRGB16 ? 8 : 4);
        row.note = bench_fmt("%.2f GB/s read; straight 3840x2160 %.2f ms", gb_per_s(in, median_of(t[k])),
                             straight * 1e3);
    }
}

// ---- cursor drawing ------------------------------------------------------------------------------------

struct cursor_case {
    const char* name;
    int32_t side;
    int32_t mono;
};

// A disc: opaque inside, a half-transparent rim, transparent outside; for the
// monochrome pair: white inside, a black rim, an inverting centre,
// transparent outside.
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

// cursor_composite against an opaque row copy of the same rectangle, the
// rows under the cursor coming from memory as the take's streaming stores
// leave them.
void cursor_drawing(bench_rig* m, bench_report* r, int rounds) {
    const cursor_case cases[] = {{"colour 32x32", 32, 0}, {"colour 256x256", 256, 0}, {"monochrome 32x32", 32, 1}};
    const uint32_t w = 1920, h = 1080;
    size_t row_bytes = (size_t)w * 4;
    uint8_t* frame = m->pr.held_buf;
    bench_prepare_streamed(frame, m->scratch, row_bytes * h);
    for (const cursor_case& cc : cases) {
        fill_cursor(&m->pr, cc);
        size_t span = (size_t)cc.side * 4;
        uint8_t* rect = frame + (size_t)m->pr.cursor_y * row_bytes + (size_t)m->pr.cursor_x * 4;
        const uint8_t* image = cc.mono ? m->pr.cursor_and : m->pr.cursor_rgba;
        std::vector<std::vector<double>> t = interleaved_rounds(
            2, rounds,
            [&](int) {
                for (int32_t y = 0; y < cc.side; y++) frame_copy_stream(rect + y * row_bytes, m->scratch + y * span, span);
                store_fence();
            },
            [&](int e) {
                if (e == 0) cursor_composite(&m->pr, frame, (int32_t)w, (int32_t)h);
                else
                    for (int32_t y = 0; y < cc.side; y++) memcpy(rect + y * row_bytes, image + y * span, span);
            });
        for (double& x : t[0]) x *= 1e6;
        bench_add(r, "cursor", std::string("cursor_composite ") + cc.name, "us", bench_summarize(t[0]),
                  "opaque row copy of the same rectangle", median_of(t[1]) * 1e6);
    }
    m->pr.cursor_visible = 0;
}

}  // namespace

std::vector<double> bench_event_set_wait_ms(int rounds) {
    std::vector<double> ms;
    HANDLE event = CreateEventA(NULL, FALSE, FALSE, NULL);
    for (int round = -3; event && round < rounds; round++) {
        double t0 = bench_now();
        SetEvent(event);
        WaitForSingleObject(event, 8);
        double t1 = bench_now();
        if (round >= 0) ms.push_back((t1 - t0) * 1e3);
    }
    if (event) CloseHandle(event);
    return ms;
}

void bench_prepare_streamed(uint8_t* dst, const uint8_t* src, size_t n) {
    frame_copy_stream(dst, src, n);
    store_fence();
}

void bench_rig_control(bench_rig* rig, uint32_t fps, uint32_t cursor) {
    deskring* d = nullptr;
    if (deskring_attach_memory(rig->region.base, DESKRING_CONTRACT_REGION_BYTES, &d) != DESKRING_OK) return;
    deskring_control cc;
    memset(&cc, 0, sizeof cc);
    cc.set = DESKRING_SET_FPS | DESKRING_SET_CURSOR;
    cc.fps = fps;
    cc.cursor = cursor;
    deskring_write_control(d, &cc, 0, NULL);
    deskring_detach(d);
}

bench_rig* bench_rig_open(void) {
    static bench_rig rig;
    static int state = 0;  // 0 not tried, 1 made, 2 failed
    if (state) return state == 1 ? &rig : NULL;
    state = 2;
    log_sink_fn old = log_set_sink(quiet_sink);
    int bad = region_create(&rig.region) != 0;
    if (!bad) bad = present_init(&rig.pr, &rig.region, 30) != 0;
    log_set_sink(old);
    if (bad) return NULL;
    size_t frame_max = (size_t)PRESENT_FRAME_BYTES;
    rig.captured_bytes = (size_t)(3840 * 4 + SUBMIT_PAD_BYTES) * 2160;
    rig.scratch = static_cast<uint8_t*>(VirtualAlloc(NULL, frame_max, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    rig.captured = static_cast<uint8_t*>(VirtualAlloc(NULL, rig.captured_bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!rig.scratch || !rig.captured) return NULL;
    for (size_t i = 0; i < frame_max; i += 4) *reinterpret_cast<uint32_t*>(rig.scratch + i) = (uint32_t)(i * 2654435761u);
    memset(rig.captured, 0x5A, rig.captured_bytes);
    state = 1;
    return &rig;
}

int bench_in_process(bench_report* r, bench_copy_refs* refs, double scale) {
    bench_rig* m = bench_rig_open();
    if (!m) {
        bench_unmeasured(r, "copy", "copies in this process", "region_create, present_init or an allocation failed");
        return 1;
    }
    // Every pass publishes: a frame rate above 1,000,000,000 gives an
    // interval of 0.
    bench_rig_control(m, 2000000000u, 1);

    int count = 0;
    bench_copies(&count);
    r->notes.push_back(bench_fmt("%d copies measured (AVX2 %s)", count, bench_avx2_usable() ? "usable" : "not usable"));

    int rounds[2] = {(int)(120 * scale) + 3, (int)(50 * scale) + 3};
    for (int si = 0; si < 2; si++) copies_into_ring(m, r, refs, rounds[si], si);
    for (int si = 0; si < 2; si++) copies_after_wait(m, r, refs, (int)(20 * scale) + 3, si);
    for (int si = 0; si < 2; si++) {
        hand_off_copy(m, r, rounds[si], si);
        whole_pass(m, r, refs, rounds[si], si);
        lent_whole_frames(m, r, (int)(20 * scale) + 3, si);
        turned_copy(m, r, rounds[si], si);
    }
    scaled_copy(m, r, rounds[1]);
    damaged_frames(m, r, refs, (int)(100 * scale) + 3);
    cursor_drawing(m, r, (int)(2000 * scale) + 10);
    return 0;
}
