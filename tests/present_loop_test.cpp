// The presenter loop, one pass at a time, on a real region with a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "consumer/deskring_consumer.h"
#include "presenter/cursor.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"
#include "tests/support/watch_page.h"

namespace {

// ---- test clock and test cursor ---------------------------------------------------
uint32_t g_tick;
uint64_t g_ns;
int g_waits;
int g_cursor_calls;
CURSORINFO g_cursor;

DWORD WINAPI clock_wait(HANDLE, DWORD ms) { g_waits++; EXPECT_EQ(ms, 8u); return WAIT_TIMEOUT; }
DWORD WINAPI clock_tick() { return g_tick; }
BOOL WINAPI clock_freq(LARGE_INTEGER* f) { f->QuadPart = 1000000000; return TRUE; }
BOOL WINAPI clock_counter(LARGE_INTEGER* c) { c->QuadPart = (LONGLONG)g_ns; return TRUE; }
BOOL WINAPI test_cursor_info(PCURSORINFO ci) { g_cursor_calls++; *ci = g_cursor; return TRUE; }
BOOL WINAPI no_icon(HICON, PICONINFO) { return FALSE; }
void quiet(const char*) {}

const uint32_t W = 64, H = 32;

class LoopTest : public ::testing::Test {
protected:
    region_info info;
    presenter pr;
    present_loop loop;
    consumer_local local;
    consumer_access access;
    std::vector<uint32_t> frame = std::vector<uint32_t>(W * H);

