// The consumer library's C interface on a region in local memory, in a file
// and behind caller callbacks. Standard C++ only: built by the cross build
// (run under Wine) and by the native build (run directly). Edge states are set
// by writing the header fields directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
// Files in the temporary folder carry the pid: two runs of the suite on one
// machine must not share them.
#ifdef _WIN32
#include <process.h>
#define test_pid() _getpid()
#else
#include <unistd.h>
#define test_pid() getpid()
#endif

#include "deskring/deskring.h"
#include "consumer/deskring_consumer.h"
#include "consumer/deskring_os.h"
#include "tests/support/os_guard.h"

namespace {

// A region as region_create leaves it, and publications as the producer
// makes them (counter odd, descriptor and pixels, counter even, frame_count,
// latest_slot), written field by field.
struct test_region {
    std::vector<uint8_t> mem;
    deskring_producer_header* h() { return reinterpret_cast<deskring_producer_header*>(mem.data()); }
    deskring_control_block* c() { return reinterpret_cast<deskring_control_block*>(mem.data() + DESKRING_CONTRACT_CONTROL_OFFSET); }
    uint8_t* slot(uint32_t s) { return mem.data() + DESKRING_CONTRACT_RING_OFFSET + ((uint64_t)s << DESKRING_CONTRACT_SLOT_SHIFT); }
    explicit test_region(uint64_t bytes = DESKRING_CONTRACT_REGION_BYTES) : mem(bytes, 0) {
        h()->contract_version = DESKRING_CONTRACT_VERSION;
        h()->latest_slot = DESKRING_CONTRACT_NO_SLOT;
        h()->status = DESKRING_CONTRACT_STATUS_RUNNING;
        h()->backend_id = DESKRING_CONTRACT_BACKEND_GDI;
        if (bytes >= DESKRING_CONTRACT_CONTROL_OFFSET + sizeof(deskring_control_block)) {
            c()->command = DESKRING_CONTRACT_COMMAND_RUN;
            c()->cursor = 1;
        }
    }
    // Publishes width x height pixels, pixel i = base + i.
    void publish(uint32_t width, uint32_t height, uint32_t base_value, uint64_t t = 7) {
        uint32_t s = h()->latest_slot == DESKRING_CONTRACT_NO_SLOT ? 0 : (h()->latest_slot + 1) % 3;
        h()->slot_seq[s] += 1;
        deskring_slot_desc d = {width, height, width * 4, 0, h()->frame_count + 1, t};
        h()->slots[s] = d;
        uint32_t* px = reinterpret_cast<uint32_t*>(slot(s));
        for (uint64_t i = 0; i < (uint64_t)width * height; i++) px[i] = base_value + (uint32_t)i;
        h()->slot_seq[s] += 1;
        h()->frame_count += 1;
        h()->latest_slot = s;
    }
};

class DeskringC : public ::testing::Test {
protected:
    test_region r;
    deskring* d = nullptr;
    void SetUp() override { ASSERT_EQ(deskring_attach_memory(r.mem.data(), r.mem.size(), &d), DESKRING_OK); }
    void TearDown() override { deskring_detach(d); }
};

TEST_F(DeskringC, ReadsTheNewestFrame) {
    std::vector<uint32_t> out(64 * 32);
    deskring_frame_info fi;
    EXPECT_EQ(deskring_read_frame(d, out.data(), out.size() * 4, &fi), DESKRING_NO_FRAME);
    r.publish(64, 32, 100, 55);
    r.publish(64, 32, 200, 66);
    ASSERT_EQ(deskring_read_frame(d, out.data(), out.size() * 4, &fi), DESKRING_OK);
    EXPECT_EQ(fi.width, 64u);
    EXPECT_EQ(fi.height, 32u);
    EXPECT_EQ(fi.stride, 256u);
    EXPECT_EQ(fi.slot, 1u);
    EXPECT_EQ(fi.frame_number, 2u);
    EXPECT_EQ(fi.timestamp_ns, 66u);
    EXPECT_EQ(fi.seq, 2u);
    for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], 200u + i) << i;

    // Too small: nothing copied, the size is reported.
    std::vector<uint32_t> small(10, 0xEEEEEEEEu);
    deskring_frame_info si;
    EXPECT_EQ(deskring_read_frame(d, small.data(), small.size() * 4, &si), DESKRING_TOO_SMALL);
    EXPECT_EQ(si.width, 64u);
    EXPECT_EQ(si.height, 32u);
    EXPECT_EQ(si.frame_number, 2u);
    for (uint32_t v : small) EXPECT_EQ(v, 0xEEEEEEEEu);
}

