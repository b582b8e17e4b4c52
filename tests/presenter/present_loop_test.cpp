// The presenter loop, one pass at a time, on a real region with a test clock.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "consumer/deskring_consumer.h"
#include "presenter/cursor.h"
#include "presenter/frame_shape.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "shared_region/ring.h"
#include "support/log.h"
#include "tests/support/test_producer.h"
#include "tests/support/watch_page.h"

namespace {

// ---- test clock and test cursor ---------------------------------------------------
uint32_t& g_tick = test_clock_tick;
uint64_t& g_ns = test_clock_ns;
int g_waits;
int g_cursor_calls;
bool g_cursor_fails;  // GetCursorInfo fails while set
CURSORINFO g_cursor;

// Every wait of the loop is bounded by 8 ms: the control block is read at
// least that often.
DWORD WINAPI clock_wait(HANDLE, DWORD ms) {
    g_waits++;
    EXPECT_GE(ms, 1u);
    EXPECT_LE(ms, 8u);
    return WAIT_TIMEOUT;
}
BOOL WINAPI test_cursor_info(PCURSORINFO ci) {
    g_cursor_calls++;
    if (g_cursor_fails) return FALSE;
    *ci = g_cursor;
    return TRUE;
}
BOOL WINAPI no_icon(HICON, PICONINFO) { return FALSE; }

const uint32_t W = 64, H = 32;

class LoopTest : public ::testing::Test {
protected:
    test_producer prod;
    region_info& info = prod.region;
    presenter& pr = prod.pr;
    present_loop& loop = prod.loop;
    consumer_access& access = prod.access;
    std::vector<uint32_t> frame = std::vector<uint32_t>(W * H);

