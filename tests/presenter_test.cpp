// The presenter record: init, its failure paths, and the frame hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "presenter/cursor.h"
#include "presenter/presenter.h"
#include "support/log.h"

namespace {

std::vector<std::string> g_lines;
void capture_line(const char* l) { g_lines.push_back(l); }

int g_alloc_fail = 0, g_event_fail = 0, g_frees = 0, g_closes = 0;
LPVOID WINAPI failing_alloc(LPVOID a, SIZE_T n, DWORD t, DWORD p) {
    if (g_alloc_fail) return nullptr;
    return VirtualAlloc(a, n, t, p);
}
HANDLE WINAPI failing_event(LPSECURITY_ATTRIBUTES s, BOOL m, BOOL i, LPCSTR n) {
    if (g_event_fail) return nullptr;
    return CreateEventA(s, m, i, n);
}
BOOL WINAPI counting_free(LPVOID a, SIZE_T n, DWORD t) { g_frees++; return VirtualFree(a, n, t); }
BOOL WINAPI counting_close(HANDLE h) { g_closes++; return CloseHandle(h); }
DWORD WINAPI fixed_error() { return 8; }

class PresenterTest : public ::testing::Test {
protected:
    region_info info;
    presenter pr;
    uint8_t fake_contract[64];
    void SetUp() override {
        memset(&info, 0, sizeof info);
        info.producer = (producer_header*)fake_contract;
        info.control = (control_block*)(fake_contract + 8);
        info.ring = fake_contract + 16;
        g_lines.clear();
        g_alloc_fail = g_event_fail = g_frees = g_closes = 0;
        present_os.virtual_alloc = failing_alloc;
        present_os.create_event = failing_event;
        present_os.virtual_free = counting_free;
        present_os.close_handle = counting_close;
        present_os.get_last_error = fixed_error;
        log_set_sink(capture_line);
    }
    void TearDown() override {
        present_os = present_os_real;
        log_set_sink(nullptr);
    }
};

TEST_F(PresenterTest, InitLaysOutArenaAndDefaults) {
    ASSERT_EQ(present_init(&pr, &info, 0), 0);
    EXPECT_EQ(pr.contract.producer, info.producer);
    EXPECT_EQ(pr.contract.control, info.control);
    EXPECT_EQ(pr.contract.ring, info.ring);
    EXPECT_EQ(pr.default_fps, 30);
    EXPECT_EQ(pr.compose_cursor, 1);
    EXPECT_EQ(pr.backend_id, 0u);
    EXPECT_EQ(pr.arena_size, 66748416u);
    EXPECT_EQ(pr.capture_buf, pr.arena);
    EXPECT_EQ(pr.held_buf - pr.arena, 33177600);
    EXPECT_EQ(pr.capture_newest, 0u);
    EXPECT_EQ(pr.held_w, 0u);
    EXPECT_EQ(pr.held_count, 0u);
    EXPECT_TRUE(pr.draw_pointer == cursor_composite);
    EXPECT_EQ(pr.cursor_rgba - pr.arena, 66355200);
    EXPECT_EQ(pr.cursor_and - pr.arena, 66617344);
    EXPECT_EQ(pr.cursor_xor - pr.arena, 66682880);
    EXPECT_EQ(pr.cursor_w, 0);
    EXPECT_EQ(pr.cursor_handle, nullptr);
    EXPECT_NE(pr.frame_event, nullptr);
    pr.cursor_xor[65535] = 1;  // the whole arena is there
    present_fini(&pr);
    EXPECT_EQ(pr.arena, nullptr);
    EXPECT_EQ(pr.frame_event, nullptr);
    EXPECT_EQ(g_frees, 1);
    EXPECT_EQ(g_closes, 1);
    EXPECT_TRUE(g_lines.empty());

    ASSERT_EQ(present_init(&pr, &info, 144), 0);
    EXPECT_EQ(pr.default_fps, 144);
    present_fini(&pr);
}

TEST_F(PresenterTest, ArenaFailureLogsAndHoldsNothing) {
    g_alloc_fail = 1;
    EXPECT_EQ(present_init(&pr, &info, 30), 1);
    EXPECT_EQ(g_lines, std::vector<std::string>{"present: arena VirtualAlloc 63 MiB failed (8)\n"});
    EXPECT_EQ(pr.arena, nullptr);
    EXPECT_EQ(pr.frame_event, nullptr);
}

TEST_F(PresenterTest, EventFailureReleasesArena) {
    g_event_fail = 1;
    EXPECT_EQ(present_init(&pr, &info, 30), 1);
    EXPECT_EQ(g_lines, std::vector<std::string>{"present: CreateEvent failed (8)\n"});
    EXPECT_EQ(pr.arena, nullptr);
    EXPECT_EQ(g_frees, 1);
}

class SubmitTest : public PresenterTest {
protected:
    void SetUp() override {
        PresenterTest::SetUp();
        ASSERT_EQ(present_init(&pr, &info, 30), 0);
    }
    void TearDown() override {
        present_fini(&pr);
        PresenterTest::TearDown();
    }
    bool event_set() { return WaitForSingleObject(pr.frame_event, 0) == WAIT_OBJECT_0; }
};

// A source frame whose pixel (x, y) is x + 65536 * y, with padding bytes 0xEE.
std::vector<uint8_t> source(uint32_t w, uint32_t h, uint32_t stride) {
    std::vector<uint8_t> s((size_t)stride * h, 0xEE);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t v = x + 65536u * y;
            memcpy(&s[(size_t)y * stride + 4 * x], &v, 4);
        }
    return s;
}