    void SetUp() override {
        log_sink_fn old = log_set_sink(quiet);
        ASSERT_EQ(region_create(&info), 0);
        log_set_sink(old);
        ASSERT_EQ(present_init(&pr, &info, 30), 0);
        present_os.wait = clock_wait;
        present_os.get_tick_count = clock_tick;
        present_os.query_perf_frequency = clock_freq;
        present_os.query_perf_counter = clock_counter;
        cursor_os.get_cursor_info = test_cursor_info;
        cursor_os.get_icon_info = no_icon;
        perf_frequency = 0;
        g_tick = 1000;
        g_ns = 10000000000ull;  // 10 s
        g_waits = 0;
        g_cursor_calls = 0;
        memset(&g_cursor, 0, sizeof g_cursor);
        g_cursor.flags = CURSOR_SHOWING;
        g_cursor.hCursor = (HCURSOR)0x111;
        g_cursor.ptScreenPos = {5, 5};
        local = {(uint8_t*)info.base, CONTRACT_REGION_BYTES};
        access = consumer_local_access(&local);
        present_loop_init(&pr, &loop);
    }
    void TearDown() override {
        present_os = present_os_real;
        cursor_os = cursor_os_real;
        present_fini(&pr);
        region_destroy(&info);
    }
    volatile producer_header* h() { return info.producer; }
    volatile control_block* c() { return info.control; }
    void submit(uint32_t value) {
        std::fill(frame.begin(), frame.end(), value);
        present_submit(&pr, frame.data(), W, H, W * 4);
    }
    // The consumer's way of writing control words.
    void control(uint32_t set, uint32_t command, uint32_t fps = 0, uint32_t cursor = 1, uint32_t request = 0) {
        deskring_control cc = {set, command, fps, cursor, request};
        uint32_t seq;
        ASSERT_EQ(consumer_write_control(&access, &cc, &seq), DESKRING_OK);
    }
    uint64_t published() { return h()->frame_count; }
    uint32_t newest_pixel() {
        std::vector<uint32_t> out(W * H);
        consumer_frame f;
        EXPECT_EQ(consumer_read_frame(&access, &f, out.data(), out.size() * 4, 1), DESKRING_OK);
        return out[0];
    }
    void pass() { present_pass(&pr, &loop); }
};

TEST_F(LoopTest, FirstPassWithInitialControlStartsAndPublishesFirstFrame) {
    submit(7);
    pass();
    EXPECT_EQ(g_waits, 1);
    EXPECT_EQ(h()->fps, 30u);
    EXPECT_EQ(h()->control_ack, 0u);
    EXPECT_EQ(h()->start_count, 1u);
    EXPECT_EQ(h()->status, 1u);
    EXPECT_EQ(published(), 1u);
    EXPECT_EQ(newest_pixel(), 7u);
    EXPECT_EQ(h()->slots[0].timestamp_ns, g_ns);
    EXPECT_EQ(h()->slots[0].frame_number, 1u);
    EXPECT_EQ(loop.last_taken, 1u);
}

TEST_F(LoopTest, NothingHandedInPublishesNothingButKeepsStatusAndHeartbeat) {
    for (int i = 0; i < 100; i++) {
        g_tick += 10;
        h()->status = 0;
        pass();
        EXPECT_EQ(h()->status, 1u) << "status rewritten on every pass";
    }
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(h()->heartbeat, 4u);  // 1000 ms of ticks
}

// Every row of the command state machine: the state before, the command, and
// the header writes the pass makes after fps and control_ack, in order.
struct machine_row {
    const char* name;
    uint32_t state_before;
    bool frame_taken;
    uint32_t command;
    uint32_t state_after;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (offset, value) after fps, control_ack
};

TEST_F(LoopTest, CommandStateMachine) {
    const uint32_t START = offsetof(producer_header, start_count), STATUS = offsetof(producer_header, status);
    const machine_row rows[] = {
        {"run from stopped", 0, false, 1, 1, {{START, 42}, {STATUS, 1}}},
        {"run from paused", 2, true, 1, 1, {{START, 42}, {STATUS, 1}}},
        {"run from other", 7, true, 1, 1, {{START, 42}, {STATUS, 1}}},
        {"run while running, no frame taken", 1, false, 1, 1, {{STATUS, 1}}},
        {"run while running, frame taken", 1, true, 1, 1, {}},
        {"pause while running", 1, true, 2, 2, {{STATUS, 2}}},
        {"pause from stopped", 0, false, 2, 2, {{STATUS, 2}}},
        {"pause while paused", 2, true, 2, 2, {}},
        {"stop while running", 1, true, 0, 0, {{STATUS, 3}}},
        {"stop while paused", 2, true, 0, 0, {{STATUS, 3}}},
        {"stop while stopped", 0, false, 0, 0, {}},
        {"seven while running", 1, true, 7, 7, {}},
        {"seven while seven", 7, true, 7, 7, {}},
        {"0xFFFFFFFF while paused", 2, true, 0xFFFFFFFFu, 0xFFFFFFFFu, {}},
    };
    for (const machine_row& r : rows) {
        SCOPED_TRACE(r.name);
        loop.run_state = r.state_before;
        loop.last_taken = r.frame_taken ? 3 : ~0ull;
        pr.contract.own.start_count = 41;
        control(DESKRING_SET_COMMAND | DESKRING_SET_FPS, r.command, 25);
        uint32_t seq = c()->seq;
        watch_page w;
        watch_start(&w, info.producer);
        pass();
        watch_stop(&w);
        std::vector<std::pair<uint32_t, uint32_t>> expect = {
            {(uint32_t)offsetof(producer_header, fps), 25}, {(uint32_t)offsetof(producer_header, control_ack), seq}};
        expect.insert(expect.end(), r.writes.begin(), r.writes.end());
        EXPECT_EQ(watch_writes(w), expect);
        EXPECT_EQ(loop.run_state, r.state_after);
    }
}

TEST_F(LoopTest, SevenThenRunCountsAsNewStart) {
    submit(1);
    pass();
    ASSERT_EQ(h()->start_count, 1u);
    control(DESKRING_SET_COMMAND, 7);
    submit(2);
    pass();
    EXPECT_EQ(published(), 1u);
    EXPECT_EQ(h()->status, 1u);  // nothing written for 7
    control(DESKRING_SET_COMMAND, 1);
    pass();
    EXPECT_EQ(h()->start_count, 2u);
    EXPECT_EQ(published(), 2u);
    EXPECT_EQ(newest_pixel(), 2u);
}

TEST_F(LoopTest, FirstCommandStopWritesNothing) {
    control(DESKRING_SET_COMMAND, 0);
    pass();
    EXPECT_EQ(h()->status, 0u);
    EXPECT_EQ(h()->start_count, 0u);
}

TEST_F(LoopTest, ResumePublishesUnchangedFrameAtOnceAndServesRequest) {
    submit(5);
    pass();
    ASSERT_EQ(published(), 1u);
    control(DESKRING_SET_COMMAND, 2);
    pass();
    EXPECT_EQ(h()->status, 2u);
    // While paused: new frames are handed in, a request waits.
    submit(6);
    control(DESKRING_SET_REQUEST, 0, 0, 1, 99);
    for (int i = 0; i < 5; i++) { g_ns += 100000000; pass(); }
    EXPECT_EQ(published(), 1u);
    EXPECT_EQ(h()->request_ack, 0u);
    EXPECT_EQ(h()->fps, 30u);  // fps and ack keep being written while paused
    EXPECT_EQ(h()->control_ack, c()->seq);
    // Resume within the interval, frame already... taken or not, forced.
    control(DESKRING_SET_COMMAND, 1);
    g_ns += 1;
    pass();
    EXPECT_EQ(h()->start_count, 2u);
    EXPECT_EQ(published(), 2u);
    EXPECT_EQ(newest_pixel(), 6u);
    EXPECT_EQ(h()->request_ack, 99u);
    // An unchanged frame right after the forced one is not republished.
    pass();
    EXPECT_EQ(published(), 2u);
}

TEST_F(LoopTest, RequestWhileRunningPublishesAtOnce) {
    submit(5);
    pass();
    g_ns += 1000;  // far from due
    pass();
    ASSERT_EQ(published(), 1u);
    control(DESKRING_SET_REQUEST, 0, 0, 1, 12345);
    pass();
    EXPECT_EQ(published(), 2u);
    EXPECT_EQ(h()->request_ack, 12345u);
    EXPECT_EQ(loop.last_request, 12345u);
    pass();
    EXPECT_EQ(published(), 2u);  // served once
}

TEST_F(LoopTest, RequestAckReadAtEntryFromTheProducersOwnCopy) {
    pr.contract.own.request_ack = 77;
    h()->request_ack = 5;  // a consumer's stray write is not what the loop starts from
    c()->request = 77;
    present_loop_init(&pr, &loop);
    EXPECT_EQ(loop.last_request, 77u);
    EXPECT_EQ(loop.last_beat, g_tick);
    EXPECT_EQ(loop.last_taken, ~0ull);
}

struct pacing_case {
    uint32_t fps;
    uint64_t interval;
};

TEST_F(LoopTest, PacingIntervalFromLastPublication) {
    const pacing_case cases[] = {{30, 33333333}, {7, 142857142}, {60, 16666666}, {1, 1000000000}};
    for (const pacing_case& pc : cases) {
        SCOPED_TRACE(pc.fps);
        control(DESKRING_SET_FPS, 0, pc.fps);
        submit(1);
        g_ns += 5000000000ull;
        pass();
        uint64_t base = published();
        uint64_t t0 = loop.last_publish_ns;
        ASSERT_EQ(t0, g_ns);
        submit(2);
        g_ns = t0 + pc.interval - 1;
        pass();
        EXPECT_EQ(published(), base) << "one ns early";
        g_ns = t0 + pc.interval;
        pass();
        EXPECT_EQ(published(), base + 1) << "exactly due";
    }
}

TEST_F(LoopTest, NoCatchingUpAfterLatePass) {
    submit(1);
    pass();
    uint64_t t0 = g_ns;
    submit(2);
    g_ns = t0 + 83333332;  // 2.5 intervals late
    pass();
    ASSERT_EQ(published(), 2u);
    submit(3);
    g_ns = t0 + 100000000;  // 3 intervals from t0, 0.5 from the last publication
    pass();
    EXPECT_EQ(published(), 2u);
    g_ns = t0 + 83333332 + 33333333;
    pass();
    EXPECT_EQ(published(), 3u);
}

TEST_F(LoopTest, HugeFpsPublishesEveryNewFrame) {
    control(DESKRING_SET_FPS, 0, 0xFFFFFFFFu);
    for (uint32_t i = 1; i <= 20; i++) {
        submit(i);
        pass();  // same clock reading every time
        EXPECT_EQ(published(), i);
    }
    pass();
    EXPECT_EQ(published(), 20u);  // an unchanged frame still needs a reason
    EXPECT_EQ(h()->fps, 0xFFFFFFFFu);
}

TEST_F(LoopTest, FastCaptureAtThirtyPublishesAtMostOncePerInterval) {
    // 144 frames a second handed in, a pass after each and one between.
    std::vector<uint64_t> stamps;
    uint64_t start = g_ns;
    for (int i = 0; i < 144; i++) {
        g_ns = start + (uint64_t)i * 1000000000ull / 144;
        submit((uint32_t)i);
        uint64_t before = published();
        pass();
        if (published() != before) stamps.push_back(g_ns);
        g_ns += 3000000;
        pass();
        EXPECT_LE(published(), before + 1);
    }
    EXPECT_GE(stamps.size(), 25u);
    EXPECT_LE(stamps.size(), 31u);
    for (size_t i = 1; i < stamps.size(); i++) EXPECT_GE(stamps[i] - stamps[i - 1], 33333333u);
}

TEST_F(LoopTest, StillDesktopPublishesNothing) {
    submit(1);
    pass();
    uint64_t beat = h()->heartbeat;
    for (int i = 0; i < 50; i++) {
        g_ns += 50000000;
        g_tick += 50;
        pass();
    }
    EXPECT_EQ(published(), 1u);
    EXPECT_GT(h()->heartbeat, beat);
}

TEST_F(LoopTest, CursorMoveMakesFrameEligibleNotDue) {
    submit(1);
    pass();
    ASSERT_EQ(published(), 1u);
    uint64_t t0 = g_ns;
    // Moved, but not due: nothing yet; the move stays pending.
    g_cursor.ptScreenPos.x++;
    g_ns = t0 + 1000;
    pass();
    EXPECT_EQ(published(), 1u);
    g_ns = t0 + 40000000;
    pass();
    EXPECT_EQ(published(), 2u);
    // Nothing pending and nothing new: nothing.
    g_ns = t0 + 80000000;
    pass();
    EXPECT_EQ(published(), 2u);
    // Moved and due: the unchanged frame goes out again.
    g_cursor.ptScreenPos.y++;
    g_ns = t0 + 120000000;
    pass();
    EXPECT_EQ(published(), 3u);
    // Hidden is a change too.
    g_cursor.flags = 0;
    g_ns += 40000000;
    pass();
    EXPECT_EQ(published(), 4u);
}

// A still desktop under a cursor that reports the same thing on every poll
// publishes nothing after the frames its changes made; the hidden cursor's
// handle differing from the cached image's is not a change.
struct still_cursor_case {
    const char* name;
    DWORD flags_first, flags_then;  // the cursor at the first pass, and from the second on
    HCURSOR handle_first, handle_then;
    uint64_t published;             // publications after 30 more due passes
};

TEST_F(LoopTest, StillDesktopUnderAnUnchangingCursorPublishesNothingMore) {
    const still_cursor_case cases[] = {
        {"hidden from the start, never read", 0, 0, (HCURSOR)0x222, (HCURSOR)0x222, 1},
        {"hidden with a handle other than the cached one", CURSOR_SHOWING, 0, (HCURSOR)0x111, (HCURSOR)0x222, 2},
        {"hidden with a null handle", CURSOR_SHOWING, 0, (HCURSOR)0x111, NULL, 2},
        {"showing at rest", CURSOR_SHOWING, CURSOR_SHOWING, (HCURSOR)0x111, (HCURSOR)0x111, 1},
    };
    for (const still_cursor_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        TearDown();
        SetUp();
        g_cursor.flags = sc.flags_first;
        g_cursor.hCursor = sc.handle_first;
        submit(1);
        pass();
        ASSERT_EQ(published(), 1u);
        g_cursor.flags = sc.flags_then;
        g_cursor.hCursor = sc.handle_then;
        for (int i = 0; i < 30; i++) {
            g_ns += 50000000;  // every pass due
            pass();
        }
        EXPECT_EQ(published(), sc.published);
        // A move of a showing cursor still republishes the unchanged frame.
        g_cursor.flags = CURSOR_SHOWING;
        g_cursor.hCursor = (HCURSOR)0x111;
        g_ns += 50000000;
        pass();
        g_cursor.ptScreenPos.x += 3;
        g_ns += 50000000;
        pass();
        EXPECT_EQ(published(), sc.published + (sc.flags_then ? 1 : 2));
    }
}

TEST_F(LoopTest, CursorOffNeitherPollsNorPublishesOnMove) {
    submit(1);
    pass();
    int calls = g_cursor_calls;
    EXPECT_GT(calls, 0);
    control(DESKRING_SET_CURSOR, 0, 0, 0);
    g_cursor.ptScreenPos.x += 10;
    g_ns += 100000000;
    pass();
    EXPECT_EQ(g_cursor_calls, calls);
    EXPECT_EQ(published(), 1u);
    // The presenter that does not draw the cursor never polls it.
    control(DESKRING_SET_CURSOR, 0, 0, 1);
    pr.compose_cursor = 0;
    g_cursor.ptScreenPos.x += 10;
    g_ns += 100000000;
    pass();
    EXPECT_EQ(g_cursor_calls, calls);
    EXPECT_EQ(published(), 1u);
}

TEST_F(LoopTest, FailedSnapshotKeepsStateAndDefaults) {
    submit(1);
    control(DESKRING_SET_FPS, 0, 1000);
    pass();
    ASSERT_EQ(h()->fps, 1000u);
    uint32_t ack = h()->control_ack;
    // A writer stuck halfway: seq odd, command changed to pause.
    c()->seq = c()->seq + 1;
    c()->command = 2;
    c()->request = 555;
    h()->fps = 0;
    submit(2);
    g_ns += 10000000;  // 10 ms: due at 1000 fps, not at the default 30
    pass();
    EXPECT_EQ(loop.run_state, 1u);
    EXPECT_EQ(h()->fps, 0u);
    EXPECT_EQ(h()->control_ack, ack);
    EXPECT_EQ(published(), 1u);
    g_ns += 30000000;
    pass();
    EXPECT_EQ(published(), 2u);
    EXPECT_EQ(h()->request_ack, 0u);  // no request handling without a snapshot
    // Paused with a stuck writer stays paused.
    c()->seq = c()->seq + 1;
    pass();
    ASSERT_EQ(loop.run_state, 2u);
    c()->seq = c()->seq + 1;
    c()->command = 1;
    submit(3);
    g_ns += 100000000;
    pass();
    EXPECT_EQ(loop.run_state, 2u);
    EXPECT_EQ(published(), 2u);
}

TEST_F(LoopTest, HeartbeatEveryQuarterSecondInEveryState) {
    struct { uint32_t dt; uint64_t beats; } steps[] = {
        {249, 0}, {1, 1}, {249, 1}, {1, 2}, {300, 3}, {200, 3}, {50, 4},
    };
    for (uint32_t command : {1u, 2u, 0u}) {
        SCOPED_TRACE(command);
        control(DESKRING_SET_COMMAND, command);
        pr.contract.own.heartbeat = 0;
        h()->heartbeat = 0;
        loop.last_beat = g_tick;
        for (auto s : steps) {
            g_tick += s.dt;
            pass();
            EXPECT_EQ(h()->heartbeat, s.beats) << "after +" << s.dt;
        }
    }
    // Across the wrap of the 32-bit tick.
    pr.contract.own.heartbeat = 0;
    h()->heartbeat = 0;
    g_tick = 0xFFFFFF80u;  // 128 ms below the wrap
    loop.last_beat = g_tick;
    g_tick += 249;
    pass();
    EXPECT_EQ(h()->heartbeat, 0u);
    g_tick += 1;
    pass();
    EXPECT_EQ(h()->heartbeat, 1u);
}

TEST_F(LoopTest, RefusedPublicationSetsErrorAdvancesTakenKeepsRequest) {
    submit(1);
    pass();
    control(DESKRING_SET_REQUEST, 0, 0, 1, 8);
    // A frame larger than a slot, set directly (the hand-off never makes one).
    EnterCriticalSection(&pr.frame_lock);
    pr.frame_w = 4097;
    pr.frame_h = 2048;
    pr.submit_count++;
    pr.capture_newest = 1;
    LeaveCriticalSection(&pr.frame_lock);
    uint64_t before_ns = loop.last_publish_ns;
    pass();
    EXPECT_EQ(h()->error, 1u);
    EXPECT_EQ(published(), 1u);
    EXPECT_EQ(loop.last_taken, pr.submit_count);
    EXPECT_EQ(loop.last_publish_ns, before_ns);
    EXPECT_EQ(h()->request_ack, 0u);
    EXPECT_NE(loop.last_request, 8u);
    // The request stays pending and is served by the next good frame.
    submit(2);
    pass();
    EXPECT_EQ(published(), 2u);
    EXPECT_EQ(h()->request_ack, 8u);
    EXPECT_EQ(h()->error, 1u);  // never cleared
}

// ---- stray writes into the producer header ------------------------------------------

struct stray_case {
    const char* name;
    void (*damage)(volatile producer_header*);
};

const stray_case STRAY_CASES[] = {
    {"slot_seq[0] odd", [](volatile producer_header* h) { h->slot_seq[0] = h->slot_seq[0] + 1u; }},
    {"slot_seq[1] odd", [](volatile producer_header* h) { h->slot_seq[1] = h->slot_seq[1] + 1u; }},
    {"slot_seq[2] odd", [](volatile producer_header* h) { h->slot_seq[2] = h->slot_seq[2] + 1u; }},
    {"all three odd",
     [](volatile producer_header* h) {
         for (int s = 0; s < 3; s++) h->slot_seq[s] = h->slot_seq[s] | 1u;
     }},
    {"slot_seq[0] far ahead", [](volatile producer_header* h) { h->slot_seq[0] = 0x80000000u; }},
    {"latest_slot 7", [](volatile producer_header* h) { h->latest_slot = 7; }},
    {"latest_slot none", [](volatile producer_header* h) { h->latest_slot = CONTRACT_NO_SLOT; }},
    {"frame_count near 2^64", [](volatile producer_header* h) { h->frame_count = 0xFFFFFFFFFFFFFFFEull; }},
    {"frame_count small", [](volatile producer_header* h) { h->frame_count = 1; }},
    {"descriptor frame_number", [](volatile producer_header* h) { h->slots[1].frame_number = 12345; }},
    {"descriptor width", [](volatile producer_header* h) { h->slots[2].width = 0x40000000u; }},
    {"status 99", [](volatile producer_header* h) { h->status = 99; }},
    {"contract_version 2", [](volatile producer_header* h) { h->contract_version = 2; }},
    {"start_count, backend, error", [](volatile producer_header* h) {
         h->start_count = 0; h->backend_id = 9; h->error = 2; }},
    {"fps and acknowledgements", [](volatile producer_header* h) {
         h->fps = 0; h->control_ack = 0xFFFFFFFFu; h->request_ack = 31337; }},
    {"heartbeat", [](volatile producer_header* h) { h->heartbeat = 0; }},
    {"header zeroed",
     [](volatile producer_header* h) {
         volatile uint32_t* w = reinterpret_cast<volatile uint32_t*>(h);
         for (size_t i = 0; i < sizeof(producer_header) / 4; i++) w[i] = 0;
     }},
};

// Every 32-bit word of the header on its own, the reserved words included,
// given a value no field of the producer's holds here (odd, so a slot
// counter reads as being written; out of range for latest_slot, the state
// words and the version).
const uint32_t STRAY_WORD = 0xA5A5A5A5u;
const size_t HEADER_WORDS = sizeof(producer_header) / 4;

void stray_word(volatile producer_header* h, size_t word) {
    reinterpret_cast<volatile uint32_t*>(h)[word] = STRAY_WORD;
}

class StrayWriteTest : public LoopTest {
protected:
    uint64_t numbered = 0;  // frames this test had published: the producer's count as the test sees it
    uint32_t next_value = 100;