    void SetUp() override { open_producer(); }
    void TearDown() override { test_producer_close(&prod); }
    // A producer as a test starts with: the test clock at 10 s (tick 1000),
    // every wait counted, a showing cursor at (5, 5) whose image cannot be read.
    void open_producer() {
        ASSERT_EQ(test_producer_open(&prod, 30), 0);
        present_os.wait = clock_wait;
        cursor_os.get_cursor_info = test_cursor_info;
        cursor_os.get_icon_info = no_icon;
        g_waits = 0;
        g_cursor_calls = 0;
        g_cursor_fails = false;
        memset(&g_cursor, 0, sizeof g_cursor);
        g_cursor.flags = CURSOR_SHOWING;
        g_cursor.hCursor = (HCURSOR)0x111;
        g_cursor.ptScreenPos = {5, 5};
    }
    // A case of a table starts on a producer of its own.
    void fresh_producer() {
        test_producer_close(&prod);
        open_producer();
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
    // A frame larger than a slot, set directly (the hand-off never makes one).
    void hand_in_too_large() {
        EnterCriticalSection(&pr.frame_lock);
        pr.frame_w = 4097;
        pr.frame_h = 2048;
        pr.submit_count++;
        pr.capture_newest = 1;
        pr.capture_lent = -1;
        LeaveCriticalSection(&pr.frame_lock);
    }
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

// Due times: the interval from the previous due time, a pass within the
// timer's granularity (1 ms) of it counting as due.
struct pacing_case {
    uint32_t fps;
    uint64_t interval;
};

TEST_F(LoopTest, DueOneIntervalAfterTheLastDueTimeWithinTheTimersGranularity) {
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
        EXPECT_EQ(loop.next_due_ns, t0 + pc.interval);
        // Two copies handed in early in the interval: the newest waits for its due time.
        submit(2);
        submit(3);
        g_ns = t0 + pc.interval / 2;
        pass();
        EXPECT_EQ(published(), base);
        g_ns = t0 + pc.interval - 1100000;
        pass();
        EXPECT_EQ(published(), base) << "1.1 ms early";
        g_ns = t0 + pc.interval - 900000;
        pass();
        EXPECT_EQ(published(), base + 1) << "0.9 ms early counts as due";
        // The next due time follows from the due time, not from the pass.
        EXPECT_EQ(loop.next_due_ns, t0 + 2 * pc.interval);
        submit(4);
        g_ns = t0 + 2 * pc.interval + 3000000;  // 3 ms late
        pass();
        EXPECT_EQ(published(), base + 2);
        EXPECT_EQ(loop.next_due_ns, t0 + 3 * pc.interval);
        // One image, the first since the last publication, a little before
        // its due time: out at once, and the schedule moves to it.
        uint64_t early = pc.interval / 4 - 1000;
        submit(5);
        g_ns = t0 + 3 * pc.interval - early;
        pass();
        EXPECT_EQ(published(), base + 3);
        EXPECT_EQ(loop.next_due_ns, loop.last_publish_ns + pc.interval);
        // Further early moves are bounded: the schedule has taken its lead.
        submit(6);
        g_ns = loop.next_due_ns - early;
        pass();
        EXPECT_EQ(published(), base + 3) << "no second quarter interval ahead";
    }
}

// ---- the loop over simulated seconds -------------------------------------------------------

// A source handing in images on its own schedule, and a wait that lets the
// simulated time run to the next hand-in or the end of the wait, whichever
// comes first, a little late as a real timer wakes.
struct sim_source {
    double rate;          // images a second
    double jitter_ms;     // each image up to this much early or late, at random
    double phase_ms;      // the first image's offset
};
struct sim_state {
    LoopTest* test;
    sim_source src;
    uint64_t start_ns;
    uint64_t next_image = 0;          // index of the next image
    uint64_t lcg = 12345;
    uint64_t stall_at = 0, stall_ns = 0;  // one wait ending this much late
    std::vector<uint64_t> handed;     // hand-in time of image i
    std::vector<uint32_t> wait_ms;
    double jitter() {
        lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
        return ((double)(lcg >> 11) / 9007199254740992.0 * 2 - 1) * src.jitter_ms;
    }
    uint64_t base_image = 0;          // the first image of this run
    uint64_t image_time(uint64_t i) {
        i -= base_image;
        double t = src.phase_ms + (double)i * 1000.0 / src.rate + (i ? jitter() : 0);
        return start_ns + (uint64_t)(t * 1e6);
    }
    uint64_t pending = 0;
    bool have_pending = false;
    uint64_t next_time() {
        if (!have_pending) {
            pending = image_time(next_image);
            have_pending = true;
        }
        return pending;
    }
};
sim_state* g_sim;

void sim_hand_in(uint64_t at);
DWORD WINAPI sim_wait(HANDLE, DWORD ms) {
    g_sim->wait_ms.push_back(ms);
    EXPECT_GE(ms, 1u);
    EXPECT_LE(ms, 8u);
    uint64_t end = g_ns + (uint64_t)ms * 1000000 + 300000;  // wakes 0.3 ms late
    if (g_sim->stall_at && g_ns >= g_sim->stall_at) {
        // The loop's thread does not run; the source goes on handing in.
        g_sim->stall_at = 0;
        end += g_sim->stall_ns;
        while (g_sim->next_time() <= end) sim_hand_in(g_sim->next_time());
        g_ns = end;
        g_tick = (uint32_t)(g_ns / 1000000);
        return WAIT_OBJECT_0;
    }
    uint64_t next = g_sim->next_time();
    if (next <= end) {
        g_ns = next > g_ns ? next : g_ns;
        sim_hand_in(next);
        g_ns += 50000;  // the wake after a hand-in
        g_tick = (uint32_t)(g_ns / 1000000);
        return WAIT_OBJECT_0;
    }
    g_ns = end;
    g_tick = (uint32_t)(g_ns / 1000000);
    return WAIT_TIMEOUT;
}

struct sim_result {
    std::vector<uint64_t> stamps;    // publication times
    std::vector<uint64_t> latency;   // hand-in to publication, of each image published
    uint64_t images = 0;
    double seconds = 0;
    double rate() const { return (double)stamps.size() / seconds; }
    uint64_t min_interval() const {
        uint64_t m = ~0ull;
        for (size_t i = 1; i < stamps.size(); i++) m = std::min(m, stamps[i] - stamps[i - 1]);
        return m;
    }
    uint64_t max_latency() const {
        uint64_t m = 0;
        for (uint64_t l : latency) m = std::max(m, l);
        return m;
    }
};

class SimTest : public LoopTest {
public:
    void hand_in_now(uint32_t value) { submit(value); }

protected:
    sim_state sim;
    void SetUp() override {
        LoopTest::SetUp();
        start_sim();
    }
    void TearDown() override {
        g_sim = nullptr;
        LoopTest::TearDown();
    }
    // The simulated platform's waits, from a fresh simulation.
    void start_sim() {
        present_os.wait = sim_wait;
        sim = sim_state();
        g_sim = &sim;
        sim.test = this;
    }
    // Runs the loop for `seconds` of simulated time; `at` is called before
    // each pass with the time since the start.
    template <class F> sim_result run(const sim_source& src, double seconds, F at) {
        sim.src = src;
        sim.start_ns = g_ns;
        sim_result r;
        uint64_t end = sim.start_ns + (uint64_t)(seconds * 1e9);
        sim.base_image = sim.next_image;
        sim.have_pending = false;
        size_t handed0 = sim.handed.size();
        uint64_t seen = published(), image = pr.held_count;
        while (g_ns < end) {
            at(g_ns - sim.start_ns);
            pass();
            if (published() != seen) {
                seen = published();
                r.stamps.push_back(g_ns);
                // held_count is the image's number in the hand-offs: 1, 2, ...
                if (pr.held_count != image && pr.held_count >= 1 && pr.held_count <= sim.handed.size())
                    r.latency.push_back(g_ns - sim.handed[pr.held_count - 1]);
                image = pr.held_count;
            }
        }
        r.images = sim.handed.size() - handed0;
        r.seconds = seconds;
        return r;
    }
    sim_result run(const sim_source& src, double seconds) {
        return run(src, seconds, [](uint64_t) {});
    }
};
SimTest* g_sim_test;

void sim_hand_in(uint64_t at) {
    g_sim->handed.push_back(at);
    g_sim->next_image++;
    g_sim->have_pending = false;
    g_sim_test->hand_in_now((uint32_t)g_sim->next_image);
}

struct rate_case {
    sim_source src;
    uint32_t fps;
};

// Sources at, below and above the rate, with jitter and at any phase: the
// published rate is min(fps, source rate) within 1 %; a source no faster
// than the rate is published image by image on arrival; a faster one no more
// often than the rate, each publication at least half an interval after
// the one before.
TEST_F(SimTest, PublishedRateIsTheSmallerOfFpsAndTheSourceRate) {
    const rate_case cases[] = {
        {{30, 0, 0}, 30},    {{30, 2, 7}, 60},    {{60, 0, 0}, 60},    {{60, 2, 3}, 60},   {{60, 0, 16.5}, 60},
        {{59.94, 1, 5}, 60}, {{60.05, 1, 5}, 60}, {{61, 1, 5}, 60},    {{144, 0, 1}, 60},  {{144, 1, 2}, 30},
        {{240, 0.5, 0}, 30}, {{240, 0.5, 1}, 60}, {{240, 0.5, 2}, 120}, {{240, 0.5, 3}, 144}, {{144, 0.5, 1}, 144},
        {{144, 0.5, 4}, 120}, {{30, 1, 9}, 144},   {{60, 1, 2}, 120},
    };
    bool first = true;
    for (const rate_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src.rate << "/s jitter " << c.src.jitter_ms << " phase " << c.src.phase_ms
                                        << " at fps " << c.fps);
        if (!first) {
            fresh_producer();
            start_sim();
        }
        first = false;
        g_sim_test = this;
        control(DESKRING_SET_FPS, 1, c.fps);
        sim_result r = run(c.src, 10.0);
        double expected = std::min((double)c.fps, c.src.rate);
        EXPECT_GE(r.rate(), 0.99 * expected);
        EXPECT_LE(r.rate(), 1.01 * expected);
        uint64_t interval = 1000000000u / c.fps;
        if (c.src.rate <= c.fps) {
            EXPECT_GE(r.stamps.size() + 1, r.images) << "every image published";
            // On arrival: the jitter's own lateness at most, and the wake.
            EXPECT_LE(r.max_latency(), (uint64_t)(c.src.jitter_ms * 2e6) + 1000000);
        } else {
            EXPECT_GE(r.min_interval(), interval / 2);
        }
    }
}

// A source at the rate: each publication follows its image within a
// millisecond, and the intervals are the source's.
TEST_F(SimTest, SourceAtTheRateIsPublishedOnArrivalEvenly) {
    g_sim_test = this;
    control(DESKRING_SET_FPS, 1, 60);
    sim_result r = run({60, 1, 11}, 10.0);
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < r.stamps.size(); i++) gaps.push_back(r.stamps[i] - r.stamps[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    std::vector<uint64_t> lat = r.latency;
    std::sort(lat.begin(), lat.end());
    EXPECT_GE(gaps[gaps.size() / 100], 14700000u);
    EXPECT_LE(gaps[gaps.size() * 99 / 100], 18700000u);
    EXPECT_LE(lat[lat.size() * 99 / 100], 1000000u);
}

// A 100 ms stall with a fast source: the late pass publishes once; the next
// publication comes a whole interval after it, not in a burst to catch up.
TEST_F(SimTest, LatePassPublishesOnceThenTheScheduleRestarts) {
    g_sim_test = this;
    control(DESKRING_SET_FPS, 1, 60);
    sim.stall_at = g_ns + 1000000000ull;
    sim.stall_ns = 100000000;
    sim_result r = run({144, 0, 0}, 2.0);
    size_t gap = 0;
    for (size_t i = 1; i < r.stamps.size(); i++)
        if (r.stamps[i] - r.stamps[i - 1] > 90000000) gap = i;
    ASSERT_GT(gap, 0u) << "the stall shows";
    ASSERT_LT(gap + 1, r.stamps.size());
    EXPECT_GE(r.stamps[gap + 1] - r.stamps[gap], 16666666u - 1000000);
    EXPECT_LE(r.stamps[gap + 1] - r.stamps[gap], 16666666u + 2000000);
}

// fps 30 to 60 and back: the next due time is one new interval after the
// last publication, and the rate follows within that interval.
TEST_F(SimTest, NewFpsTakesEffectFromTheLastPublication) {
    g_sim_test = this;
    control(DESKRING_SET_FPS, 1, 30);
    uint64_t changed_at = 0, last_before = 0;
    bool changed = false;
    sim_result r = run({240, 0, 0}, 4.0, [&](uint64_t t) {
        if (!changed && t >= 2000000000ull) {
            changed = true;
            changed_at = g_ns;
            last_before = loop.last_publish_ns;
            control(DESKRING_SET_FPS, 1, 60);
        }
    });
    size_t before = 0;
    for (uint64_t s : r.stamps) before += s < changed_at;
    EXPECT_NEAR((double)before, 60.0, 1.0);
    EXPECT_NEAR((double)(r.stamps.size() - before), 120.0, 1.5);
    ASSERT_LT(before, r.stamps.size());
    EXPECT_LE(r.stamps[before] - last_before, 16666666u + 1000000) << "one new interval after the last publication";
}

// Requests between due times go out at once and leave the schedule alone:
// the unforced publications keep their due times.
TEST_F(SimTest, RequestsBetweenDueTimesLeaveTheScheduleAlone) {
    g_sim_test = this;
    control(DESKRING_SET_FPS, 1, 30);
    uint32_t token = 0;
    size_t asked = 0, served = 0;
    uint64_t last_ask = 0, count_at_ask = 0;
    bool pending = false;
    sim_result r = run({144, 0, 0}, 3.0, [&](uint64_t t) {
        if (pending) {
            // The pass after the request: acknowledged with a publication.
            served += h()->request_ack == token && published() > count_at_ask;
            pending = false;
        }
        if (t > 500000000ull && t - last_ask > 170000000ull) {
            last_ask = t;
            asked++;
            pending = true;
            count_at_ask = published();
            control(DESKRING_SET_FPS | DESKRING_SET_REQUEST, 1, 30, 1, ++token);
        }
    });
    EXPECT_GT(asked, 10u);
    EXPECT_EQ(served, asked) << "each request served in the pass that saw it";
    // 30 a second paced plus one per request.
    EXPECT_NEAR((double)r.stamps.size(), 90.0 + (double)asked, 2.0);
}

// The waits: never longer than 8 ms, and never a pass without one; the
// heartbeat every 250 ms, in a run with a still desktop as with a busy one.
TEST_F(SimTest, WaitsStayWithinEightMsAndTheHeartbeatKeepsItsQuarterSecond) {
    g_sim_test = this;
    control(DESKRING_SET_FPS, 1, 60);
    uint64_t beat0 = h()->heartbeat;
    run({0.5, 0, 0}, 5.0);
    EXPECT_FALSE(sim.wait_ms.empty());
    EXPECT_NEAR((double)(h()->heartbeat - beat0), 20.0, 1.0);
    beat0 = h()->heartbeat;
    run({240, 0, 0}, 5.0);
    EXPECT_NEAR((double)(h()->heartbeat - beat0), 20.0, 1.0);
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
        fresh_producer();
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

// What the capture thread reports of its source is in the header after the
// next pass, in every state and before any frame; a change replaces it.
TEST_F(LoopTest, CaptureFlagsReportedAreStoredAtTheNextPassInEveryState) {
    const uint32_t BLOCKED_NO_ACCESS = DESKRING_CONTRACT_CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_ACCESS;
    const uint32_t PROTECTED = DESKRING_CONTRACT_CAPTURE_PROTECTED;
    EXPECT_EQ(h()->capture_flags, 0u);
    for (uint32_t command : {1u, 2u, 0u, 7u}) {
        SCOPED_TRACE(command);
        control(DESKRING_SET_COMMAND, command);
        pass();
        present_report_capture(&pr, BLOCKED_NO_ACCESS);
        EXPECT_EQ(h()->capture_flags, 0u) << "stored by the presenter, not the capture thread";
        pass();
        EXPECT_EQ(h()->capture_flags, BLOCKED_NO_ACCESS);
        present_report_capture(&pr, PROTECTED);
        pass();
        EXPECT_EQ(h()->capture_flags, PROTECTED);
        present_report_capture(&pr, 0);
        pass();
        EXPECT_EQ(h()->capture_flags, 0u);
    }
    EXPECT_EQ(published(), 0u);
}

TEST_F(LoopTest, RefusedPublicationSetsErrorAdvancesTakenKeepsRequest) {
    submit(1);
    pass();
    control(DESKRING_SET_REQUEST, 0, 0, 1, 8);
    hand_in_too_large();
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
    {"latest_slot none", [](volatile producer_header* h) { h->latest_slot = DESKRING_CONTRACT_NO_SLOT; }},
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
    {"capture_flags cleared", [](volatile producer_header* h) { h->capture_flags = 0; }},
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
        uint32_t latest = numbered ? (uint32_t)((numbered - 1) % 3) : DESKRING_CONTRACT_NO_SLOT;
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
        EXPECT_EQ(h()->contract_version, DESKRING_CONTRACT_VERSION);
        EXPECT_EQ(h()->start_count, 1u);
        EXPECT_EQ(h()->backend_id, (uint32_t)BACKEND_GDI);
        EXPECT_EQ(h()->error, 0u);
        EXPECT_EQ(h()->fps, 30u);
        EXPECT_EQ(h()->control_ack, c()->seq);
        EXPECT_EQ(h()->request_ack, 0u);
        EXPECT_EQ(h()->heartbeat, pr.contract.own.heartbeat);
        EXPECT_EQ(h()->reserved0, 0u);
        EXPECT_EQ(h()->reserved1, 0u);
        for (int i = 0; i < 5; i++) EXPECT_EQ(h()->reserved2[i], 0u) << "reserved2[" << i << "]";
        EXPECT_EQ(h()->capture_flags, REPORTED);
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
    // What the capture side says throughout: the header's word must come
    // back to it too.
    const uint32_t REPORTED = DESKRING_CONTRACT_CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_FAILING;
    void SetUp() override {
        LoopTest::SetUp();
        producer_set_backend(&pr.contract, BACKEND_GDI);
        present_report_capture(&pr, REPORTED);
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
    test_producer prod;
    ASSERT_EQ(test_producer_open(&prod, 60), 0);
    present_os = present_os_real;  // the platform's clock and waits: the loop runs on a thread of its own
    presenter& pr = prod.pr;
    pr.compose_cursor = 0;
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
    consumer_access& a = prod.access;
    auto wait_for = [&](auto cond) {
        for (int i = 0; i < 500 && !cond(); i++) Sleep(10);
        return cond();
    };
    volatile producer_header* h = prod.region.producer;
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
    test_producer_close(&prod);
}


// ---- what the presenter publishes when it takes frames by exchange ------------------
//
// The presenter takes frames by exchanging buffers with the capture side and
// the ring draws the pointer into the slot: the same bytes as a whole copy
// with the pointer drawn each time, the pointer where it stopped, no whole
// copy once every slot holds the frame, and no torn frame with a capture
// thread and the presenter at full speed.

// ---- synthetic cursors, served through the cursor platform table ---------------------
//
// The cursor handle is its colour bitmap; its mask bitmap is the handle + 1.
// GetIconInfo hands out the bitmaps, GetObject describes them, GetDIBits
// fills 32-bit rows or 1-bit rows padded to 32 bits, as the platform does.
enum shape_kind { COLOUR_ALPHA, COLOUR_MASKED, MONO, MONO_ONE_ROW, UNREADABLE };

struct shape_image {
    uintptr_t handle;
    shape_kind kind;
    int32_t w, h;  // the cursor's size (a monochrome mask bitmap is twice as tall)
    DWORD hot_x, hot_y;
};
const shape_image SHAPES[] = {
    {0x110, COLOUR_ALPHA, 32, 32, 3, 4},   // opaque, half-transparent and transparent pixels
    {0x220, COLOUR_MASKED, 20, 24, 0, 0},  // no alpha at all: the AND mask decides
    {0x330, MONO, 32, 32, 10, 5},          // black, white, transparent and inverting pixels
    {0x440, MONO_ONE_ROW, 16, 1, 0, 0},    // a mask of one row: nothing is drawn
    {0x550, UNREADABLE, 0, 0, 0, 0},       // GetIconInfo fails: nothing is drawn
};
const int SHAPE_COUNT = (int)(sizeof SHAPES / sizeof SHAPES[0]);

const shape_image* shape_of(uintptr_t bitmap, bool* mask) {
    for (const shape_image& s : SHAPES) {
        if (bitmap == s.handle || bitmap == s.handle + 1) {
            *mask = bitmap == s.handle + 1;
            return &s;
        }
    }
    return nullptr;
}
BOOL WINAPI shape_icon(HICON icon, PICONINFO ii) {
    bool mask;
    const shape_image* s = shape_of((uintptr_t)icon, &mask);
    if (!s || s->kind == UNREADABLE) return FALSE;
    memset(ii, 0, sizeof *ii);
    ii->xHotspot = s->hot_x;
    ii->yHotspot = s->hot_y;
    bool mono = s->kind == MONO || s->kind == MONO_ONE_ROW;
    ii->hbmColor = mono ? NULL : (HBITMAP)s->handle;
    ii->hbmMask = (HBITMAP)(s->handle + 1);
    return TRUE;
}
int WINAPI shape_object(HANDLE h, int, LPVOID out) {
    bool mask;
    const shape_image* s = shape_of((uintptr_t)h, &mask);
    if (!s) return 0;
    BITMAP* bm = static_cast<BITMAP*>(out);
    memset(bm, 0, sizeof *bm);
    bm->bmWidth = s->w;
    bm->bmHeight = mask && s->kind == MONO ? 2 * s->h : s->h;
    bm->bmBitsPixel = mask ? 1 : 32;
    return (int)sizeof *bm;
}
int WINAPI shape_dibits(HDC, HBITMAP bitmap, UINT, UINT rows, LPVOID bits, LPBITMAPINFO info, UINT) {
    bool mask;
    const shape_image* s = shape_of((uintptr_t)bitmap, &mask);
    if (!s) return 0;
    uint8_t* p = static_cast<uint8_t*>(bits);
    if (info->bmiHeader.biBitCount == 32) {
        for (int32_t y = 0; y < (int32_t)rows; y++)
            for (int32_t x = 0; x < s->w; x++, p += 4) {
                p[0] = (uint8_t)(x * 9 + (int)s->kind * 40);
                p[1] = (uint8_t)(y * 7);
                p[2] = (uint8_t)(200 - x - y);
                p[3] = s->kind == COLOUR_MASKED ? 0 : (uint8_t)((x + y) % 5 == 0 ? 0 : (x + 2 * y) % 3 == 0 ? 128 : 255);
            }
        return (int)rows;
    }
    size_t stride = ((size_t)s->w + 31) / 32 * 4;
    memset(p, 0, stride * rows);
    for (int32_t y = 0; y < (int32_t)rows; y++)
        for (int32_t x = 0; x < s->w; x++) {
            // AND half (and a colour cursor's mask): a checker of 4 x 4 cells;
            // XOR half: stripes, so every AND/XOR pair occurs.
            int bit = y < s->h ? ((x / 4 + y / 4) & 1) : (((x + 2 * y) / 3) & 1);
            if (bit) p[(size_t)y * stride + (size_t)x / 8] |= (uint8_t)(0x80u >> (x & 7));
        }
    return (int)rows;
}
HDC WINAPI shape_dc(HWND) { return (HDC)0x1; }
int WINAPI shape_release(HWND, HDC) { return 1; }
BOOL WINAPI shape_delete(HGDIOBJ) { return TRUE; }

// ---- counted copies of the ring --------------------------------------------------------

int g_whole_copies;
size_t g_part_bytes;
void counting_whole(void* d, const void* s, size_t n) {
    g_whole_copies++;
    ring_copy_real.whole(d, s, n);
}
void counting_part(void* d, const void* s, size_t n) {
    g_part_bytes += n;
    ring_copy_real.part(d, s, n);
}

// A drawing step that draws into the held buffer as well as into the slot,
// as a presenter drawing into the frame it keeps would: the frame kept for
// the next publications then carries this pointer.
pixel_rect draw_into_held_too(const presenter* pr, uint8_t* slot, int32_t w, int32_t h) {
    cursor_composite(pr, const_cast<uint8_t*>(pr->held_pixels), w, h);
    return cursor_composite(pr, slot, w, h);
}

// The loop's fixture with synthetic cursors of every kind and the ring's
// copies counted; frames handed in are kept, cropped and packed, for the
// reference.
class FramesTest : public LoopTest {
protected:
    std::vector<uint32_t> captured;  // the newest frame handed in, cropped and packed
    uint32_t fw = 0, fh = 0;         // its size
    std::vector<uint32_t> source;    // the newest frame as handed in, packed
    uint32_t src_w = 0, src_h = 0;
    uint32_t generation = 1;
    uint32_t request = 0;
    uint32_t cursor_word = 1;
    os_guard<ring_copy_table> keep_copy{ring_copy};

    void SetUp() override {
        LoopTest::SetUp();
        cursor_os.get_icon_info = shape_icon;
        cursor_os.get_object = shape_object;
        cursor_os.get_dibits = shape_dibits;
        cursor_os.get_dc = shape_dc;
        cursor_os.release_dc = shape_release;
        cursor_os.delete_object = shape_delete;
        ring_copy.whole = counting_whole;
        ring_copy.part = counting_part;
        g_whole_copies = 0;
        g_part_bytes = 0;
        g_cursor.hCursor = (HCURSOR)SHAPES[0].handle;
        g_cursor.ptScreenPos = {40, 30};
    }
    // A w x h frame at a stride of w * 4 + pad bytes, every pixel different
    // and different per frame; the presenter keeps it whole, or scaled down
    // when it holds more than 3840 x 2160 pixels (the scaling's own bytes are
    // checked in the presenter's tests).
    void hand_in(uint32_t w, uint32_t hgt, uint32_t pad) {
        uint32_t stride = w * 4 + pad;
        std::vector<uint8_t> src((size_t)stride * hgt, 0xEE);
        source.assign((size_t)w * hgt, 0);
        src_w = w;
        src_h = hgt;
        for (uint32_t y = 0; y < hgt; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint32_t v = generation * 0x01010101u ^ ((y * w + x) * 2654435761u);
                memcpy(&src[(size_t)y * stride + 4 * x], &v, 4);
                source[(size_t)y * w + x] = v;
            }
        frame_shape shape;
        ASSERT_EQ(frame_shape_of(w, hgt, &shape), 0);
        std::vector<uint32_t> kept_frame((size_t)shape.w * shape.h, 0);
        frame_box_average(src.data(), stride, &shape, reinterpret_cast<uint8_t*>(kept_frame.data()));
        generation++;
        offer(src, w, hgt, stride, kept_frame, NULL);
    }

    // A source that lends its own buffers instead (lend_pool of them, 0:
    // every frame copied into the capture buffers), as a backend does: the
    // frame is written into a buffer present_lend_claim gives, then lent;
    // frames not kept whole are copied. With write_between, a pass runs
    // half-way through the writing, after a pointer move, and its
    // publication (the frame held, under the new pointer) is checked too.
    int lend_pool = 0;
    bool write_between = false;
    std::vector<std::vector<uint8_t>> pool;
    size_t lent = 0, between_publications = 0;
    static constexpr size_t POOL_BYTES = 8u << 20;

    // Hands in a frame of w x hgt (rows `stride` apart in src) whose kept form
    // is `kept_frame`, with `damage` (null: whole).
    void offer(const std::vector<uint8_t>& src, uint32_t w, uint32_t hgt, uint32_t stride,
               const std::vector<uint32_t>& kept_frame, const damage_set* damage) {
        frame_shape shape;
        ASSERT_EQ(frame_shape_of(w, hgt, &shape), 0);
        if (lend_pool == 0 || shape.scale != 1) {
            set_captured(shape, kept_frame);
            present_submit_damage(&pr, src.data(), w, hgt, stride, damage);
            return;
        }
        if (pool.size() != (size_t)lend_pool) pool.assign((size_t)lend_pool, std::vector<uint8_t>((size_t)POOL_BYTES, 0));
        ASSERT_LE((size_t)stride * hgt, (size_t)POOL_BYTES);
        int i = present_lend_claim(&pr, (1u << lend_pool) - 1, NULL);
        ASSERT_GE(i, 0) << "a pool of two or more always has one the presenter does not hold";
        uint8_t* b = pool[(size_t)i].data();
        size_t half = (size_t)stride * (hgt / 2);
        memcpy(b, src.data(), half);
        if (write_between) {
            g_cursor.ptScreenPos.x += 1;
            g_ns += 100000000u;
            g_tick += 100;
            uint64_t before = h()->frame_count;
            pass();
            if (h()->frame_count != before) {
                // The reference is the frame the presenter holds: the one
                // waiting may have been dropped for the one being written.
                between_publications++;
                auto held = handed.find(pr.held_count);
                ASSERT_TRUE(held != handed.end());
                std::vector<uint32_t> newest = captured;
                uint32_t nw = fw, nh = fh;
                captured = held->second.px;
                fw = held->second.w;
                fh = held->second.h;
                EXPECT_EQ(wrong_pixels(), 0u) << "a publication while a frame is being written";
                EXPECT_EQ(wrong_after_record(), 0u);
                captured = newest;
                fw = nw;
                fh = nh;
            }
        }
        memcpy(b + half, src.data() + half, (size_t)stride * hgt - half);
        set_captured(shape, kept_frame);
        ASSERT_EQ(present_lend(&pr, i, b, w, hgt, stride, damage), 0);
        lent++;
    }
    // The frames handed in last, by submit_count (a few).
    struct kept_ref {
        uint32_t w, h;
        std::vector<uint32_t> px;
    };
    std::map<uint64_t, kept_ref> handed;
    void set_captured(const frame_shape& shape, const std::vector<uint32_t>& kept_frame) {
        fw = shape.w;
        fh = shape.h;
        captured = kept_frame;
        handed[pr.submit_count + 1] = kept_ref{fw, fh, kept_frame};
        while (handed.size() > 8) handed.erase(handed.begin());
    }
    // A frame that differs from the newest one handed in only within `rects`
    // (which may reach past the frame's edges), handed in with those rects as
    // its damage, or as whole.
    // The rects are in the pixels handed in, which a frame larger than the
    // capture buffer has more of than the frame kept.
    void hand_in_damaged(const std::vector<pixel_rect>& rects, bool whole, uint32_t pad) {
        damage_set d;
        damage_clear(&d);
        for (const pixel_rect& r : rects) {
            for (int64_t y = r.y < 0 ? 0 : r.y; y < (int64_t)r.y + r.h && y < (int64_t)src_h; y++)
                for (int64_t x = r.x < 0 ? 0 : r.x; x < (int64_t)r.x + r.w && x < (int64_t)src_w; x++)
                    source[(size_t)y * src_w + x] = generation * 0x9E3779B9u ^ (uint32_t)(y * 977 + x);
            damage_add(&d, r, src_w, src_h);
        }
        generation++;
        uint32_t stride = src_w * 4 + pad;
        std::vector<uint8_t> src((size_t)stride * src_h, 0xEE);
        for (uint32_t y = 0; y < src_h; y++)
            memcpy(&src[(size_t)y * stride], &source[(size_t)y * src_w], (size_t)src_w * 4);
        frame_shape shape;
        ASSERT_EQ(frame_shape_of(src_w, src_h, &shape), 0);
        std::vector<uint32_t> kept_frame((size_t)shape.w * shape.h, 0);
        frame_box_average(src.data(), stride, &shape, reinterpret_cast<uint8_t*>(kept_frame.data()));
        offer(src, src_w, src_h, stride, kept_frame, whole ? NULL : &d);
    }
    // The reference: the whole frame handed in, with the pointer drawn as the
    // record now stands when the presenter draws it.
    std::vector<uint32_t> reference() {
        std::vector<uint32_t> expect = captured;
        if (pr.compose_cursor && cursor_word)
            cursor_composite(&pr, reinterpret_cast<uint8_t*>(expect.data()), (int32_t)fw, (int32_t)fh);
        return expect;
    }
    // Pixels of the newest slot that differ from the reference (all of them
    // when the frame cannot be read or has another size).
    size_t wrong_pixels() {
        std::vector<uint32_t> expect = reference();
        std::vector<uint32_t> out(expect.size() + 1);
        consumer_frame f;
        if (consumer_read_frame(&access, &f, out.data(), out.size() * 4, 1) != DESKRING_OK) return expect.size() + 1;
        if (f.desc.width != fw || f.desc.height != fh) return expect.size() + 1;
        size_t wrong = 0;
        for (size_t k = 0; k < expect.size(); k++) wrong += out[k] != expect[k];
        return wrong;
    }

    // A reader that keeps the last frame it read and brings it up to date by
    // the newest slot's damage record alone, whenever that record describes
    // the frame after the one it holds.
    std::vector<uint32_t> kept;
    uint64_t kept_number = 0, kept_ns = 0;
    uint32_t kept_w = 0, kept_h = 0;
    size_t records_applied = 0;
    // Pixels of the kept frame that differ from the reference after the
    // update (0 when the record was whole or did not follow on: the reader
    // then takes the whole frame).
    size_t wrong_after_record() {
        std::vector<uint32_t> expect = reference();
        std::vector<uint32_t> out(expect.size() + 1);
        consumer_frame f;
        if (consumer_read_frame(&access, &f, out.data(), out.size() * 4, 1) != DESKRING_OK) return expect.size() + 1;
        deskring_damage_record rec;
        memcpy(&rec, (uint8_t*)info.base + DESKRING_CONTRACT_DAMAGE_OFFSET + f.slot * sizeof rec, sizeof rec);
        size_t wrong = 0;
        if (rec.frame_number == f.desc.frame_number && kept_number + 1 == f.desc.frame_number &&
            rec.since_timestamp_ns == kept_ns && kept_w == f.desc.width &&
            kept_h == f.desc.height && rec.rect_count <= DESKRING_CONTRACT_DAMAGE_MAX_RECTS) {
            for (uint32_t i = 0; i < rec.rect_count; i++) {
                const deskring_damage_rect& r = rec.rects[i];
                EXPECT_TRUE(r.width > 0 && r.height > 0 && r.x + r.width <= kept_w && r.y + r.height <= kept_h);
                for (uint32_t y = r.y; y < r.y + r.height && y < kept_h; y++)
                    for (uint32_t x = r.x; x < r.x + r.width && x < kept_w; x++)
                        kept[(size_t)y * kept_w + x] = out[(size_t)y * kept_w + x];
            }
            records_applied++;
            for (size_t k = 0; k < expect.size(); k++) wrong += kept[k] != expect[k];
        }
        kept.assign(out.begin(), out.begin() + (ptrdiff_t)((size_t)f.desc.width * f.desc.height));
        kept_number = f.desc.frame_number;
        kept_ns = f.desc.timestamp_ns;
        kept_w = f.desc.width;
        kept_h = f.desc.height;
        return wrong;
    }
};

// ---- equivalence with a whole copy and the pointer drawn each time --------------------

enum step_kind {
    HAND_IN,      // a: width, b: height, c: row padding in bytes
    TOO_LARGE,    // a frame the ring refuses
    MOVE_TO,      // a, b: screen position
    HIDE,
    SHOW,
    SHAPE,        // a: index into SHAPES
    POLL_FAILS,   // a: 1 GetCursorInfo fails from now on, 0 it works again
    CURSOR_WORD,  // a: the control block's cursor word
    DRAWS,        // a: the presenter's compose_cursor (0: the backend's frames carry it)
    REQUEST,
    FPS,          // a: the control block's frame rate
    COMMAND,      // a: 0 stop, 1 run, 2 pause
    DAMAGED,      // b frames changed in random rectangles (seed a, -1: handed in as whole), rows padded by c
};

struct step {
    step_kind kind;
    int32_t a, b, c;
    uint32_t ms;  // the clock moves this much before the pass
};

struct script {
    const char* name;
    std::vector<step> steps;
};

step hand_in(int32_t w, int32_t h, int32_t pad = 0) { return {HAND_IN, w, h, pad, 100}; }
step move_to(int32_t x, int32_t y, uint32_t ms = 100) { return {MOVE_TO, x, y, 0, ms}; }
step just(step_kind k, int32_t a = 0, uint32_t ms = 100) { return {k, a, 0, 0, ms}; }
step damaged(int32_t seed, int32_t frames = 1, int32_t pad = 0, uint32_t ms = 100) {
    return {DAMAGED, seed, frames, pad, ms};
}

const std::vector<script>& scripts() {
    static const std::vector<script> s = {
        {"moves over a still frame",
         {hand_in(256, 256), move_to(41, 30), move_to(42, 31), move_to(200, 20), move_to(200, 20), move_to(10, 60),
          move_to(11, 60), move_to(12, 61), move_to(100, 100), move_to(101, 100)}},
        {"off every edge",
         {hand_in(256, 128, 64), move_to(250, 40), move_to(1, 1), move_to(0, 120), move_to(-60, 10), move_to(10, -20),
          move_to(300, 300), move_to(255, 127), move_to(-40, -40), move_to(40, 30), move_to(2, 2)}},
        {"every cursor kind",
         {hand_in(200, 150, 16), just(SHAPE, 1), move_to(50, 50), just(SHAPE, 2), move_to(51, 52), move_to(199, 149),
          just(SHAPE, 3), move_to(60, 60), just(SHAPE, 4), move_to(61, 60), just(SHAPE, 0), move_to(62, 60),
          just(SHAPE, 2), move_to(0, 0), move_to(5, 3)}},
        {"hide, show and a failing poll",
         {hand_in(256, 256), just(HIDE), move_to(60, 40), just(SHOW), move_to(61, 40), just(POLL_FAILS, 1),
          move_to(62, 40), just(POLL_FAILS, 0), move_to(63, 41), move_to(64, 41)}},
        {"new frames between moves, padded strides",
         {hand_in(256, 256, 4), move_to(45, 33), hand_in(256, 256, 128), move_to(46, 33), hand_in(256, 256, 4),
          hand_in(256, 256, 4), move_to(200, 90), move_to(201, 90), move_to(202, 90), move_to(203, 91)}},
        {"sizes and a scaled frame",
         {hand_in(7, 3), move_to(2, 1), move_to(6, 2), hand_in(1366, 768, 40), move_to(1360, 760), move_to(600, 400),
          move_to(601, 400), hand_in(3845, 2163, 96), move_to(3830, 2150), move_to(3831, 2151), move_to(3843, 2162),
          move_to(3845, 2163), move_to(100, 100), hand_in(64, 32)}},
        {"cursor off and on, presenter not drawing",
         {hand_in(256, 256), just(CURSOR_WORD, 0), move_to(70, 20), hand_in(256, 256), just(CURSOR_WORD, 1),
          move_to(71, 20), move_to(72, 20), just(CURSOR_WORD, 0), hand_in(256, 256), move_to(73, 20),
          just(CURSOR_WORD, 1), move_to(74, 20), just(DRAWS, 0), move_to(75, 20), hand_in(256, 256), just(DRAWS, 1),
          move_to(76, 20), move_to(77, 21)}},
        {"requests",
         {hand_in(256, 256), move_to(44, 30), just(REQUEST), move_to(45, 30), just(REQUEST), just(REQUEST),
          move_to(46, 31), just(REQUEST)}},
        {"frame rates and passes not due",
         {hand_in(256, 256), just(FPS, 10), move_to(50, 50, 5), move_to(51, 50, 5), move_to(52, 50, 100),
          move_to(53, 51, 1), hand_in(256, 256), just(FPS, 1000), move_to(54, 51, 2), move_to(55, 51, 2),
          just(FPS, 0), move_to(56, 51, 40), move_to(57, 51, 40)}},
        {"pause, stop and resume",
         {hand_in(256, 256), move_to(80, 80), just(COMMAND, 2), move_to(81, 80), hand_in(256, 256), just(COMMAND, 1),
          move_to(82, 80), just(COMMAND, 0), move_to(83, 80), just(COMMAND, 1), move_to(84, 81), move_to(85, 81)}},
        {"changed rectangles, one frame a pass",
         {hand_in(256, 192), damaged(1), damaged(2), move_to(60, 60), damaged(3, 1, 12), damaged(4), damaged(5),
          damaged(6), damaged(7), move_to(250, 190), damaged(8), damaged(9), damaged(-1), damaged(10), damaged(11),
          damaged(12), damaged(13), move_to(0, 0), damaged(14), damaged(15), damaged(16), damaged(17)}},
        {"changed rectangles the presenter never took",
         {hand_in(200, 120, 8), damaged(20, 3), damaged(21, 2), damaged(22, 5, 4), move_to(10, 100), damaged(23, 2),
          damaged(24), damaged(25, 4), damaged(26, 1, 0, 5), damaged(27, 1, 0, 5), damaged(28, 2, 0, 100),
          damaged(29, 3), damaged(30), damaged(31)}},
        {"changed rectangles of a frame scaled to fit",
         {hand_in(4000, 2100, 16), damaged(60), move_to(1000, 500), damaged(61), damaged(62, 2), damaged(63),
          damaged(64)}},
        {"changed rectangles with requests, pauses and new sizes",
         {hand_in(256, 256), damaged(40), just(REQUEST), damaged(41), just(REQUEST), just(COMMAND, 2), damaged(42),
          damaged(43, 2), just(COMMAND, 1), damaged(44), hand_in(128, 96), damaged(45), damaged(46), hand_in(256, 256),
          damaged(47), just(CURSOR_WORD, 0), damaged(48), damaged(49), just(CURSOR_WORD, 1), just(HIDE), damaged(50),
          just(SHOW), damaged(51), just(TOO_LARGE), hand_in(256, 256), damaged(52), damaged(53), damaged(54)}},
        {"refused publications",
         {hand_in(256, 256), move_to(90, 90), move_to(91, 90), just(TOO_LARGE), move_to(92, 90), hand_in(256, 256),
          move_to(93, 90), move_to(94, 90), move_to(95, 90), just(TOO_LARGE), hand_in(128, 64), move_to(10, 10),
          move_to(11, 10)}},
    };
    return s;
}

struct run_result {
    size_t publications;
    size_t wrong_publications;  // publications whose bytes differ from the reference
    size_t refused;
    size_t wrong_records;       // records whose rects left a kept frame different from the reference
};

class EquivalenceTest : public FramesTest {
protected:
    void run(const step& s) {
        switch (s.kind) {
        case HAND_IN: hand_in((uint32_t)s.a, (uint32_t)s.b, (uint32_t)s.c); break;
        case TOO_LARGE: hand_in_too_large(); break;
        case MOVE_TO: g_cursor.ptScreenPos = {s.a, s.b}; break;
        case HIDE: g_cursor.flags = 0; break;
        case SHOW: g_cursor.flags = CURSOR_SHOWING; break;
        case SHAPE: g_cursor.hCursor = (HCURSOR)SHAPES[s.a % SHAPE_COUNT].handle; break;
        case POLL_FAILS: g_cursor_fails = s.a != 0; break;
        case CURSOR_WORD: cursor_word = (uint32_t)s.a; control(DESKRING_SET_CURSOR, 0, 0, cursor_word, 0); break;
        case DRAWS: pr.compose_cursor = s.a; break;
        case REQUEST: control(DESKRING_SET_REQUEST, 0, 0, 0, ++request); break;
        case FPS: control(DESKRING_SET_FPS, 0, (uint32_t)s.a, 0, 0); break;
        case COMMAND: control(DESKRING_SET_COMMAND, (uint32_t)s.a, 0, 0, 0); break;
        case DAMAGED:
            for (int32_t n = 0; n < s.b; n++) hand_in_damaged(random_rects((uint32_t)(s.a * 16 + n)), s.a < 0, (uint32_t)s.c);
            break;
        }
    }
    // Up to 80 rectangles (past the bound of a damage set), of 1 to 40
    // pixels a side, some reaching past an edge, often overlapping; some
    // seeds give none.
    std::vector<pixel_rect> random_rects(uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<pixel_rect> rects;
        uint32_t n = rng() % 7 == 0 ? 0 : (rng() % 5 == 0 ? 60 + rng() % 21 : 1 + rng() % 6);
        for (uint32_t i = 0; i < n; i++) {
            int32_t w = 1 + (int32_t)(rng() % 40), hh = 1 + (int32_t)(rng() % 40);
            int32_t x = (int32_t)(rng() % (src_w + 20)) - 10, y = (int32_t)(rng() % (src_h + 20)) - 10;
            rects.push_back({x, y, w, hh});
        }
        return rects;
    }
    run_result run_all() {
        run_result r = {0, 0, 0, 0};
        for (const script& sc : scripts()) {
            SCOPED_TRACE(sc.name);
            // Every script starts from the initial cursor and a running loop.
            g_cursor.flags = CURSOR_SHOWING;
            g_cursor.hCursor = (HCURSOR)SHAPES[0].handle;
            g_cursor.ptScreenPos = {40, 30};
            g_cursor_fails = false;
            pr.compose_cursor = 1;
            cursor_word = 1;
            control(DESKRING_SET_CURSOR | DESKRING_SET_FPS | DESKRING_SET_COMMAND, 1, 30, 1, 0);
            for (size_t i = 0; i < sc.steps.size(); i++) {
                const step& s = sc.steps[i];
                run(s);
                g_ns += (uint64_t)s.ms * 1000000u;
                g_tick += s.ms;
                uint64_t before = h()->frame_count;
                // The producer's own error word, cleared so that this pass's
                // refusal shows (the heartbeat stores it into the header).
                pr.contract.own.error = 0;
                pass();
                if (pr.contract.own.error != 0) r.refused++;
                if (h()->frame_count == before) continue;
                r.publications++;
                size_t wrong = wrong_pixels();
                if (wrong) r.wrong_publications++;
                EXPECT_EQ(wrong, 0u) << "step " << i;
                size_t wrong_record = wrong_after_record();
                if (wrong_record) r.wrong_records++;
                EXPECT_EQ(wrong_record, 0u) << "record of step " << i;
            }
        }
        return r;
    }
};

TEST_F(EquivalenceTest, ScriptedRunsPublishWhatAWholeCopyWithThePointerDrawnWould) {
    run_result r = run_all();
    EXPECT_EQ(r.wrong_publications, 0u);
    EXPECT_EQ(r.wrong_records, 0u);
    // The scripts publish often, restore rectangles, follow damage and see
    // refusals; most publications are brought up to date by their records.
    EXPECT_GE(r.publications, 150u);
    EXPECT_GT(g_part_bytes, 0u);
    EXPECT_LT((size_t)g_whole_copies, r.publications);
    EXPECT_GT(records_applied * 2, r.publications);
    EXPECT_EQ(r.refused, 4u);
}

// The same scripts from a source that lends its buffers (two, or three), and
// with passes that republish the frame held while the next one is being
// written into another of them; and from one that lends some frames and
// copies others.
TEST_F(EquivalenceTest, LentSourcesPublishWhatAWholeCopyWould) {
    struct lend_case {
        int pool;
        bool between;
    } cases[] = {{2, false}, {3, false}, {2, true}, {3, true}};
    for (const lend_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pool of " << c.pool << (c.between ? ", passes while writing" : ""));
        lend_pool = c.pool;
        write_between = c.between;
        lent = between_publications = 0;
        run_result r = run_all();
        EXPECT_EQ(r.wrong_publications, 0u);
        EXPECT_EQ(r.wrong_records, 0u);
        EXPECT_GE(r.publications, 150u);
        EXPECT_GT(lent, 50u);
        if (c.between) {
            EXPECT_GT(between_publications, 50u);
        }
    }
}

// The same scripts with a drawing step that also draws into the held buffer:
// the kept frame then carries old pointers, and the scripts show it.
TEST_F(EquivalenceTest, DrawingIntoTheHeldBufferFailsTheScripts) {
    pr.draw_pointer = draw_into_held_too;
    run_result r;
    {
        testing::TestPartResultArray failures;
        testing::ScopedFakeTestPartResultReporter quiet_failures(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        r = run_all();
    }
    EXPECT_GT(r.publications, 100u);
    EXPECT_GT(r.wrong_publications, 10u);
}

// ---- the per-slot restore ---------------------------------------------------------------

// A still frame under a moving pointer: the first publication and the two
// after it fill the three slots whole; from then on each republication finds
// the frame in its slot and restores only the rectangle drawn there last,
// reading no more of the held buffer than those rows.
TEST_F(FramesTest, EverySlotHoldingTheFrameRepublishesWithoutAWholeCopy) {
    hand_in(512, 256, 0);
    const int expected_whole[] = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        g_cursor.ptScreenPos = {40 + 7 * i, 30 + 3 * i};
        if (i == 6) g_cursor.hCursor = (HCURSOR)SHAPES[2].handle;  // another shape, another size
        g_ns += 100000000;
        int whole0 = g_whole_copies;
        size_t part0 = g_part_bytes;
        uint64_t before = h()->frame_count;
        pass();
        ASSERT_EQ(h()->frame_count, before + 1);
        EXPECT_EQ(g_whole_copies - whole0, expected_whole[i]);
        // At most the two 32 x 32 rectangles' rows of the slot's last pointer.
        if (!expected_whole[i]) {
            EXPECT_GT(g_part_bytes - part0, 0u);
            EXPECT_LE(g_part_bytes - part0, (size_t)32 * 32 * 4);
        }
        EXPECT_EQ(wrong_pixels(), 0u);
    }
    // The held buffer is still the frame handed in.
    EXPECT_EQ(memcmp(pr.held_buf, captured.data(), captured.size() * 4), 0);
    // A new frame is copied whole again, three times.
    hand_in(512, 256, 0);
    int whole0 = g_whole_copies;
    for (int i = 0; i < 4; i++) {
        g_cursor.ptScreenPos.x++;
        g_ns += 100000000;
        pass();
        EXPECT_EQ(wrong_pixels(), 0u);
    }
    EXPECT_EQ(g_whole_copies - whole0, 3);
}

// A frame changed in a few rectangles per image: once the three slots hold
// frames of this chain, a publication copies the changes of the three
// images since the slot's frame and the pointer's rectangles, never the
// whole frame; every record names this image's changes and the pointer's.
TEST_F(FramesTest, ChangedRectanglesAreAllThatIsCopied) {
    hand_in(512, 256, 0);
    pass();
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        // A pixel no image changes, marked in the capture buffer: once that
        // buffer holds an earlier frame of the run, the hand-in leaves it be.
        const size_t still = (size_t)200 * 512 + 300;
        uint32_t* capture = reinterpret_cast<uint32_t*>(pr.capture_buf);
        capture[still] = 0xDEADBEEFu;
        hand_in_damaged({{10 * i, 5 * i, 20, 10}, {500, 250, 30, 30}}, false, 0);  // the second clipped to 12 x 6
        if (i >= 1) {
            EXPECT_EQ(capture[still], 0xDEADBEEFu) << "the whole frame was copied into the capture buffer";
        }
        capture[still] = captured[still];
        g_cursor.ptScreenPos.x += 3;
        g_ns += 100000000;
        int whole0 = g_whole_copies;
        size_t part0 = g_part_bytes;
        pass();
        ASSERT_EQ(wrong_pixels(), 0u);
        ASSERT_EQ(wrong_after_record(), 0u);
        EXPECT_EQ(g_whole_copies - whole0, i < 2 ? 1 : 0);
        // Three images' rects and the old pointer's 32 x 32 rows.
        if (i >= 2) {
            EXPECT_LE(g_part_bytes - part0, (size_t)(3 * (20 * 10 + 12 * 6) + 32 * 32) * 4);
        }
        deskring_damage_record rec;
        memcpy(&rec, (uint8_t*)info.base + DESKRING_CONTRACT_DAMAGE_OFFSET + h()->latest_slot * sizeof rec, sizeof rec);
        EXPECT_EQ(rec.frame_number, h()->frame_count);
        // The two rects and the old and new pointer, less any one holds another.
        if (i >= 1) {
            EXPECT_GE(rec.rect_count, 2u);
            EXPECT_LE(rec.rect_count, 4u);
        }
    }
}

// A slot written past the ring is copied whole once the ring is told.
TEST_F(FramesTest, ForgottenSlotsAreCopiedWhole) {
    hand_in(64, 64, 0);
    for (int i = 0; i < 4; i++) {
        g_cursor.ptScreenPos.x++;
        g_ns += 100000000;
        pass();
    }
    ring_forget(&pr.contract);
    int whole0 = g_whole_copies;
    g_cursor.ptScreenPos.x++;
    g_ns += 100000000;
    pass();
    EXPECT_EQ(g_whole_copies - whole0, 1);
    EXPECT_EQ(wrong_pixels(), 0u);
}

// ---- the pointer where it stopped --------------------------------------------------------

// Moves in passes that are not due, then stillness: the next due pass
// publishes the pointer at its final position; no pass that is not due polls
// the pointer or publishes, so there is still at most one publication per
// interval.
TEST_F(FramesTest, PointerMovedInPassesNotDueIsPublishedWhereItStopped) {
    hand_in(128, 128, 0);
    pass();
    ASSERT_EQ(h()->frame_count, 1u);
    // 30 fps; the clock's nanoseconds come through double precision, so the
    // passes keep a microsecond from the interval's edges.
    const uint64_t interval = 33333333;
    uint64_t t0 = g_ns;
    struct {
        uint64_t at;     // after t0
        int32_t x;       // where the pointer is in that pass (-1: unchanged)
        uint64_t published;
        bool polled;
    } passes[] = {
        {1000000, 50, 1, false},
        {9000000, 60, 1, false},
        {17000000, 70, 1, false},
        {25000000, -1, 1, false},
        {interval + 1000, -1, 2, true},              // still since the last move: published at 70
        {interval + 1001000, 80, 2, false},          // moves again, not due
        {2 * interval - 1100000, -1, 2, false},      // more than the timer's granularity early
        {2 * interval + 2000, -1, 3, true},          // published at 80
        {3 * interval + 3000, -1, 3, true},          // nothing pending: polled, nothing published
        {4 * interval + 4000, 90, 4, true},          // a move in a due pass goes out at once
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.at);
        if (p.x >= 0) g_cursor.ptScreenPos.x = p.x;
        g_ns = t0 + p.at;
        int calls = g_cursor_calls;
        pass();
        EXPECT_EQ(h()->frame_count, p.published);
        EXPECT_EQ(g_cursor_calls != calls, p.polled);
        EXPECT_EQ(wrong_pixels(), 0u);
    }
}

// ---- torn frames ---------------------------------------------------------------------------

// Passes on the presenter's thread enter and leave frame_lock only when this
// is not that thread: the presenter then exchanges buffers outside the lock.
DWORD g_unlocked_thread;
void WINAPI lock_unless_presenter(LPCRITICAL_SECTION cs) {
    if (GetCurrentThreadId() != g_unlocked_thread) EnterCriticalSection(cs);
}
void WINAPI unlock_unless_presenter(LPCRITICAL_SECTION cs) {
    if (GetCurrentThreadId() != g_unlocked_thread) LeaveCriticalSection(cs);
}
DWORD WINAPI no_wait(HANDLE, DWORD) { return WAIT_TIMEOUT; }
// A fill that writes half the frame, pauses for 0.3 ms, then writes the rest.
uint32_t g_fill_value;
void slow_fill_rows(const present_fill_source*, uint8_t* dst, const frame_shape* shape) {
    size_t words = (size_t)shape->w * shape->h;
    uint32_t* px = reinterpret_cast<uint32_t*>(dst);
    std::fill(px, px + words / 2, g_fill_value);
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    do QueryPerformanceCounter(&b);
    while ((b.QuadPart - a.QuadPart) * 10000 < f.QuadPart * 3);
    std::fill(px + words / 2, px + words, g_fill_value);
}

// The loop's fixture with the platform's own clock and lock, no wait between
// passes, every new frame due and no pointer drawn.
class TornTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        present_os = present_os_real;
        present_os.wait = no_wait;  // the presenter at full speed
        pr.compose_cursor = 0;
        control(DESKRING_SET_FPS, 1, 2000000000u);
    }
    // A capture thread hands in frames back to back while
    // this thread runs the presenter and checks every publication in the slot
    // it went to. Returns the number of publications whose pixels are not all
    // one value. Runs for at least `seconds` and `at_least` publications
    // (whichever comes later, so that a machine busy with other work checks
    // as many frames as an idle one, only more slowly), at most 60 s, and
    // stops at the first torn one.
    size_t torn_frames(double seconds, uint64_t at_least, uint64_t* published, bool slow_fill = false) {
        const uint32_t W = 512, H = 512;
        std::atomic<bool> stop{false};
        // Two frames of one value each, handed in by turns with no pause
        // between hand-offs: the capture thread is nearly always copying.
        std::vector<uint32_t> frames[2] = {std::vector<uint32_t>((size_t)W * H, 0x11111111u),
                                           std::vector<uint32_t>((size_t)W * H, 0x22222222u)};
        std::thread capture([&] {
            for (uint32_t n = 0; !stop.load(); n++) {
                if (!slow_fill) {
                    present_submit(&pr, frames[n & 1].data(), W, H, W * 4);
                    continue;
                }
                g_fill_value = n & 1 ? 0x22222222u : 0x11111111u;
                present_submit_fill(&pr, W, H, slow_fill_rows, nullptr);
            }
        });
        present_loop loop;
        present_loop_init(&pr, &loop);
        size_t torn = 0;
        const uint64_t start = (uint64_t)GetTickCount64(), first = info.producer->frame_count;
        for (;;) {
            uint64_t ran = (uint64_t)GetTickCount64() - start;
            if (ran >= 60000) break;
            if (ran >= (uint64_t)(seconds * 1000) && info.producer->frame_count - first >= at_least) break;
            uint64_t before = info.producer->frame_count;
            present_pass(&pr, &loop);
            if (info.producer->frame_count == before) continue;
            // This thread is the only writer of the ring: the slot stays as
            // published until its next pass.
            const uint32_t* px =
                reinterpret_cast<const uint32_t*>(info.ring + ((uint64_t)info.producer->latest_slot << DESKRING_CONTRACT_SLOT_SHIFT));
            for (size_t i = 1; i < (size_t)W * H; i++) {
                if (px[i] != px[0]) {
                    torn++;
                    break;
                }
            }
            if (torn) break;
        }
        *published = info.producer->frame_count - first;
        stop = true;
        capture.join();
        return torn;
    }
};

