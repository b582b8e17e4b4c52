// Ring publication and control snapshot on a real region, and the consumer
// library reading what the producer publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "consumer/deskring_consumer.h"
#include "shared_region/region.h"
#include "shared_region/ring.h"
#include "support/log.h"
#include "tests/support/watch_page.h"

namespace {

void quiet(const char*) {}

class RingTest : public ::testing::Test {
protected:
    region_info info;
    contract_ptrs p;
    void SetUp() override {
        log_sink_fn old = log_set_sink(quiet);
        ASSERT_EQ(region_create(&info), 0);
        log_set_sink(old);
        p = {info.producer, info.control, info.ring, {}, {}};
    }
    void TearDown() override { region_destroy(&info); }
    volatile producer_header* h() { return info.producer; }
    std::vector<uint32_t> frame(uint32_t w, uint32_t hgt, uint32_t value) {
        return std::vector<uint32_t>((size_t)w * hgt, value);
    }
    uint32_t pixel(uint32_t slot, size_t i) {
        uint32_t v;
        memcpy(&v, info.ring + slot * DESKRING_CONTRACT_SLOT_BYTES + 4 * i, 4);
        return v;
    }
};

TEST_F(RingTest, FirstAndFourthPublication) {
    std::vector<uint32_t> f = frame(64, 32, 0);
    for (uint32_t n = 1; n <= 4; n++) {
        std::fill(f.begin(), f.end(), 0xC0DE0000u + n);
        ASSERT_EQ(ring_publish(&p, f.data(), 64, 32, 1000u * n), 0);
        uint32_t slot = (n - 1) % 3;
        EXPECT_EQ(h()->latest_slot, slot);
        EXPECT_EQ(h()->frame_count, n);
        const volatile slot_desc& d = h()->slots[slot];
        EXPECT_EQ(d.width, 64u);
        EXPECT_EQ(d.height, 32u);
        EXPECT_EQ(d.stride, 256u);
        EXPECT_EQ(d.reserved, 0u);
        EXPECT_EQ(d.frame_number, n);
        EXPECT_EQ(d.timestamp_ns, 1000u * n);
        EXPECT_EQ(pixel(slot, 0), 0xC0DE0000u + n);
        EXPECT_EQ(pixel(slot, 64 * 32 - 1), 0xC0DE0000u + n);
        if (n == 1) {
            EXPECT_EQ(h()->slot_seq[0], 2u);
            EXPECT_EQ(h()->slot_seq[1], 0u);
        }
    }
    EXPECT_EQ(h()->slot_seq[0], 4u);
    EXPECT_EQ(h()->slot_seq[1], 2u);
    EXPECT_EQ(h()->slot_seq[2], 2u);
}

TEST_F(RingTest, ExactSlotSizeAcceptedOneColumnMoreRefusedUntouched) {
    std::vector<uint32_t> f = frame(4097, 2048, 0x11223344u);
    ASSERT_EQ(ring_publish(&p, f.data(), 4096, 2048, 5), 0);  // 33,554,432 bytes
    EXPECT_EQ(pixel(0, 4096u * 2048 - 1), 0x11223344u);
    // Byte 0 of the next slot is not reached.
    EXPECT_EQ(pixel(1, 0), 0u);

    uint8_t before[192];
    memcpy(before, info.producer, 192);
    EXPECT_EQ(ring_publish(&p, f.data(), 4097, 2048, 6), 1);
    EXPECT_EQ(memcmp(before, info.producer, 192), 0);
    EXPECT_EQ(pixel(1, 0), 0u);
    // Width * 4 wraps in 32 bits: 2^30 + 1 pixels wide is 4 bytes a row.
    EXPECT_EQ(ring_publish(&p, f.data(), 0x40000001u, 1, 7), 0);
    EXPECT_EQ(h()->slots[1].stride, 4u);
}

TEST_F(RingTest, HeaderWrittenIntoIsNeverReadBack) {
    std::vector<uint32_t> f = frame(8, 8, 9);
    // A consumer's stray writes: the rotation, the counters and the count are
    // the producer's own, and the header shows them again after one
    // publication into each slot.
    h()->latest_slot = 7;
    h()->frame_count = 0xFFFFFFFFFFFFFFF0ull;
    h()->slot_seq[0] = 5;
    h()->slot_seq[1] = 0x80000000u;
    ASSERT_EQ(ring_publish(&p, f.data(), 8, 8, 1), 0);
    EXPECT_EQ(h()->latest_slot, 0u);
    EXPECT_EQ(h()->frame_count, 1u);
    EXPECT_EQ(h()->slot_seq[0], 2u);
    EXPECT_EQ(h()->slots[0].frame_number, 1u);
    ASSERT_EQ(ring_publish(&p, f.data(), 8, 8, 2), 0);
    EXPECT_EQ(h()->slot_seq[1], 2u);
    EXPECT_EQ(h()->latest_slot, 1u);
    EXPECT_EQ(h()->slots[1].frame_number, 2u);
}

// ---- damage sets and records ------------------------------------------------------

// Rectangles added to a set: clipped to the frame, kept once when one holds
// another, merged past the bound into one that still covers what was added.
TEST(DamageSet, ClipsDropsContainedAndMergesPastTheBound) {
    damage_set d;
    damage_clear(&d);
    damage_add(&d, {-5, -5, 10, 10}, 100, 50);   // clipped to 5 x 5
    damage_add(&d, {95, 45, 20, 20}, 100, 50);   // clipped to 5 x 5
    damage_add(&d, {200, 0, 5, 5}, 100, 50);     // outside: nothing
    damage_add(&d, {10, 10, 0, 5}, 100, 50);     // empty: nothing
    damage_add(&d, {1, 1, 2, 2}, 100, 50);       // inside the first
    auto has = [&d](pixel_rect r) {
        for (uint32_t i = 0; i < d.count; i++)
            if (d.rects[i].x == r.x && d.rects[i].y == r.y && d.rects[i].w == r.w && d.rects[i].h == r.h) return true;
        return false;
    };
    ASSERT_EQ(d.count, 2u);
    EXPECT_TRUE(has({0, 0, 5, 5}));
    EXPECT_TRUE(has({95, 45, 5, 5}));
    damage_add(&d, {0, 0, 100, 10}, 100, 50);    // holds the first: replaces it
    EXPECT_EQ(d.count, 2u);
    EXPECT_TRUE(has({0, 0, 100, 10}));
    // Rects that mostly overlap (a window moved by a few pixels) become one.
    damage_add(&d, {20, 20, 30, 20}, 100, 50);
    damage_add(&d, {22, 21, 30, 20}, 100, 50);
    EXPECT_EQ(d.count, 3u);
    EXPECT_TRUE(has({20, 20, 32, 21}));

    // 100 single pixels on a 1000 x 1000 frame: 64 rects that cover all.
    damage_clear(&d);
    std::vector<pixel_rect> added;
    for (int i = 0; i < 100; i++) {
        pixel_rect r = {(i * 137) % 1000, (i * 311) % 1000, 1, 1};
        added.push_back(r);
        damage_add(&d, r, 1000, 1000);
    }
    EXPECT_EQ(d.count, DAMAGE_MAX_RECTS);
    for (const pixel_rect& r : added) {
        bool covered = false;
        for (uint32_t i = 0; i < d.count; i++)
            covered |= r.x >= d.rects[i].x && r.y >= d.rects[i].y && r.x < d.rects[i].x + d.rects[i].w &&
                       r.y < d.rects[i].y + d.rects[i].h;
        EXPECT_TRUE(covered) << r.x << "," << r.y;
    }
    damage_set w;
    damage_make_whole(&w);
    damage_add_set(&d, &w, 1000, 1000);
    EXPECT_EQ(d.whole, 1u);
}

class DamageRecordTest : public RingTest {
protected:
    std::vector<uint32_t> px = std::vector<uint32_t>(64 * 32, 0);
    uint64_t id = 0;
    deskring_damage_record record(uint32_t slot) {
        deskring_damage_record r;
        memcpy(&r, (uint8_t*)info.base + DESKRING_CONTRACT_DAMAGE_OFFSET + slot * sizeof r, sizeof r);
        return r;
    }
    // The next frame of a chain, changed within `d` (null: whole) of 64 x 32.
    int publish(const damage_set* d, uint32_t w = 64, uint32_t hgt = 32) {
        ring_frame f = {reinterpret_cast<const uint8_t*>(px.data()), w, hgt, id + 1, id, d, 0};
        id++;
        return ring_publish_frame(&p, &f, NULL, id);
    }
};

// Which publications are described by rectangles and which count as whole.
TEST_F(DamageRecordTest, RecordsFollowTheChainAndAreWholeWhereItBreaks) {
    damage_set one;
    damage_clear(&one);
    damage_add(&one, {3, 4, 5, 6}, 64, 32);
    damage_set none;
    damage_clear(&none);
    struct {
        const char* what;
        int action;  // 0 publish `one`, 1 publish `none`, 2 whole, 3 another size, 4 forget first, 5 unnamed
        uint32_t count;
    } rows[] = {
        {"first frame", 0, DESKRING_CONTRACT_DAMAGE_WHOLE},
        {"one rect", 0, 1},
        {"no change", 1, 0},
        {"source says whole", 2, DESKRING_CONTRACT_DAMAGE_WHOLE},
        {"one rect again", 0, 1},
        {"another size", 3, DESKRING_CONTRACT_DAMAGE_WHOLE},
        {"back to the size", 0, DESKRING_CONTRACT_DAMAGE_WHOLE},
        {"one rect", 0, 1},
        {"after ring_forget", 4, DESKRING_CONTRACT_DAMAGE_WHOLE},
        {"unnamed frame", 5, DESKRING_CONTRACT_DAMAGE_WHOLE},
        {"after an unnamed frame", 0, DESKRING_CONTRACT_DAMAGE_WHOLE},
    };
    uint64_t last_ns = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int rc;
        if (row.action == 0) rc = publish(&one);
        else if (row.action == 1) rc = publish(&none);
        else if (row.action == 2) rc = publish(NULL);
        else if (row.action == 3) rc = publish(&one, 32, 32);
        else if (row.action == 4) {
            ring_forget(&p);
            rc = publish(&one);
        } else rc = ring_publish(&p, px.data(), 64, 32, 0);
        ASSERT_EQ(rc, 0);
        deskring_damage_record r = record(h()->latest_slot);
        EXPECT_EQ(r.frame_number, h()->frame_count);
        EXPECT_EQ(r.rect_count, row.count);
        // Taken against the publication before (timestamps here: 1, 2, ...; ring_publish's 0).
        EXPECT_EQ(r.since_timestamp_ns, last_ns);
        last_ns = h()->slots[h()->latest_slot].timestamp_ns;
        if (row.count == 1) {
            EXPECT_EQ(r.rects[0].x, 3u);
            EXPECT_EQ(r.rects[0].y, 4u);
            EXPECT_EQ(r.rects[0].width, 5u);
            EXPECT_EQ(r.rects[0].height, 6u);
        }
    }
}