// Descriptors that must be refused before anything is copied, and sizes that
// must be read: each put into a published slot directly.
TEST_F(DeskringC, DescriptorChecksIn64Bits) {
    struct {
        uint32_t width, height, stride;
        int result;
    } cases[] = {
        {0x40000000u, 1, 0, DESKRING_BAD_CONTRACT},  // width * 4 wraps to 0 in 32 bits
        {0x40000001u, 1, 4, DESKRING_BAD_CONTRACT},  // width * 4 wraps to 4
        {0x80000000u, 0, 0, DESKRING_BAD_CONTRACT},
        {0, 5, 0, DESKRING_BAD_CONTRACT},
        {5, 0, 20, DESKRING_BAD_CONTRACT},
        {16, 8, 60, DESKRING_BAD_CONTRACT},         // stride not width * 4
        {4096, 2049, 16384, DESKRING_BAD_CONTRACT}, // one row more than a slot
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFCu, DESKRING_BAD_CONTRACT},
        {1920, 1080, 7680, DESKRING_OK},
        {4096, 2048, 16384, DESKRING_OK},           // exactly one slot
    };
    // The caller's buffer is large enough for anything the library should
    // copy; a guard word behind it catches a copy past its end.
    std::vector<uint8_t> buf(DESKRING_CONTRACT_SLOT_BYTES + 4, 0);
    memset(buf.data() + DESKRING_CONTRACT_SLOT_BYTES, 0xA5, 4);
    r.publish(4, 4, 1);
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " stride " << c.stride);
        deskring_slot_desc saved = r.h()->slots[0];
        r.h()->slots[0].width = c.width;
        r.h()->slots[0].height = c.height;
        r.h()->slots[0].stride = c.stride;
        memset(buf.data(), 0x5A, 16);
        deskring_frame_info fi;
        memset(&fi, 0, sizeof fi);
        EXPECT_EQ(deskring_read_frame(d, buf.data(), DESKRING_CONTRACT_SLOT_BYTES, &fi), c.result);
        if (c.result == DESKRING_OK) {
            EXPECT_EQ(fi.width, c.width);
            EXPECT_EQ((uint64_t)fi.height * fi.stride, (uint64_t)c.height * c.stride);
            EXPECT_EQ(buf[0], 1u);  // the first pixel of the slot
        } else {
            EXPECT_EQ(buf[0], 0x5Au) << "copied from a refused descriptor";
        }
        EXPECT_EQ(buf[DESKRING_CONTRACT_SLOT_BYTES], 0xA5u);
        // The same descriptor makes the header fail the contract checks.
        deskring_producer_header h;
        EXPECT_EQ(deskring_read_header(d, &h), c.result == DESKRING_OK ? DESKRING_OK : DESKRING_BAD_CONTRACT);
        r.h()->slots[0] = saved;
    }
}

TEST_F(DeskringC, HeaderChecks) {
    r.publish(8, 8, 0);
    struct {
        const char* name;
        void (*damage)(deskring_producer_header*);
        int result;
    } cases[] = {
        {"as published", [](deskring_producer_header*) {}, DESKRING_OK},
        {"before the first frame", [](deskring_producer_header* h) { memset(h->slots, 0, sizeof h->slots); h->latest_slot = DESKRING_CONTRACT_NO_SLOT; }, DESKRING_OK},
        {"version 2", [](deskring_producer_header* h) { h->contract_version = 2; }, DESKRING_BAD_CONTRACT},
        {"latest_slot 3", [](deskring_producer_header* h) { h->latest_slot = 3; }, DESKRING_BAD_CONTRACT},
        {"status 5", [](deskring_producer_header* h) { h->status = 5; }, DESKRING_BAD_CONTRACT},
        {"backend 4", [](deskring_producer_header* h) { h->backend_id = 4; }, DESKRING_BAD_CONTRACT},
        {"reserved word set", [](deskring_producer_header* h) { h->reserved1 = 1; }, DESKRING_BAD_CONTRACT},
        {"torn descriptor in a slot being written", [](deskring_producer_header* h) { h->slot_seq[1] = 1; h->slots[1].width = 3; }, DESKRING_OK},
        {"bad descriptor in a complete slot", [](deskring_producer_header* h) { h->slots[2].width = 3; }, DESKRING_BAD_CONTRACT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        deskring_producer_header saved = *r.h();
        c.damage(r.h());
        deskring_producer_header h;
        EXPECT_EQ(deskring_read_header(d, &h), c.result);
        EXPECT_EQ(deskring_check_header(&h), c.result);
        EXPECT_EQ(h.contract_version, r.h()->contract_version);
        *r.h() = saved;
    }
}

TEST_F(DeskringC, NextFrameWaitsAndTimesOut) {
    std::vector<uint32_t> out(16 * 16);
    deskring_frame_info fi;
    EXPECT_EQ(deskring_read_next_frame(d, 0, 20, out.data(), out.size() * 4, &fi), DESKRING_TIMEOUT);
    r.publish(16, 16, 1);
    ASSERT_EQ(deskring_read_next_frame(d, 0, 20, out.data(), out.size() * 4, &fi), DESKRING_OK);
    EXPECT_EQ(fi.frame_number, 1u);
    EXPECT_EQ(deskring_read_next_frame(d, 1, 20, out.data(), out.size() * 4, &fi), DESKRING_TIMEOUT);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        r.publish(16, 16, 9);
    });
    int rc = deskring_read_next_frame(d, 1, 2000, out.data(), out.size() * 4, &fi);
    later.join();
    ASSERT_EQ(rc, DESKRING_OK);
    EXPECT_EQ(fi.frame_number, 2u);
    EXPECT_EQ(out[0], 9u);
}

// Nothing in time, told apart: BUSY when newer frames exist but every read
// met the slot being rewritten (its counter left odd, or the newest frame
// older than asked while a newer count is published), TIMEOUT when nothing
// newer than `after` exists.
TEST_F(DeskringC, NextFrameTellsALappedReaderFromNothingNewer) {
    std::vector<uint32_t> out(16 * 16);
    deskring_frame_info fi;
    r.publish(16, 16, 1);
    r.publish(16, 16, 2);
    struct {
        const char* what;
        uint64_t after;
        uint32_t timeout_ms;
        bool newest_odd;
        int expected;
    } cases[] = {
        {"newest slot odd, frames newer than 0", 0, 20, true, DESKRING_BUSY},
        {"newest slot odd, no wait", 1, 0, true, DESKRING_BUSY},
        {"newest slot odd, nothing newer than 2", 2, 20, true, DESKRING_TIMEOUT},
        {"nothing newer than 2", 2, 20, false, DESKRING_TIMEOUT},
        {"nothing newer than 5, no wait", 5, 0, false, DESKRING_TIMEOUT},
        {"newer frame readable", 1, 20, false, DESKRING_OK},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t s = r.h()->latest_slot;
        if (c.newest_odd) r.h()->slot_seq[s] += 1;
        EXPECT_EQ(deskring_read_next_frame(d, c.after, c.timeout_ms, out.data(), out.size() * 4, &fi), c.expected);
        if (c.expected == DESKRING_BUSY) {
            EXPECT_NE(strstr(deskring_last_message(), "rewritten"), nullptr);
        }
        if (c.newest_odd) r.h()->slot_seq[s] += 1;
    }
}