TEST_F(SubmitTest, RowsPackedAndCropped) {
    struct {
        uint32_t w, h, stride, kept_w, kept_h;
    } cases[] = {
        {1920, 1080, 7680, 1920, 1080},
        {1366, 768, 5504, 1366, 768},   // 40 bytes of padding per row dropped
        {5120, 2880, 20480, 3840, 2160},
        {7, 3, 28, 7, 3},
    };
    uint64_t count = 0;
    for (auto c : cases) {
        SCOPED_TRACE(c.w);
        std::vector<uint8_t> s = source(c.w, c.h, c.stride);
        present_submit(&pr, s.data(), c.w, c.h, c.stride);
        count++;
        EXPECT_EQ(pr.submit_count, count);
        EXPECT_EQ(pr.frame_w, c.kept_w);
        EXPECT_EQ(pr.frame_h, c.kept_h);
        EXPECT_TRUE(event_set());
        int bad = 0;
        for (uint32_t y = 0; y < c.kept_h; y++)
            for (uint32_t x = 0; x < c.kept_w; x++) {
                uint32_t v;
                memcpy(&v, pr.capture_buf + 4 * ((size_t)y * c.kept_w + x), 4);
                bad += v != x + 65536u * y;
            }
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(SubmitTest, ZeroWidthOrHeightIgnored) {
    std::vector<uint8_t> s = source(4, 4, 16);
    present_submit(&pr, s.data(), 4, 4, 16);
    ASSERT_TRUE(event_set());
    present_submit(&pr, s.data(), 0, 4, 16);
    present_submit(&pr, s.data(), 4, 0, 16);
    EXPECT_EQ(pr.submit_count, 1u);
    EXPECT_EQ(pr.frame_w, 4u);
    EXPECT_EQ(pr.frame_h, 4u);
    EXPECT_FALSE(event_set());
}

// The exchange: a newer frame handed in changes places with the held one
// (pointers, size and count); without one, nothing moves, so the frame held
// is never given back for an older one.
TEST_F(SubmitTest, TakeExchangesBuffersOnlyForANewerFrame) {
    struct step {
        const char* name;
        uint32_t hand_in_w;   // 0: no hand-in before the take
        uint32_t held_w;      // held after the take
        uint64_t held_count;
        bool exchanged;       // the two pointers changed places
    } steps[] = {
        {"nothing handed in yet", 0, 0, 0, false},
        {"first frame", 8, 8, 1, true},
        {"taken again: nothing new", 0, 8, 1, false},
        {"a frame of another size", 5, 5, 2, true},
        {"two hand-ins, the newest taken", 6, 6, 4, true},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.name);
        if (st.hand_in_w) {
            if (st.held_count == 4) {
                std::vector<uint8_t> old = source(3, 2, 12);
                present_submit(&pr, old.data(), 3, 2, 12);
            }
            std::vector<uint8_t> s = source(st.hand_in_w, 2, st.hand_in_w * 4);
            present_submit(&pr, s.data(), st.hand_in_w, 2, st.hand_in_w * 4);
            EXPECT_EQ(pr.capture_newest, 1u);
        }
        uint8_t* capture = pr.capture_buf;
        uint8_t* held = pr.held_buf;
        EnterCriticalSection(&pr.frame_lock);
        present_take(&pr);
        LeaveCriticalSection(&pr.frame_lock);
        EXPECT_EQ(pr.capture_newest, 0u);
        EXPECT_EQ(pr.held_w, st.held_w);
        EXPECT_EQ(pr.held_h, st.held_w ? 2u : 0u);
        EXPECT_EQ(pr.held_count, st.held_count);
        EXPECT_EQ(pr.held_buf == capture && pr.capture_buf == held, st.exchanged);
        EXPECT_EQ(pr.held_buf == held, !st.exchanged);
        // The held buffer holds the frame: pixel (x, y) is x + 65536 * y.
        for (uint32_t x = 0; x < st.held_w; x++) {
            uint32_t v;
            memcpy(&v, pr.held_buf + 4 * ((size_t)st.held_w + x), 4);
            EXPECT_EQ(v, x + 65536u) << x;
        }
    }
    // The next hand-in goes into the buffer given up, not into the held one.
    std::vector<uint8_t> before(pr.held_buf, pr.held_buf + 6 * 2 * 4);
    std::vector<uint8_t> s = source(6, 2, 24);
    s[0] = 0x99;
    present_submit(&pr, s.data(), 6, 2, 24);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), pr.held_buf));
    EXPECT_EQ(pr.capture_buf[0], 0x99);
}

}  // namespace