    // One pass that publishes a new frame, checked against the test's count.
    void publish_one() {
        submit(next_value++);
        g_ns += 1000000000ull;
        pass();
        numbered++;
        uint32_t slot = (uint32_t)((numbered - 1) % 3);
        EXPECT_EQ(h()->slots[slot].frame_number, numbered) << "frame numbers follow the producer's own count";
        EXPECT_EQ(h()->slot_seq[slot] & 1u, 0u);
    }
    void beat() {
        g_tick += 250;
        pass();
    }
    // Every field of the header as the producer left it, against the test's
    // own record of what happened.
    void expect_whole(uint32_t status) {
        uint32_t latest = numbered ? (uint32_t)((numbered - 1) % 3) : CONTRACT_NO_SLOT;
        EXPECT_EQ(h()->latest_slot, latest);
        EXPECT_EQ(h()->frame_count, numbered);
        for (uint32_t s = 0; s < 3; s++) {
            SCOPED_TRACE(s);
            uint64_t uses = numbered > s ? (numbered - s + 2) / 3 : 0;  // publications into slot s
            EXPECT_EQ(h()->slot_seq[s], (uint32_t)(2 * uses));
            if (uses) {
                EXPECT_EQ(h()->slots[s].width, W);
                EXPECT_EQ(h()->slots[s].height, H);
                EXPECT_EQ(h()->slots[s].stride, W * 4);
                EXPECT_EQ(h()->slots[s].reserved, 0u);
                EXPECT_EQ(h()->slots[s].frame_number, s + 1 + 3 * (uses - 1));
            }
        }
        EXPECT_EQ(h()->status, status);
        EXPECT_EQ(h()->contract_version, CONTRACT_VERSION);
        EXPECT_EQ(h()->start_count, 1u);
        EXPECT_EQ(h()->backend_id, (uint32_t)BACKEND_GDI);
        EXPECT_EQ(h()->error, 0u);
        EXPECT_EQ(h()->fps, 30u);
        EXPECT_EQ(h()->control_ack, c()->seq);
        EXPECT_EQ(h()->request_ack, 0u);
        EXPECT_EQ(h()->heartbeat, pr.contract.own.heartbeat);
        EXPECT_EQ(h()->reserved0, 0u);
        EXPECT_EQ(h()->reserved1, 0u);
        for (int i = 0; i < 6; i++) EXPECT_EQ(h()->reserved2[i], 0u) << "reserved2[" << i << "]";
        // A new consumer takes the header for a contract again.
        producer_header copy;
        EXPECT_EQ(consumer_read_header(&access, &copy), DESKRING_OK);
        if (numbered) {
            std::vector<uint32_t> out(W * H);
            consumer_frame f;
            ASSERT_EQ(consumer_read_frame(&access, &f, out.data(), out.size() * 4, 1), DESKRING_OK);
            EXPECT_EQ(f.desc.frame_number, numbered);
            EXPECT_EQ(out[W * H - 1], next_value - 1);
        }
    }
    void SetUp() override {
        LoopTest::SetUp();
        producer_set_backend(&pr.contract, BACKEND_GDI);
        for (int i = 0; i < 4; i++) publish_one();
    }
};

// Running: after at most three publications (one into each slot) and one
// heartbeat every counter is even and every field is right again.
TEST_F(StrayWriteTest, RunningProducerHealsWithinThreePublicationsAndOneBeat) {
    for (const stray_case& sc : STRAY_CASES) {
        SCOPED_TRACE(sc.name);
        expect_whole(STATUS_RUNNING);
        sc.damage(h());
        publish_one();
        beat();
        publish_one();
        publish_one();
        expect_whole(STATUS_RUNNING);
        EXPECT_EQ(pr.contract.own.frame_count, numbered);
    }
    // One word at a time, every word: a stray write stays at most until the
    // next beat (a publication heals only the words it stores).
    for (size_t w = 0; w < HEADER_WORDS; w++) {
        SCOPED_TRACE(testing::Message() << "word at " << 4 * w);
        stray_word(h(), w);
        publish_one();
        beat();
        publish_one();
        publish_one();
        expect_whole(STATUS_RUNNING);
    }
}

// Paused: no publication, and one heartbeat makes the whole header right.
TEST_F(StrayWriteTest, PausedProducerHealsAtTheNextBeat) {
    control(DESKRING_SET_COMMAND, COMMAND_PAUSE);
    pass();
    for (const stray_case& sc : STRAY_CASES) {
        SCOPED_TRACE(sc.name);
        sc.damage(h());
        beat();
        expect_whole(STATUS_PAUSED);
    }
    for (size_t w = 0; w < HEADER_WORDS; w++) {
        SCOPED_TRACE(testing::Message() << "word at " << 4 * w);
        stray_word(h(), w);
        beat();
        expect_whole(STATUS_PAUSED);
    }
    // Running again, the numbers go on from the producer's own count.
    control(DESKRING_SET_COMMAND, COMMAND_RUN);
    h()->frame_count = 3;
    publish_one();
    EXPECT_EQ(h()->frame_count, numbered);
}

// ---- the loop on its own thread with a capture thread and a consumer -------------

TEST(LoopLiveTest, FramesAndControlEndToEndInProcess) {
    log_sink_fn old = log_set_sink(quiet);
    region_info info;
    ASSERT_EQ(region_create(&info), 0);
    log_set_sink(old);
    presenter pr;
    ASSERT_EQ(present_init(&pr, &info, 60), 0);
    pr.compose_cursor = 0;
    perf_frequency = 0;
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        std::vector<uint32_t> f(320 * 200);
        for (uint32_t n = 1; !stop.load(); n++) {
            std::fill(f.begin(), f.end(), n);
            present_submit(&pr, f.data(), 320, 200, 1280);
            Sleep(2);
        }
    });
    std::thread loop_thread([&] {
        present_loop loop;
        present_loop_init(&pr, &loop);
        while (!stop.load()) present_pass(&pr, &loop);
    });
    consumer_local local = {(uint8_t*)info.base, CONTRACT_REGION_BYTES};
    consumer_access a = consumer_local_access(&local);
    auto wait_for = [&](auto cond) {
        for (int i = 0; i < 500 && !cond(); i++) Sleep(10);
        return cond();
    };
    volatile producer_header* h = info.producer;
    EXPECT_TRUE(wait_for([&] { return h->frame_count >= 5; }));
    EXPECT_EQ(h->status, 1u);
    EXPECT_EQ(h->fps, 60u);
    std::vector<uint32_t> buf(320 * 200);
    consumer_frame fr;
    ASSERT_EQ(consumer_read_frame(&a, &fr, buf.data(), buf.size() * 4, 10), DESKRING_OK);
    EXPECT_EQ(fr.desc.width, 320u);
    for (uint32_t v : buf) ASSERT_EQ(v, buf[0]);

    deskring_control pause = {DESKRING_SET_COMMAND, 2, 0, 0, 0};
    uint32_t seq;
    ASSERT_EQ(consumer_write_control(&a, &pause, &seq), DESKRING_OK);
    EXPECT_EQ(consumer_wait_ack(&a, seq, 5000), DESKRING_OK);
    EXPECT_TRUE(wait_for([&] { return h->status == 2u; }));
    uint64_t paused_at = h->frame_count;
    Sleep(100);
    EXPECT_EQ(h->frame_count, paused_at);

    deskring_control run = {DESKRING_SET_COMMAND | DESKRING_SET_FPS | DESKRING_SET_REQUEST, 1, 10, 0, 4242};
    ASSERT_EQ(consumer_write_control(&a, &run, &seq), DESKRING_OK);
    EXPECT_EQ(consumer_wait_ack(&a, seq, 5000), DESKRING_OK);
    EXPECT_TRUE(wait_for([&] { return h->request_ack == 4242u; }));
    EXPECT_EQ(h->start_count, 2u);
    EXPECT_EQ(h->fps, 10u);
    uint64_t n0 = h->frame_count;
    Sleep(1000);
    uint64_t rate = h->frame_count - n0;
    EXPECT_GE(rate, 3u);
    EXPECT_LE(rate, 11u);

    stop = true;
    capture.join();
    loop_thread.join();
    present_fini(&pr);
    region_destroy(&info);
}


}  // namespace