// Every wait of the library sleeps and reads the clock through deskring_os:
// on a clock that moves only when the library sleeps, each ends after
// exactly its time asleep, and on a clock that never moves it still ends.
uint64_t g_clock_ms;
uint64_t g_slept_ms;
bool g_clock_stuck;
uint64_t test_now_ms() { return g_clock_ms; }
void test_sleep_ms(uint32_t ms) {
    g_slept_ms += ms;
    if (!g_clock_stuck) g_clock_ms += ms;
}

TEST_F(DeskringC, EveryWaitSleepsThroughTheTable) {
    std::vector<uint32_t> out(16 * 16);
    r.publish(16, 16, 1);
    struct {
        const char* what;
        uint32_t wait_ms;
        int (*call)(deskring* d, uint32_t* px, uint32_t ms);
        int expected;
    } cases[] = {
        {"acknowledgement", 50, [](deskring* d, uint32_t*, uint32_t ms) { return deskring_wait_ack(d, 99, ms); },
         DESKRING_TIMEOUT},
        {"write control and wait", 40,
         [](deskring* d, uint32_t*, uint32_t ms) {
             deskring_control c = {DESKRING_SET_FPS, 0, 5, 0, 0};
             return deskring_write_control(d, &c, ms, nullptr);
         },
         DESKRING_TIMEOUT},
        {"next frame", 30,
         [](deskring* d, uint32_t* px, uint32_t ms) { return deskring_read_next_frame(d, 5, ms, px, 1024, nullptr); },
         DESKRING_TIMEOUT},
        {"request", 20,
         [](deskring* d, uint32_t* px, uint32_t ms) { return deskring_request_frame(d, ms, px, 1024, nullptr); },
         DESKRING_TIMEOUT},
        {"log", 100,
         [](deskring*, uint32_t*, uint32_t ms) {
             uint64_t base;
             return deskring_read_log("/nonexistent/deskring.log", ms, &base);
         },
         DESKRING_TIMEOUT},
    };
    os_guard<deskring_os_table> keep_os{deskring_os};
    deskring_os.now_ms = test_now_ms;
    deskring_os.sleep_ms = test_sleep_ms;
    for (bool stuck : {false, true}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (stuck ? ", clock stuck" : ""));
            g_clock_ms = 1000;
            g_slept_ms = 0;
            g_clock_stuck = stuck;
            EXPECT_EQ(c.call(d, out.data(), c.wait_ms), c.expected);
            EXPECT_EQ(g_slept_ms, (uint64_t)c.wait_ms);
        }
    }
}

// ---- frame numbers that went back ------------------------------------------------------

// A producer over the test region on the library's own clock: every sleep of
// the library moves the clock, and the producer beats every 250 ms (storing
// its own frame_count again before the heartbeat, as the real one does) and
// publishes every `every_ms` (0: never), numbering from its own count.
struct sim_producer {
    test_region* r;
    uint64_t own;           // the producer's own frame_count
    uint64_t now = 0;
    uint64_t next_beat = 250;
    uint64_t next_frame = 0;
    uint32_t every_ms = 0;
    void step(uint32_t ms) {
        now += ms;
        if (every_ms && now >= next_frame) {
            r->h()->frame_count = own;  // publication numbers from the producer's own count
            r->publish(16, 16, (uint32_t)own);
            own++;
            next_frame = now + every_ms;
        }
        if (now >= next_beat) {
            r->h()->frame_count = own;
            r->h()->heartbeat += 1;
            next_beat += 250;
        }
    }
};
sim_producer* g_sim;
uint64_t sim_now() { return g_sim->now; }
void sim_sleep(uint32_t ms) { g_sim->step(ms); }

class WentBack : public DeskringC {
protected:
    sim_producer sim{&r, 0};
    os_guard<deskring_os_table> keep_os{deskring_os};
    std::vector<uint32_t> out = std::vector<uint32_t>(16 * 16);
    deskring_frame_info fi;
    void SetUp() override {
        DeskringC::SetUp();
        g_sim = &sim;
        deskring_os.now_ms = sim_now;
        deskring_os.sleep_ms = sim_sleep;
    }
    // The producer's own frames 1..n, published.
    void published(uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            r.h()->frame_count = sim.own;
            r.publish(16, 16, (uint32_t)sim.own);
            sim.own++;
        }
    }
};

// A producer that restarted at the same place: numbering begins again at 1,
// and a reader waiting for a frame after the old run's last one is told so at
// its first look (with the new run's newest number) instead of waiting for
// ever; waiting for frames after newest - 1 then resumes with the newest
// frame, and the handle is told once.
TEST_F(WentBack, AProducerThatRestartedNumbersFromOne) {
    published(500);
    ASSERT_EQ(deskring_read_next_frame(d, 499, 0, out.data(), out.size() * 4, &fi), DESKRING_OK);
    ASSERT_EQ(fi.frame_number, 500u);
    // The restart: region_create's initial header, then frames from 1.
    test_region fresh(sizeof(deskring_producer_header));
    memcpy(r.mem.data(), fresh.mem.data(), sizeof(deskring_producer_header));
    sim.own = 0;
    published(2);
    sim.every_ms = 40;
    int rc = deskring_read_next_frame(d, 500, 5000, out.data(), out.size() * 4, &fi);
    ASSERT_EQ(rc, DESKRING_WENT_BACK) << deskring_last_message();
    EXPECT_EQ(sim.now, 0u) << "told at the first look";
    EXPECT_EQ(fi.frame_number, 2u) << "the producer's newest number";
    EXPECT_EQ(fi.width, 0u);
    EXPECT_NE(std::string(deskring_last_message()).find("below 500"), std::string::npos) << deskring_last_message();
    const uint64_t newest = fi.frame_number;
    ASSERT_EQ(deskring_read_next_frame(d, newest - 1, 1000, out.data(), out.size() * 4, &fi), DESKRING_OK);
    EXPECT_GE(fi.frame_number, newest);
    EXPECT_EQ(out[0], (uint32_t)(fi.frame_number - 1)) << "the new run's own pixels";
    ASSERT_EQ(deskring_read_next_frame(d, fi.frame_number, 1000, out.data(), out.size() * 4, &fi), DESKRING_OK)
        << "told once: the new run's numbers are the handle's now";
}