// A record written into by a consumer is stored again by the next heartbeat.
TEST_F(DamageRecordTest, HeartbeatStoresTheRecordsAgain) {
    damage_set one;
    damage_clear(&one);
    damage_add(&one, {3, 4, 5, 6}, 64, 32);
    ASSERT_EQ(publish(NULL), 0);
    ASSERT_EQ(publish(&one), 0);
    deskring_damage_record before = record(1);
    uint8_t* rec = (uint8_t*)info.base + DESKRING_CONTRACT_DAMAGE_OFFSET + sizeof before;
    memset(rec, 0x5A, 32);
    producer_bump_heartbeat(&p);
    EXPECT_EQ(memcmp(rec, &before, 32), 0);
}

TEST_F(RingTest, CounterWrap) {
    std::vector<uint32_t> f = frame(8, 8, 9);
    ASSERT_EQ(ring_publish(&p, f.data(), 8, 8, 1), 0);
    // Counters started near the top of their range wrap keeping their parity,
    // and the consumer library reads through the wrap.
    for (int s = 0; s < 3; s++) p.own.slot_seq[s] = 0xFFFFFFFFu - 511u;  // even, 1000 below the wrap per slot at most
    consumer_local local = {info.producer ? (uint8_t*)info.base : nullptr, DESKRING_CONTRACT_REGION_BYTES};
    consumer_access a = consumer_local_access(&local);
    std::vector<uint8_t> out(8 * 8 * 4);
    for (int i = 0; i < 1500; i++) {
        std::fill(f.begin(), f.end(), (uint32_t)i);
        ASSERT_EQ(ring_publish(&p, f.data(), 8, 8, i), 0);
        consumer_frame cf;
        ASSERT_EQ(consumer_read_frame(&a, &cf, out.data(), out.size(), 1), DESKRING_OK);
        EXPECT_EQ(cf.desc.frame_number, (uint64_t)i + 2);
        EXPECT_EQ(cf.seq & 1u, 0u);
        uint32_t v;
        memcpy(&v, out.data() + 4 * 63, 4);
        ASSERT_EQ(v, (uint32_t)i);
    }
    for (int s = 0; s < 3; s++) EXPECT_EQ(h()->slot_seq[s] & 1u, 0u);
    EXPECT_LT(h()->slot_seq[0], 1000u);  // wrapped
}

