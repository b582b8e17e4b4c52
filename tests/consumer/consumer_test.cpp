// The consumer library on a local region: result codes, control writes, the
// contract line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "consumer/deskring_consumer.h"
#include "shared_region/region.h"
#include "shared_region/ring.h"
#include "support/log.h"

namespace {

// Swallows log lines. SetUp installs it only around region_create and then puts the previous sink
// back, so later messages still reach it.
void quiet(const char*) {}

// Gives each test a fresh region and both ends of it: `p` is the producer's view and `a` the
// consumer's, over the same memory. A test can therefore publish or acknowledge through one and
// check the result through the other.
class ConsumerTest : public ::testing::Test {
protected:
    region_info info;
    contract_ptrs p;
    consumer_local local;
    consumer_access a;
    void SetUp() override {
        log_sink_fn old = log_set_sink(quiet);
        ASSERT_EQ(region_create(&info), 0);
        log_set_sink(old);
        p = {info.producer, info.control, info.ring, {}, {}};
        // consumer_local_access is given the address of `local`, so `local` is a member and lives
        // as long as `a`. The size set here is the bound that reads through `a` are checked
        // against.
        local = {(uint8_t*)info.base, DESKRING_CONTRACT_REGION_BYTES};
        a = consumer_local_access(&local);
    }
    void TearDown() override { region_destroy(&info); }
};

// Nonzero is an accessor's failure result; the library has to turn it into DESKRING_IO.
int failing_read(void*, uint64_t, void*, size_t) { return 1; }

TEST_F(ConsumerTest, FrameReadResults) {
    std::vector<uint32_t> px(16 * 8, 0xABCDEF01u), out(16 * 8);
    consumer_frame f;
    deskring_update up;
    EXPECT_EQ(consumer_read_frame(&a, &f, out.data(), out.size() * 4, 3), DESKRING_NO_FRAME);
    // A header caught while the producer makes it: the version set, latest_slot
    // still the 0 of the zeroed header, slot 0 never written. No frame yet;
    // a slot named with counter 0 and anything in its descriptor is not that.
    info.producer->latest_slot = 0;
    EXPECT_EQ(consumer_read_frame(&a, &f, out.data(), out.size() * 4, 3), DESKRING_NO_FRAME);
    EXPECT_EQ(consumer_read_update(&a, nullptr, &f, out.data(), out.size() * 4, 3, &up), DESKRING_NO_FRAME);
    info.producer->slots[0].timestamp_ns = 5;
    EXPECT_EQ(consumer_read_frame(&a, &f, out.data(), out.size() * 4, 3), DESKRING_BAD_CONTRACT);
    EXPECT_EQ(consumer_read_update(&a, nullptr, &f, out.data(), out.size() * 4, 3, &up), DESKRING_BAD_CONTRACT);
    info.producer->slots[0].timestamp_ns = 0;
    // Back to the state before the first frame, so the publication below goes to slot 0 as frame
    // 1.
    info.producer->latest_slot = DESKRING_CONTRACT_NO_SLOT;
    ASSERT_EQ(ring_publish(&p, px.data(), 16, 8, 99), 0);
    // The frame takes 16 * 8 * 4 = 512 bytes; a buffer of 511 must be refused.
    EXPECT_EQ(consumer_read_frame(&a, &f, out.data(), out.size() * 4 - 1, 3), DESKRING_TOO_SMALL);
    ASSERT_EQ(consumer_read_frame(&a, &f, out.data(), out.size() * 4, 3), DESKRING_OK);
    EXPECT_EQ(f.slot, 0u);
    // One publication moves the slot's counter from 0 to 1 while writing and to 2 when done; even
    // means complete.
    EXPECT_EQ(f.seq, 2u);
    EXPECT_EQ(f.desc.frame_number, 1u);
    EXPECT_EQ(f.desc.timestamp_ns, 99u);
    EXPECT_EQ(out, px);

    // Each case breaks one field of a header that was just read successfully. The published stride
    // is 16 * 4 = 64, so 60 is wrong, and 2^30 rows of 64 bytes are 2^36 bytes, far more than a
    // slot. An odd counter is the only damage reported as BUSY, since a writer may still finish.
    struct { const char* name; void (*damage)(volatile producer_header*); int result; } cases[] = {
        {"slot being written", [](volatile producer_header* h) { h->slot_seq[0] = 3; }, DESKRING_BUSY},
        {"slot index out of range", [](volatile producer_header* h) { h->latest_slot = 5; }, DESKRING_BAD_CONTRACT},
        {"wrong version", [](volatile producer_header* h) { h->contract_version = 2; }, DESKRING_BAD_CONTRACT},
        {"stride not width * 4", [](volatile producer_header* h) { h->slots[0].stride = 60; }, DESKRING_BAD_CONTRACT},
        {"frame larger than a slot", [](volatile producer_header* h) { h->slots[0].height = 1u << 30; },
         DESKRING_BAD_CONTRACT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only these first 192 bytes are put back after a case. Damage to a field beyond them
        // would leak into the cases that follow.
        uint8_t saved[192];
        memcpy(saved, info.producer, 192);
        c.damage(info.producer);
        EXPECT_EQ(consumer_read_frame(&a, &f, out.data(), out.size() * 4, 3), c.result);
        memcpy(info.producer, saved, 192);
    }
    consumer_access broken = {nullptr, failing_read, nullptr};
    EXPECT_EQ(consumer_read_frame(&broken, &f, out.data(), out.size() * 4, 3), DESKRING_IO);
    producer_header h;
    EXPECT_EQ(consumer_read_header(&broken, &h), DESKRING_IO);
    // Reads past the region's end fail rather than touch other memory.
    char byte;
    EXPECT_EQ(a.read(a.ctx, DESKRING_CONTRACT_REGION_BYTES, &byte, 1), 1);
    // The offset is 2^64 - 3, so offset + 8 wraps to 5 in 64 bits. A bounds check that simply
    // added the two would let this read through.
    EXPECT_EQ(a.read(a.ctx, ~0ull - 2, &byte, 8), 1);
}

TEST_F(ConsumerTest, ControlWritesUnderTheCounter) {
    volatile control_block* cb = info.control;
    // Command and cursor are passed as 0 but not named in the set. The region starts with both at
    // 1, so a write that ignored the set would show below.
    deskring_control c = {DESKRING_SET_FPS | DESKRING_SET_REQUEST, 0, 60, 0, 7};
    uint32_t seq = 0;
    ASSERT_EQ(consumer_write_control(&a, &c, &seq), DESKRING_OK);
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(cb->seq, 2u);
    EXPECT_EQ(cb->fps, 60u);
    EXPECT_EQ(cb->request, 7u);
    EXPECT_EQ(cb->command, 1u);  // not chosen: untouched
    EXPECT_EQ(cb->cursor, 1u);
    // The producer takes it.
    control_values v;
    ASSERT_EQ(control_snapshot(&p, &v), 1);
    EXPECT_EQ(v.seq, 2u);
    // A writer that died halfway left seq odd: the next write completes it.
    cb->seq = 5;
    c = {DESKRING_SET_COMMAND, 2, 0, 0, 0};
    ASSERT_EQ(consumer_write_control(&a, &c, &seq), DESKRING_OK);
    // The counter was already odd, so the write ends at 6; adding 2 as usual would give 7 and
    // leave it looking half written.
    EXPECT_EQ(seq, 6u);
    EXPECT_EQ(cb->command, 2u);
    // Wraps past 2^32 keeping the protocol.
    cb->seq = 0xFFFFFFFEu;
    ASSERT_EQ(consumer_write_control(&a, &c, &seq), DESKRING_OK);
    // 0xFFFFFFFE + 2 wraps to 0, which is an ordinary even count: the snapshot below must still
    // take the write.
    EXPECT_EQ(seq, 0u);
    ASSERT_EQ(control_snapshot(&p, &v), 1);
    EXPECT_EQ(v.command, 2u);
    // Acknowledgement wait: at once when acked, bounded when not.
    producer_set_control_ack(&p, seq);
    EXPECT_EQ(consumer_wait_ack(&a, seq, 1000), DESKRING_OK);
    EXPECT_EQ(consumer_wait_ack(&a, seq + 2, 30), DESKRING_TIMEOUT);
}

TEST(ConsumerReadyLineTest, ParsesBothAddressForms) {
    // Addresses are hexadecimal, either zero-padded to 16 digits or with 0x in front. The refused
    // lines have an empty value, a `g` among the digits, and 17 digits, one more than 64 bits
    // hold.
    struct { const char* text; int result; uint64_t p, c, r; } cases[] = {
        {"region: contract ready (producer=0000000001E00000 control=0000000001E01000 ring=0000000002000000)\n", 0,
         0x1E00000, 0x1E01000, 0x2000000},
        {"eyes: x\nregion: contract ready (producer=0x7f0000000000 control=0x7f0000001000 ring=0x7f0000200000)", 0,
         0x7f0000000000, 0x7f0000001000, 0x7f0000200000},
        {"region: contract ready (producer= control=1 ring=2)", 1, 0, 0, 0},
        {"region: contract ready (producer=12g4 control=1 ring=2)", 1, 0, 0, 0},
        {"region: contract ready (producer=11112222333344445 control=1 ring=2)", 1, 0, 0, 0},
        {"region: fallback VirtualAlloc+VirtualLock 98 MiB, aligned at 0000000001e00000", 1, 0, 0, 0},
        {"", 1, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t p = 0, q = 0, r = 0;
        EXPECT_EQ(consumer_parse_ready_line(c.text, &p, &q, &r), c.result);
        // The outputs are compared only on success; what they hold after a refusal is not fixed by
        // this test.
        if (c.result == 0) {
            EXPECT_EQ(p, c.p);
            EXPECT_EQ(q, c.c);
            EXPECT_EQ(r, c.r);
        }
    }
}

TEST(ConsumerReadyLineTest, WaitsForTheLineInALogFile) {
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    // With 0 as the number, Windows picks an unused name and creates the file, so the path is
    // unique to this run.
    GetTempFileNameA(dir, "drl", 0, path);
    FILE* f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    fputs("region: SE_LOCK_MEMORY unavailable, fallback\n", f);
    fclose(f);
    // The line arrives after about 200 ms: later than the 100 ms wait, which must fail, and well
    // inside the 10 s one. Keep that order if the times change.
    std::thread writer([&] {
        Sleep(200);
        FILE* g = fopen(path, "ab");
        fputs("region: contract ready (producer=0000000004000000 control=0000000004001000 ring=0000000004200000)\n", g);
        fclose(g);
    });
    uint64_t base = 0;
    EXPECT_EQ(consumer_read_ready_file(path, 100, &base), 1);  // not yet
    EXPECT_EQ(consumer_read_ready_file(path, 10000, &base), 0);
    EXPECT_EQ(base, 0x4000000u);
    // The reader can return as soon as the line is visible, before the writer has closed the file,
    // so the join has to come before the delete.
    writer.join();
    DeleteFileA(path);
    EXPECT_EQ(consumer_read_ready_file(path, 50, &base), 1);  // no such file
}

}  // namespace