// A number the producer has not reached yet is only a frame to come: the
// wait takes it when it is published, or times out; it is never taken for
// numbers that went back (nothing this handle read was above the count).
TEST_F(WentBack, AFutureNumberIsWaitedFor) {
    published(5);
    ASSERT_EQ(deskring_read_frame(d, out.data(), out.size() * 4, &fi), DESKRING_OK);
    sim.every_ms = 40;
    ASSERT_EQ(deskring_read_next_frame(d, 29, 5000, out.data(), out.size() * 4, &fi), DESKRING_OK)
        << deskring_last_message();
    EXPECT_EQ(fi.frame_number, 30u);
    EXPECT_GE(sim.now, 24u * 40);

    // Far ahead, beating but publishing slowly: a time-out, in one call or in
    // many short ones.
    sim.every_ms = 300;
    EXPECT_EQ(deskring_read_next_frame(d, 1ull << 40, 2000, out.data(), out.size() * 4, &fi), DESKRING_TIMEOUT)
        << deskring_last_message();
    for (int call = 0; call < 50; call++)
        ASSERT_EQ(deskring_read_next_frame(d, 1000, 20, out.data(), out.size() * 4, &fi), DESKRING_TIMEOUT)
            << "call " << call << ": " << deskring_last_message();
}

// A frame number another consumer wrote under an even counter is taken (no
// reader can tell); once the producer has stored its own count again, a wait
// on that handle is told WENT_BACK and resumes with the producer's own
// frames. The same for a scribbled frame_count alone, read while waiting and
// replaced before the next look. Another handle, which never read the
// scribbled number, just waits.
TEST_F(WentBack, AScribbledNumberReadThenReplaced) {
    struct scribble_case {
        const char* what;
        bool descriptor;  // also the newest slot's frame_number
    } cases[] = {{"descriptor and frame_count", true}, {"frame_count alone", false}};
    for (const scribble_case& c : cases) {
        SCOPED_TRACE(c.what);
        published(10);
        const uint64_t own = sim.own;
        const uint32_t s = r.h()->latest_slot;
        if (c.descriptor) r.h()->slots[s].frame_number = 1ull << 40;
        r.h()->frame_count = 1ull << 40;
        ASSERT_EQ(deskring_read_next_frame(d, own - 1, 0, out.data(), out.size() * 4, &fi), DESKRING_OK);
        ASSERT_EQ(fi.frame_number, c.descriptor ? 1ull << 40 : own) << "read as it stands";
        sim.every_ms = 40;
        sim.next_frame = sim.now + 40;
        const uint64_t wait_after = fi.frame_number;
        ASSERT_EQ(deskring_read_next_frame(d, wait_after, 5000, out.data(), out.size() * 4, &fi), DESKRING_WENT_BACK);
        EXPECT_GE(fi.frame_number, own);
        EXPECT_LT(fi.frame_number, own + 5);
        const uint64_t newest = fi.frame_number;
        ASSERT_EQ(deskring_read_next_frame(d, newest - 1, 1000, out.data(), out.size() * 4, &fi), DESKRING_OK);
        EXPECT_GE(fi.frame_number, newest);
        ASSERT_EQ(deskring_read_next_frame(d, fi.frame_number, 1000, out.data(), out.size() * 4, &fi), DESKRING_OK);

        deskring* other = nullptr;
        ASSERT_EQ(deskring_attach_memory(r.mem.data(), r.mem.size(), &other), DESKRING_OK);
        sim.every_ms = 0;
        EXPECT_EQ(deskring_read_next_frame(other, 1ull << 40, 500, out.data(), out.size() * 4, &fi), DESKRING_TIMEOUT)
            << "this handle never read the scribbled number";
        deskring_detach(other);
    }
}

TEST_F(DeskringC, ControlWritesAndAcknowledgement) {
    deskring_control c;
    memset(&c, 0, sizeof c);
    c.set = DESKRING_SET_FPS | DESKRING_SET_COMMAND;
    c.fps = 12;
    c.command = DESKRING_CONTRACT_COMMAND_PAUSE;
    uint32_t seq = 0;
    EXPECT_EQ(deskring_write_control(d, &c, 0, &seq), DESKRING_OK);
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(r.c()->seq, 2u);
    EXPECT_EQ(r.c()->fps, 12u);
    EXPECT_EQ(r.c()->command, (uint32_t)DESKRING_CONTRACT_COMMAND_PAUSE);
    EXPECT_EQ(r.c()->cursor, 1u);  // not in the set: unchanged
    // Not acknowledged: TIMEOUT, but written.
    EXPECT_EQ(deskring_write_control(d, &c, 20, &seq), DESKRING_TIMEOUT);
    EXPECT_EQ(seq, 4u);
    EXPECT_EQ(deskring_wait_ack(d, seq, 10), DESKRING_TIMEOUT);
    r.h()->control_ack = 4;
    EXPECT_EQ(deskring_wait_ack(d, seq, 10), DESKRING_OK);
    c.set = 16;
    EXPECT_EQ(deskring_write_control(d, &c, 0, &seq), DESKRING_INVALID_ARGUMENT);
    EXPECT_EQ(r.c()->seq, 4u);

    // A fresh request token differs from both the request and its ack.
    r.c()->request = 7;
    r.h()->request_ack = 9;
    uint32_t token = 0;
    ASSERT_EQ(deskring_new_request(d, &token), DESKRING_OK);
    EXPECT_EQ(token, 10u);
    r.c()->request = 0xFFFFFFFFu;
    r.h()->request_ack = 0xFFFFFFFFu;
    ASSERT_EQ(deskring_new_request(d, &token), DESKRING_OK);
    EXPECT_EQ(token, 1u);  // wraps past 0
}