// ---- control snapshot -------------------------------------------------------------

TEST_F(RingTest, SnapshotCopiesSevenWordsAndWraps) {
    volatile control_block* cb = info.control;
    cb->seq = 0xFFFFFFFEu;
    cb->command = 2; cb->fps = 60; cb->cursor = 0; cb->request = 9; cb->reserved0 = 5; cb->reserved1 = 6;
    control_values v;
    ASSERT_EQ(control_snapshot(&p, &v), 1);
    EXPECT_EQ(v.seq, 0xFFFFFFFEu);
    EXPECT_EQ(v.command, 2u);
    EXPECT_EQ(v.fps, 60u);
    EXPECT_EQ(v.cursor, 0u);
    EXPECT_EQ(v.request, 9u);
    EXPECT_EQ(v.reserved0, 5u);
    EXPECT_EQ(v.reserved1, 6u);
}

TEST_F(RingTest, SnapshotFailsOnOddSeqAndLeavesRecord) {
    info.control->seq = 3;
    control_values v;
    memset(&v, 0x77, sizeof v);
    EXPECT_EQ(control_snapshot(&p, &v), 0);
    control_values untouched;
    memset(&untouched, 0x77, sizeof untouched);
    EXPECT_EQ(memcmp(&v, &untouched, sizeof v), 0);
}