TEST_F(TornTest, CaptureAndPresenterAtFullSpeedPublishNoTornFrame) {
    uint64_t published = 0;
    EXPECT_EQ(torn_frames(1.5, 100, &published), 0u);
    EXPECT_GE(published, 100u);
}

// The capture side's copy runs outside frame_lock: a fill that takes its
// time, with a pause half-way, while the presenter, at 500 fps, often finds a
// frame it has not taken yet when the next fill begins. Every publication is
// one whole frame, and frames still go out.
TEST_F(TornTest, SlowFillOutsideTheLockPublishesNoTornFrame) {
    control(DESKRING_SET_FPS, 1, 500);
    uint64_t published = 0;
    EXPECT_EQ(torn_frames(1.5, 50, &published, true), 0u);
    EXPECT_GE(published, 50u);
}

// The same run with the presenter taking the capture side's buffer outside
// frame_lock: the capture thread is still writing the frame it publishes.
TEST_F(TornTest, TakingTheCaptureBufferOutsideTheLockTearsFrames) {
    g_unlocked_thread = GetCurrentThreadId();
    present_os.enter_lock = lock_unless_presenter;
    present_os.leave_lock = unlock_unless_presenter;
    // Until the first tear (or the time bound): a tear needs the two
    // threads to overlap, which a busy machine makes rarer, not impossible.
    uint64_t published = 0;
    EXPECT_GT(torn_frames(60.0, UINT64_MAX, &published), 0u);
}

}  // namespace