TEST_F(DeskringC, RequestFrameWaitsForItsAcknowledgement) {
    r.publish(8, 8, 3);
    std::vector<uint32_t> out(64);
    deskring_frame_info fi;
    EXPECT_EQ(deskring_request_frame(d, 20, out.data(), out.size() * 4, &fi), DESKRING_TIMEOUT);
    // A producer stand-in: serves the next request it sees with a frame (not
    // the one left unserved above, which it could otherwise take before the
    // new one is written).
    const uint32_t unserved = r.c()->request;
    std::thread producer([&] {
        for (int i = 0; i < 2000; i++) {
            volatile uint32_t* req = &r.c()->request;
            if (*req != r.h()->request_ack && *req != unserved && (r.c()->seq & 1u) == 0) {
                r.publish(8, 8, 50);
                r.h()->request_ack = *req;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int rc = deskring_request_frame(d, 3000, out.data(), out.size() * 4, &fi);
    producer.join();
    ASSERT_EQ(rc, DESKRING_OK);
    EXPECT_EQ(out[0], 50u);
    EXPECT_EQ(fi.frame_number, r.h()->frame_count);
}

int read_fails(void*, uint64_t, void*, size_t) { return 1; }
int dead(void*) { return 0; }
int is_alive(void*) { return 1; }

TEST(DeskringCAccessor, FailuresAndArguments) {
    deskring* d = nullptr;
    deskring_accessor none = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(deskring_attach_accessor(&none, &d), DESKRING_INVALID_ARGUMENT);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(deskring_attach_memory(nullptr, 100, &d), DESKRING_INVALID_ARGUMENT);

    struct {
        const char* name;
        int (*alive)(void*);
        int result;
    } cases[] = {
        {"no alive callback", nullptr, DESKRING_IO},
        {"still alive", is_alive, DESKRING_IO},
        {"ended", dead, DESKRING_GONE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        deskring_accessor acc = {nullptr, read_fails, nullptr, c.alive};
        ASSERT_EQ(deskring_attach_accessor(&acc, &d), DESKRING_OK);
        deskring_producer_header h;
        uint8_t px[16];
        EXPECT_EQ(deskring_read_header(d, &h), c.result);
        EXPECT_EQ(deskring_read_frame(d, px, sizeof px, nullptr), c.result);
        deskring_control ctl = {DESKRING_SET_FPS, 0, 5, 0, 0};
        // No write callback: a read-only handle.
        EXPECT_EQ(deskring_write_control(d, &ctl, 0, nullptr), DESKRING_INVALID_ARGUMENT);
        EXPECT_EQ(deskring_alive(d), c.alive ? c.alive(nullptr) : 1);
        deskring_detach(d);
    }
    EXPECT_STRNE(deskring_strerror(DESKRING_GONE), deskring_strerror(DESKRING_IO));
    EXPECT_STREQ(deskring_strerror(12345), "unknown result code");
}

// Names that tools and scripts print for the producer header's backend_id:
// the names EYES accepts, and words for an id no backend has.
TEST(DeskringCNames, BackendIdsByName) {
    struct { uint32_t id; const char* name; } cases[] = {
        {DESKRING_CONTRACT_BACKEND_NONE, "none"}, {DESKRING_CONTRACT_BACKEND_NVFBC, "nvfbc"}, {DESKRING_CONTRACT_BACKEND_DDA, "dda"},
        {DESKRING_CONTRACT_BACKEND_GDI, "gdi"},   {4, "unknown"},           {0xFFFFFFFFu, "unknown"},
    };
    for (auto& c : cases) EXPECT_STREQ(deskring_backend_name(c.id), c.name) << c.id;
}

// Every value of each contract list by its name, and "unknown" past them.
TEST(DeskringCNames, EveryListValueByName) {
    struct { const char* (*fn)(uint32_t); uint32_t value; const char* name; } cases[] = {
        {deskring_status_name, DESKRING_CONTRACT_STATUS_NONE, "none"},
        {deskring_status_name, DESKRING_CONTRACT_STATUS_RUNNING, "running"},
        {deskring_status_name, DESKRING_CONTRACT_STATUS_PAUSED, "paused"},
        {deskring_status_name, DESKRING_CONTRACT_STATUS_STOPPED, "stopped"},
        {deskring_status_name, DESKRING_CONTRACT_STATUS_NO_BACKEND, "no_backend"},
        {deskring_status_name, DESKRING_CONTRACT_STATUS_COUNT, "unknown"},
        {deskring_status_name, 0xFFFFFFFFu, "unknown"},
        {deskring_error_name, DESKRING_CONTRACT_ERROR_NONE, "none"},
        {deskring_error_name, DESKRING_CONTRACT_ERROR_FRAME_TOO_LARGE, "frame_too_large"},
        {deskring_error_name, DESKRING_CONTRACT_ERROR_NO_BACKEND, "no_backend"},
        {deskring_error_name, DESKRING_CONTRACT_ERROR_COUNT, "unknown"},
        {deskring_command_name, DESKRING_CONTRACT_COMMAND_STOP, "stop"},
        {deskring_command_name, DESKRING_CONTRACT_COMMAND_RUN, "run"},
        {deskring_command_name, DESKRING_CONTRACT_COMMAND_PAUSE, "pause"},
        {deskring_command_name, DESKRING_CONTRACT_COMMAND_COUNT, "unknown"},
        {deskring_command_name, 7, "unknown"},
        {deskring_backend_name, DESKRING_CONTRACT_BACKEND_COUNT, "unknown"},
    };
    for (auto& c : cases) EXPECT_STREQ(c.fn(c.value), c.name) << c.value;
}

TEST(DeskringCFile, ReadsAnImageAtAnOffset) {
    test_region r;
    r.publish(32, 4, 1000);
    std::string path = testing::TempDir() + "deskring_image_" + std::to_string(test_pid()) + ".bin";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint64_t offset = 12288;  // the region behind three pages of something else
    std::vector<uint8_t> pad(offset, 0x77);
    fwrite(pad.data(), 1, pad.size(), f);
    // Only as much of the ring as the frame needs.
    fwrite(r.mem.data(), 1, DESKRING_CONTRACT_RING_OFFSET + 32 * 4 * 4, f);
    fclose(f);

    deskring* d = nullptr;
    ASSERT_EQ(deskring_attach_file(path.c_str(), offset, 0, &d), DESKRING_OK);
    EXPECT_EQ(deskring_base(d), offset);
    std::vector<uint32_t> out(32 * 4);
    deskring_frame_info fi;
    ASSERT_EQ(deskring_read_frame(d, out.data(), out.size() * 4, &fi), DESKRING_OK);
    EXPECT_EQ(out[0], 1000u);
    EXPECT_EQ(out[127], 1127u);
    deskring_control c = {DESKRING_SET_FPS, 0, 5, 0, 0};
    EXPECT_EQ(deskring_write_control(d, &c, 0, nullptr), DESKRING_INVALID_ARGUMENT);  // read-only
    deskring_detach(d);

    ASSERT_EQ(deskring_attach_file(path.c_str(), offset, 1, &d), DESKRING_OK);
    uint32_t seq = 0;
    EXPECT_EQ(deskring_write_control(d, &c, 0, &seq), DESKRING_OK);
    deskring_control_block cb;
    ASSERT_EQ(deskring_read_control(d, &cb), DESKRING_OK);
    EXPECT_EQ(cb.fps, 5u);
    EXPECT_EQ(cb.seq, seq);
    deskring_detach(d);

    EXPECT_EQ(deskring_attach_file((path + ".missing").c_str(), 0, 0, &d), DESKRING_NOT_FOUND);
    EXPECT_EQ(deskring_attach_file(path.c_str(), offset + DESKRING_CONTRACT_RING_OFFSET + 400, 0, &d), DESKRING_IO);
    // An offset no file can reach: refused, with why.
    EXPECT_EQ(deskring_attach_file(path.c_str(), (uint64_t)INT64_MAX + 1, 0, &d), DESKRING_INVALID_ARGUMENT);
    EXPECT_NE(std::string(deskring_last_message()).find("beyond the largest"), std::string::npos)
        << deskring_last_message();
    remove(path.c_str());
}

TEST(DeskringCLog, TakesTheLastRun) {
    const char* two_runs =
        "region: fallback VirtualAlloc+VirtualLock 98 MiB, aligned at 0000000000A00000\n"
        "region: contract ready (producer=0000000000A00000 control=0000000000A01000 ring=0000000000C00000)\n"
        "present: stopped\n"
        "region: contract ready (producer=0x7f0000200000 control=0x7f0000201000 ring=0x7f0000400000)\n"
        "present: running\n";
    uint64_t base = 0;
    ASSERT_EQ(deskring_parse_log(two_runs, &base), DESKRING_OK);
    EXPECT_EQ(base, 0x7f0000200000ull);
    EXPECT_EQ(deskring_parse_log("present: running\n", &base), DESKRING_NOT_FOUND);
    // A malformed last line does not hide the run before it.
    ASSERT_EQ(deskring_parse_log("region: contract ready (producer=A00000 control=A01000 ring=C00000)\n"
                                 "region: contract ready (producer=zz control=1 ring=2)\n",
                                 &base),
              DESKRING_OK);
    EXPECT_EQ(base, 0xA00000ull);
    // A megabyte of line starts with no newline, then one whole line: each
    // start is looked at once.
    std::string run_on;
    while (run_on.size() < (1u << 20)) run_on += "region: contract ready (";
    run_on += "\nregion: contract ready (producer=0x3000000 control=0x3001000 ring=0x3200000)\n";
    ASSERT_EQ(deskring_parse_log(run_on.c_str(), &base), DESKRING_OK);
    EXPECT_EQ(base, 0x3000000ull);

    // The same through the file reader, with the second run far past the
    // first block the reader takes in.
    std::string path = testing::TempDir() + "deskring_two_runs_" + std::to_string(test_pid()) + ".log";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("region: contract ready (producer=0000000000A00000 control=0000000000A01000 ring=0000000000C00000)\n", f);
    for (int i = 0; i < 5000; i++) fputs("eyes(gdi): BitBlt failed, retrying at the next frame\n", f);
    fputs("region: contract ready (producer=0000000002000000 control=0000000002001000 ring=0000000002200000)\n", f);
    fclose(f);
    ASSERT_EQ(deskring_read_log(path.c_str(), 0, &base), DESKRING_OK);
    EXPECT_EQ(base, 0x2000000ull);
    uint64_t b2 = 0;
    ASSERT_EQ(consumer_read_ready_file(path.c_str(), 0, &b2), 0);
    EXPECT_EQ(b2, 0x2000000ull);
    EXPECT_EQ(deskring_read_log((path + ".missing").c_str(), 0, &base), DESKRING_TIMEOUT);
    remove(path.c_str());
}

// ---- update reads ------------------------------------------------------------------

// A producer's publications with damage records: each frame is the one before
// with some rectangles changed, and its slot's record names them (written,
// like the descriptor, while the counter is odd).
struct damage_region : test_region {
    uint32_t w = 96, h_ = 64;
    std::vector<uint32_t> frame = std::vector<uint32_t>((size_t)96 * 64, 0);
    uint32_t generation = 1;
    uint64_t run = 0;  // a restarted producer numbers its frames anew, at later times
    deskring_damage_record* record(uint32_t s) {
        return reinterpret_cast<deskring_damage_record*>(mem.data() + DESKRING_CONTRACT_DAMAGE_OFFSET +
                                                         s * sizeof(deskring_damage_record));
    }
    uint32_t next_slot() { return h()->latest_slot == DESKRING_CONTRACT_NO_SLOT ? 0 : (h()->latest_slot + 1) % 3; }
    // rects empty and whole: the first frame (every pixel new).
    void publish(const std::vector<deskring_damage_rect>& rects, bool whole = false) {
        generation++;
        for (const deskring_damage_rect& r : rects)
            for (uint32_t y = r.y; y < r.y + r.height; y++)
                for (uint32_t x = r.x; x < r.x + r.width; x++) frame[(size_t)y * w + x] = generation * 1000003u + y * w + x;
        if (whole)
            for (size_t i = 0; i < frame.size(); i++) frame[i] = generation * 7919u + (uint32_t)i;
        uint32_t s = next_slot();
        h()->slot_seq[s] += 1;
        const uint64_t t = run * 1000000 + (h()->frame_count + 1) * 1000;
        h()->slots[s] = deskring_slot_desc{w, h_, w * 4, 0, h()->frame_count + 1, t};
        memcpy(slot(s), frame.data(), frame.size() * 4);
        deskring_damage_record* rec = record(s);
        rec->frame_number = h()->frame_count + 1;
        rec->since_timestamp_ns = h()->frame_count ? t - 1000 : 0;
        rec->rect_count = whole ? DESKRING_CONTRACT_DAMAGE_WHOLE : (uint32_t)rects.size();
        for (size_t i = 0; i < rects.size() && !whole; i++) rec->rects[i] = rects[i];
        h()->slot_seq[s] += 1;
        h()->frame_count += 1;
        h()->latest_slot = s;
    }
    // A few rectangles of the frame, from `seed`, overlapping now and then.
    std::vector<deskring_damage_rect> some_rects(uint32_t seed) {
        std::vector<deskring_damage_rect> out;
        for (uint32_t i = 0; i < 1 + seed % 3; i++) {
            uint32_t x = (seed * 37 + i * 53) % (w - 8), y = (seed * 11 + i * 29) % (h_ - 8);
            out.push_back({x, y, 1 + (seed + i) % 8, 1 + (seed * 3 + i) % 8});
        }
        return out;
    }
};

class UpdateRead : public ::testing::Test {
protected:
    damage_region r;
    deskring* d = nullptr;
    std::vector<uint32_t> kept = std::vector<uint32_t>((size_t)96 * 64, 0);
    deskring_frame_info have;
    deskring_update up;
    void SetUp() override {
        ASSERT_EQ(deskring_attach_memory(r.mem.data(), r.mem.size(), &d), DESKRING_OK);
        memset(&have, 0, sizeof have);
    }
    void TearDown() override { deskring_detach(d); }
    int update() {
        deskring_frame_info info;
        int rc = deskring_read_update(d, &have, kept.data(), kept.size() * 4, &info, &up);
        if (rc == DESKRING_OK) have = info;
        return rc;
    }
    // Pixels of the kept frame that are not the newest frame's.
    size_t wrong() {
        size_t n = 0;
        for (size_t i = 0; i < kept.size(); i++) n += kept[i] != r.frame[i];
        return n;
    }
};

// A reader behind by 0 to 3 frames copies the rects of the frames in
// between; 5 behind, the records of the frames it missed are gone: whole.
TEST_F(UpdateRead, ReadersBehindByZeroToFiveFrames) {
    const struct {
        uint32_t behind;
        uint32_t whole;
    } rows[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 1}, {4, 1}};
    r.publish({}, true);
    ASSERT_EQ(update(), DESKRING_OK);
    EXPECT_EQ(up.whole, 1u);  // nothing held yet
    uint32_t seed = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behind);
        uint32_t rects = 0;
        for (uint32_t k = 0; k < row.behind; k++) {
            std::vector<deskring_damage_rect> rs = r.some_rects(seed++);
            rects += (uint32_t)rs.size();
            r.publish(rs);
        }
        ASSERT_EQ(update(), DESKRING_OK);
        EXPECT_EQ(have.frame_number, r.h()->frame_count);
        EXPECT_EQ(up.whole, row.whole);
        if (!row.whole) {
            EXPECT_EQ(up.rect_count, rects);
        }
        EXPECT_EQ(wrong(), 0u);
    }
    // A whole record gives a whole copy.
    r.publish({}, true);
    ASSERT_EQ(update(), DESKRING_OK);
    EXPECT_EQ(up.whole, 1u);
    EXPECT_EQ(wrong(), 0u);
}

// A producer restarted at the same place numbers its frames from 1 again:
// a reader holding frame 2 of the earlier run is not brought to frame 3 of
// the new one by its rects (they are taken against the new run's frame 2).
TEST_F(UpdateRead, AProducerRestartedAtTheSamePlaceGivesAWholeFrame) {
    r.publish({}, true);
    r.publish(r.some_rects(1));
    ASSERT_EQ(update(), DESKRING_OK);
    ASSERT_EQ(have.frame_number, 2u);
    r.run = 1;
    r.h()->frame_count = 0;
    r.h()->latest_slot = DESKRING_CONTRACT_NO_SLOT;
    r.publish({}, true);
    r.publish(r.some_rects(2));
    r.publish(r.some_rects(3));
    ASSERT_EQ(update(), DESKRING_OK);
    EXPECT_EQ(have.frame_number, 3u);
    EXPECT_EQ(up.whole, 1u);
    EXPECT_EQ(wrong(), 0u);
}

// A producer that writes no records (zeros there): every update is whole.
TEST_F(UpdateRead, RegionWithoutRecordsGivesWholeFrames) {
    r.test_region::publish(96, 64, 100);
    ASSERT_EQ(update(), DESKRING_OK);
    r.test_region::publish(96, 64, 200);
    ASSERT_EQ(update(), DESKRING_OK);
    EXPECT_EQ(up.whole, 1u);
    for (size_t i = 0; i < kept.size(); i++) ASSERT_EQ(kept[i], 200u + i);
}

// Reads of the region through callbacks, every one checked against the
// slot's frame and the region's places; `hook` runs after each read.
struct checked_memory {
    damage_region* r;
    std::function<void(uint64_t, size_t)> hook;
    size_t out_of_frame = 0;
    static int read(void* ctx, uint64_t off, void* dst, size_t n) {
        checked_memory* m = static_cast<checked_memory*>(ctx);
        if (off >= DESKRING_CONTRACT_RING_OFFSET) {
            uint64_t s = (off - DESKRING_CONTRACT_RING_OFFSET) >> DESKRING_CONTRACT_SLOT_SHIFT;
            uint64_t start = DESKRING_CONTRACT_RING_OFFSET + (s << DESKRING_CONTRACT_SLOT_SHIFT);
            if (s >= 3 || off + n > start + (uint64_t)m->r->h()->slots[s].height * m->r->h()->slots[s].stride)
                m->out_of_frame++;
        }
        if (off > m->r->mem.size() || n > m->r->mem.size() - off) return 1;
        memcpy(dst, m->r->mem.data() + off, n);
        if (m->hook) m->hook(off, n);
        return 0;
    }
};

// Records a reader cannot take are whole; none makes it read outside the
// frame. Overlapping rects are taken as they are.
TEST_F(UpdateRead, HostileRecordsAreWholeAndNeverReadOutOfBounds) {
    checked_memory m{&r, nullptr, 0};
    deskring_accessor acc = {&m, checked_memory::read, nullptr, nullptr};
    deskring* cd = nullptr;
    ASSERT_EQ(deskring_attach_accessor(&acc, &cd), DESKRING_OK);
    std::swap(d, cd);
    const struct {
        const char* what;
        uint32_t count;
        deskring_damage_rect rect;
        int64_t number_off;  // added to the record's frame_number
        uint32_t whole;
    } rows[] = {
        {"a count past the limit", 65, {0, 0, 1, 1}, 0, 1},
        {"a count far past it", 0xFFFFFFFEu, {0, 0, 1, 1}, 0, 1},
        {"a rect past the right edge", 1, {90, 0, 7, 1}, 0, 1},
        {"a rect whose bottom wraps in 32 bits", 1, {0, 0xFFFFFFF0u, 1, 0x20}, 0, 1},
        {"an empty rect", 1, {5, 5, 0, 3}, 0, 1},
        {"another frame's record", 1, {5, 5, 2, 2}, 1, 1},
        {"overlapping rects", 2, {10, 10, 8, 8}, 0, 0},
    };
    r.publish({}, true);
    ASSERT_EQ(update(), DESKRING_OK);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        r.publish({{10, 10, 8, 8}, {12, 12, 8, 8}});
        deskring_damage_record* rec = r.record(r.h()->latest_slot);
        if (row.whole) {
            // The record lies: its rects name less than what changed.
            rec->rect_count = row.count;
            rec->rects[0] = row.rect;
            rec->frame_number += (uint64_t)row.number_off;
        }
        m.out_of_frame = 0;
        ASSERT_EQ(update(), DESKRING_OK);
        EXPECT_EQ(up.whole, row.whole);
        EXPECT_EQ(wrong(), 0u);
        EXPECT_EQ(m.out_of_frame, 0u);
    }
    std::swap(d, cd);
    deskring_detach(cd);
}

// A record caught while its slot is rewritten (the counter odd, the rects
// half new) is not taken: the read is tried again, and the kept frame ends
// as the newest.
TEST_F(UpdateRead, TornRecordIsReadAgain) {
    checked_memory m{&r, nullptr, 0};
    deskring_accessor acc = {&m, checked_memory::read, nullptr, nullptr};
    deskring* cd = nullptr;
    ASSERT_EQ(deskring_attach_accessor(&acc, &cd), DESKRING_OK);
    std::swap(d, cd);
    r.publish({}, true);
    ASSERT_EQ(update(), DESKRING_OK);
    r.publish(r.some_rects(1));
    r.publish(r.some_rects(2));
    r.publish(r.some_rects(3));
    const std::vector<uint32_t> newest = r.frame;
    // The oldest of the three (the next to be written) is caught mid-write
    // as its record is read: counter odd, rects not yet what they will be.
    // At the next read of latest_slot the writer is done with it (the
    // reader is then 4 behind and copies the newest frame whole).
    const uint32_t oldest = r.next_slot();
    const uint64_t rec_off = DESKRING_CONTRACT_DAMAGE_OFFSET + oldest * sizeof(deskring_damage_record);
    int caught = 0, finished = 0;
    m.hook = [&](uint64_t off, size_t) {
        if (!caught && off == rec_off) {
            caught = 1;
            r.h()->slot_seq[oldest] += 1;
            r.record(oldest)->rects[0] = deskring_damage_rect{0, 0, 1, 1};
        } else if (caught && !finished && off == offsetof(deskring_producer_header, latest_slot)) {
            finished = 1;
            r.h()->slot_seq[oldest] -= 1;
            r.publish(r.some_rects(4));
        }
    };
    ASSERT_EQ(update(), DESKRING_OK);
    EXPECT_EQ(caught, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(have.frame_number, 4u);
    EXPECT_EQ(up.whole, 1u);
    EXPECT_EQ(kept, newest);
    // And from there on by rects again.
    ASSERT_EQ(update(), DESKRING_OK);
    EXPECT_EQ(up.whole, 0u);
    EXPECT_EQ(wrong(), 0u);
    std::swap(d, cd);
    deskring_detach(cd);
}

}  // namespace