// The control block on a watched page: every read of it is seen.
class SnapshotWatchedTest : public ::testing::Test {
protected:
    watch_page w;
    control_block* cb = nullptr;
    void SetUp() override {
        cb = (control_block*)VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        ASSERT_NE(cb, nullptr);
    }
    void TearDown() override { VirtualFree(cb, 0, MEM_RELEASE); }
    int snapshot(control_values* v) {
        contract_ptrs p = {nullptr, cb, nullptr, {}, {}};
        watch_start(&w, cb);
        int r = control_snapshot(&p, v);
        watch_stop(&w);
        return r;
    }
};

TEST_F(SnapshotWatchedTest, SeqChangingBetweenReadsRetriesAtOnce) {
    cb->seq = 10;
    cb->command = 1;
    // Each attempt makes 8 reads: seq, six words, seq. The block changes its
    // seq on the closing read of the first two attempts; the third attempt
    // reads a stable block with fps 25.
    w.on_access = [](watch_page* wp, int n) {
        control_block* c = (control_block*)wp->page;
        if (n == 8 || n == 16) { c->seq += 2; c->fps += 10; }
        if (n == 17) c->fps = 25;
    };
    control_values v;
    memset(&v, 0, sizeof v);
    EXPECT_EQ(snapshot(&v), 1);
    ASSERT_EQ(w.log.size(), 24u);
    const uint32_t order[8] = {0, 4, 8, 12, 16, 20, 24, 0};
    for (size_t i = 0; i < 24; i++) {
        EXPECT_FALSE(w.log[i].write);
        EXPECT_EQ(w.log[i].offset, order[i % 8]) << "read " << i;
    }
    EXPECT_EQ(v.seq, 14u);
    EXPECT_EQ(v.fps, 25u);
    EXPECT_EQ(v.command, 1u);
}

