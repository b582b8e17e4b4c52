// The lock-free reader under concurrency: several threads read one handle
// while a writer thread publishes into a region in this process, as the
// producer does (counter odd, descriptor and pixels, counter even,
// frame_count and latest_slot, a store fence between the steps), and another
// thread writes the control block through the same handle. Every frame a
// reader gets must be whole (its size and every pixel the ones published with
// its number) and newer than the one before. `make test` also runs this test
// under ThreadSanitizer, which then reports any race on the handle's own
// state; tests/tsan.supp names the one race that is the protocol itself (the
// region's bytes, read while the writer writes them and checked by the
// counters).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "deskring/deskring.h"

namespace {

uint32_t pattern(uint64_t frame, uint64_t i) { return (uint32_t)(frame * 0x9E3779B1u) ^ (uint32_t)i; }

// Frames change size from one to the next, so that a descriptor read with
// the pixels of another frame shows.
void frame_size(uint64_t frame, uint32_t* w, uint32_t* h) {
    *w = 64 + (uint32_t)(frame % 7) * 32;
    *h = 16 + (uint32_t)(frame % 5) * 8;
}

struct live_region {
    std::vector<uint8_t> mem = std::vector<uint8_t>(DESKRING_CONTRACT_REGION_BYTES, 0);
    volatile deskring_producer_header* h() { return reinterpret_cast<volatile deskring_producer_header*>(mem.data()); }

    live_region() {
        h()->contract_version = DESKRING_CONTRACT_VERSION;
        h()->latest_slot = DESKRING_CONTRACT_NO_SLOT;
        h()->status = DESKRING_CONTRACT_STATUS_RUNNING;
        h()->backend_id = DESKRING_CONTRACT_BACKEND_GDI;
    }

    // One publication of frame n, in the writer's order.
    void publish(uint64_t n, uint32_t* next_slot) {
        const uint32_t s = *next_slot;
        *next_slot = (s + 1) % DESKRING_CONTRACT_SLOT_COUNT;
        uint32_t w, hh;
        frame_size(n, &w, &hh);
        h()->slot_seq[s] = h()->slot_seq[s] + 1;  // odd
        std::atomic_thread_fence(std::memory_order_release);
        h()->slots[s].width = w;
        h()->slots[s].height = hh;
        h()->slots[s].stride = w * 4;
        h()->slots[s].frame_number = n;
        h()->slots[s].timestamp_ns = n * 1000;
        uint32_t* px = reinterpret_cast<uint32_t*>(mem.data() + DESKRING_CONTRACT_RING_OFFSET +
                                                   ((uint64_t)s << DESKRING_CONTRACT_SLOT_SHIFT));
        for (uint64_t i = 0; i < (uint64_t)w * hh; i++) px[i] = pattern(n, i);
        std::atomic_thread_fence(std::memory_order_release);
        h()->slot_seq[s] = h()->slot_seq[s] + 1;  // even
        std::atomic_thread_fence(std::memory_order_release);
        h()->frame_count = n;
        h()->latest_slot = s;
    }
};

struct reader_result {
    int frames = 0;
    int busy = 0;
    int wrong_size = 0;
    int wrong_pixels = 0;
    int not_newer = 0;
    int other = 0;  // any other result
};

TEST(ReaderThreads, EveryFrameEachReaderGetsIsWholeAndNewer) {
    live_region r;
    deskring* d = nullptr;
    ASSERT_EQ(deskring_attach_memory(r.mem.data(), r.mem.size(), &d), DESKRING_OK);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        uint32_t next_slot = 0;
        for (uint64_t n = 1; !stop.load(std::memory_order_relaxed); n++) {
            // Back to back: readers are lapped often, which is what the
            // counters must catch.
            r.publish(n, &next_slot);
        }
    });
    // Control writes through the same handle meanwhile (the writer never
    // acknowledges: no wait).
    std::thread controller([&] {
        for (uint32_t fps = 1; !stop.load(std::memory_order_relaxed); fps++) {
            deskring_control c;
            memset(&c, 0, sizeof c);
            c.set = DESKRING_SET_FPS;
            c.fps = fps % 240;
            EXPECT_EQ(deskring_write_control(d, &c, 0, nullptr), DESKRING_OK);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    const int READERS = 4, FRAMES = 1000;
    std::vector<reader_result> results(READERS);
    std::vector<std::thread> readers;
    for (int t = 0; t < READERS; t++) {
        readers.emplace_back([&, t] {
            reader_result& res = results[t];
            std::vector<uint32_t> buf(256 * 48);
            uint64_t last = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (res.frames < FRAMES && std::chrono::steady_clock::now() < until) {
                deskring_frame_info fi;
                const int rc = deskring_read_next_frame(d, last, 1000, buf.data(), buf.size() * 4, &fi);
                if (rc == DESKRING_BUSY) {
                    res.busy++;
                    continue;
                }
                if (rc != DESKRING_OK) {
                    res.other++;
                    continue;
                }
                uint32_t w, h;
                frame_size(fi.frame_number, &w, &h);
                if (fi.width != w || fi.height != h || fi.stride != w * 4) res.wrong_size++;
                else
                    for (uint64_t i = 0; i < (uint64_t)w * h; i++)
                        if (buf[i] != pattern(fi.frame_number, i)) {
                            res.wrong_pixels++;
                            break;
                        }
                if (fi.frame_number <= last) res.not_newer++;
                last = fi.frame_number;
                res.frames++;
            }
        });
    }
    for (std::thread& t : readers) t.join();
    stop = true;
    writer.join();
    controller.join();
    for (int t = 0; t < READERS; t++) {
        SCOPED_TRACE(t);
        const reader_result& res = results[t];
        EXPECT_EQ(res.frames, FRAMES) << res.busy << " busy, " << res.other << " other results";
        EXPECT_EQ(res.wrong_size, 0);
        EXPECT_EQ(res.wrong_pixels, 0);
        EXPECT_EQ(res.not_newer, 0);
        EXPECT_EQ(res.other, 0);
    }
    // The last control write is in the block, whole (seq even).
    deskring_control_block cb;
    ASSERT_EQ(deskring_read_control(d, &cb), DESKRING_OK);
    EXPECT_EQ(cb.seq % 2, 0u);
    EXPECT_GT(cb.seq, 0u);
    deskring_detach(d);
}

}  // namespace