TEST_F(SnapshotWatchedTest, OddSeqGivesUpAfterSixteenReads) {
    cb->seq = 1;
    control_values v;
    EXPECT_EQ(snapshot(&v), 0);
    EXPECT_EQ(w.log.size(), 16u);  // one read of seq per attempt, no word read
}

// ---- producer and readers at once ---------------------------------------------------

// A local accessor that stalls now and then: before a counter or slot-index
// read (so the reader may act on a stale latest_slot) and in the middle of a
// pixel read (so the producer laps the reader while it copies), and copies
// the pixels out of order.
struct stalling_reader {
    consumer_local local;
    unsigned rng;
};
void stall(stalling_reader* s) {
    s->rng = s->rng * 1103515245u + 12345u;
    unsigned r = (s->rng >> 16) % 16;
    if (r == 0) {
        Sleep(1);
    } else if (r < 6) {
        // Spin 0..~200 us: about as long as a few publications of a small frame.
        LARGE_INTEGER f, a, b;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&a);
        long long ticks = f.QuadPart / 1000000 * ((s->rng >> 8) % 200);
        do QueryPerformanceCounter(&b); while (b.QuadPart - a.QuadPart < ticks);
    }
}
int stalling_read(void* ctx, uint64_t off, void* dst, size_t n) {
    stalling_reader* s = (stalling_reader*)ctx;
    consumer_access inner = consumer_local_access(&s->local);
    if (n < 4096) {
        stall(s);
        return inner.read(inner.ctx, off, dst, n);
    }
    // Back half first: a copy that runs ahead of the producer's writing sees
    // old pixels there while the front half may already be new.
    size_t half = (n / 2) & ~(size_t)3;
    if (inner.read(inner.ctx, off + half, (uint8_t*)dst + half, n - half)) return 1;
    stall(s);
    return inner.read(inner.ctx, off, dst, half);
}

TEST_F(RingTest, ConcurrentReadersNeverAcceptTornFrames) {
    const uint32_t W = 320, H = 240;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::vector<uint32_t> f(W * H);
        uint64_t n = 0;
        while (!stop.load()) {
            n++;
            // The frame about to be published carries its own frame number.
            std::fill(f.begin(), f.end(), (uint32_t)n);
            ring_publish(&p, f.data(), W, H, n);
        }
    });
    struct reader_result { uint64_t accepted = 0, retried = 0, torn = 0, backwards = 0; };
    const int R = 3;
    std::vector<reader_result> results(R);
    std::vector<std::thread> readers;
    for (int r = 0; r < R; r++) {
        readers.emplace_back([&, r] {
            stalling_reader s = {{(uint8_t*)info.base, DESKRING_CONTRACT_REGION_BYTES}, 77u + r};
            consumer_access a = {&s, stalling_read, nullptr};
            std::vector<uint32_t> buf(W * H);
            uint64_t last = 0;
            while (!stop.load()) {
                consumer_frame cf;
                int rc = consumer_read_frame(&a, &cf, buf.data(), buf.size() * 4, 1);
                if (rc == DESKRING_BUSY) { results[r].retried++; continue; }
                if (rc != DESKRING_OK) continue;
                results[r].accepted++;
                uint32_t want = (uint32_t)cf.desc.frame_number;
                bool torn = cf.desc.width != W || cf.desc.height != H;
                for (uint32_t v : buf) torn |= v != want;
                results[r].torn += torn;
                results[r].backwards += cf.desc.frame_number < last;
                last = cf.desc.frame_number;
            }
        });
    }
    Sleep(3000);
    stop = true;
    producer.join();
    for (std::thread& t : readers) t.join();
    uint64_t retried = 0;
    for (int r = 0; r < R; r++) {
        SCOPED_TRACE(r);
        EXPECT_GT(results[r].accepted, 50u);
        EXPECT_EQ(results[r].torn, 0u);
        EXPECT_EQ(results[r].backwards, 0u);
        retried += results[r].retried;
    }
    // The producer did lap the readers: the counters were what kept the
    // torn copies out.
    EXPECT_GT(retried, 0u);
    EXPECT_EQ(h()->slot_seq[0] & 1u, 0u);
}

}  // namespace
