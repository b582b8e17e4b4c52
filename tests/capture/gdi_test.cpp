// The gdi capture step against a scripted platform: section life cycle across
// size changes, retries after failures, what is handed to the presenter, the
// pause after each turn, and gdi_init's thread start. Frames go through the
// real present_submit into a real presenter, so what is checked is what the
// presenter loop would take.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capture/gdi.h"
#include "consumer/deskring_consumer.h"
#include "presenter/cursor.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"
#include "tests/support/os_guard.h"
#include "tests/support/test_producer.h"

namespace {

std::vector<std::string> g_lines;
void capture_line(const char* line) { g_lines.push_back(line); }

HDC const SCREEN_DC = (HDC)(uintptr_t)0x5C00;
HDC const MEM_DC = (HDC)(uintptr_t)0x3E00;
HGDIOBJ const ORIGINAL = (HGDIOBJ)(uintptr_t)0x0B00;  // what a fresh memory DC holds
HANDLE const THREAD = (HANDLE)(uintptr_t)0x7700;

// The pixel the fake screen shows at (x, y) in copy number n: different for
// every pixel of a row, every row and every copy.
uint32_t screen_pixel(int x, int y, int n) {
    return (uint32_t)((x * 7 + n) & 255) | (uint32_t)(y & 255) << 8 | (uint32_t)(((x >> 8) + (y >> 8) * 16) & 255) << 16;
}

struct section {
    int w, h;
    std::vector<uint32_t> px;
    bool deleted = false;
};

// A scripted platform: what each call answers, and what was asked.
struct fake_platform {
    int screen_w = 1920, screen_h = 1080;
    int dib_failures = 0;         // CreateDIBSection calls that fail from now on
    bool dib_without_bits = false;
    int select_failures = 0;      // SelectObject calls of a section that fail
    BOOL blt_result = TRUE;
    int dc_failures = 0;          // GetDC calls that answer null
    bool alloc_fails = false;
    bool thread_fails = false;
    uint32_t tick = 5000;         // GetTickCount
    uint64_t ns = 5000000000ull;  // the presenter's clock: moved by Sleep and BitBlt
    uint32_t blt_ms = 0;          // how long a BitBlt takes
    std::vector<uint64_t> blt_at; // when each BitBlt began
    const char* captureblt = nullptr;  // DESKRING_GDI_CAPTUREBLT

    std::map<uintptr_t, section> sections;
    uintptr_t next_section = 0x1000;
    HGDIOBJ selected = ORIGINAL;  // what MEM_DC holds
    int copies = 0;
    int flushes = 0;
    std::vector<std::string> events;
    std::vector<DWORD> sleeps;
    std::function<void()> on_sleep;  // what happens meanwhile (the presenter taking a frame)
    std::vector<void*> freed;
    capture_args allocated;       // the block handed out by the fake malloc
    int allocs = 0;
    int threads = 0;
    LPTHREAD_START_ROUTINE thread_entry = nullptr;
    void* thread_arg = nullptr;
    std::vector<HANDLE> closed;

    std::string name(HGDIOBJ o) const {
        if (o == ORIGINAL) return "original";
        char b[32];
        snprintf(b, sizeof b, "s%u", (unsigned)((uintptr_t)o - 0x1000));
        return b;
    }
};
fake_platform* F;

int WINAPI f_metrics(int index) {
    if (index == SM_CXSCREEN) return F->screen_w;
    if (index == SM_CYSCREEN) return F->screen_h;
    ADD_FAILURE() << "metric " << index;
    return 0;
}
HDC WINAPI f_get_dc(HWND w) {
    EXPECT_EQ(w, nullptr);
    F->events.push_back("get_dc");
    if (F->dc_failures > 0) { F->dc_failures--; return nullptr; }
    return SCREEN_DC;
}
HDC WINAPI f_compatible_dc(HDC dc) {
    EXPECT_EQ(dc, SCREEN_DC);
    F->events.push_back("compatible_dc");
    return MEM_DC;
}
HBITMAP WINAPI f_create_dib(HDC dc, const BITMAPINFO* bi, UINT usage, void** bits, HANDLE mapping, DWORD offset) {
    EXPECT_EQ(dc, SCREEN_DC);
    EXPECT_EQ(usage, (UINT)DIB_RGB_COLORS);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(offset, 0u);
    const BITMAPINFOHEADER& h = bi->bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 32);
    EXPECT_EQ(h.biCompression, (DWORD)BI_RGB);
    EXPECT_EQ(h.biSizeImage | h.biXPelsPerMeter | h.biYPelsPerMeter | h.biClrUsed | h.biClrImportant, 0u);
    EXPECT_EQ(*(const uint32_t*)&bi->bmiColors[0], 0u);
    char ev[64];
    snprintf(ev, sizeof ev, "create %dx%d", (int)h.biWidth, (int)h.biHeight);
    F->events.push_back(ev);
    if (F->dib_failures > 0) { F->dib_failures--; return nullptr; }
    EXPECT_GT(h.biWidth, 0);
    EXPECT_LT(h.biHeight, 0) << "rows top-down";
    uintptr_t id = F->next_section++;
    section& s = F->sections[id];
    s.w = h.biWidth;
    s.h = -h.biHeight;
    s.px.assign((size_t)s.w * s.h, 0xDEADBEEFu);
    *bits = F->dib_without_bits ? nullptr : s.px.data();
    return (HBITMAP)id;
}
HGDIOBJ WINAPI f_select(HDC dc, HGDIOBJ o) {
    EXPECT_EQ(dc, MEM_DC);
    F->events.push_back("select " + F->name(o));
    if (o != ORIGINAL) {
        auto it = F->sections.find((uintptr_t)o);
        EXPECT_TRUE(it != F->sections.end() && !it->second.deleted) << "selecting a bitmap that does not exist";
        if (F->select_failures > 0) { F->select_failures--; return nullptr; }
    }
    HGDIOBJ previous = F->selected;
    F->selected = o;
    return previous;
}
BOOL WINAPI f_delete(HGDIOBJ o) {
    F->events.push_back("delete " + F->name(o));
    // The platform keeps a bitmap that a device context still holds.
    if (o == F->selected) return FALSE;
    auto it = F->sections.find((uintptr_t)o);
    if (it == F->sections.end() || it->second.deleted) return FALSE;
    it->second.deleted = true;
    return TRUE;
}
BOOL WINAPI f_blt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop) {
    EXPECT_EQ(dst, MEM_DC);
    EXPECT_EQ(src, SCREEN_DC);
    EXPECT_EQ(x | y | sx | sy, 0);
    char ev[64];
    snprintf(ev, sizeof ev, rop == SRCCOPY ? "blt %dx%d" : rop == (SRCCOPY | CAPTUREBLT) ? "blt %dx%d captureblt" : "blt %dx%d other rop", w, h);
    F->events.push_back(ev);
    F->blt_at.push_back(F->ns);
    F->ns += (uint64_t)F->blt_ms * 1000000;
    if (!F->blt_result) return FALSE;
    auto it = F->sections.find((uintptr_t)F->selected);
    if (it == F->sections.end()) {
        ADD_FAILURE() << "copy into a memory context without a section";
        return TRUE;
    }
    section& s = it->second;
    EXPECT_EQ(w, s.w);
    EXPECT_EQ(h, s.h);
    F->copies++;
    for (int r = 0; r < s.h && r < h; r++)
        for (int c = 0; c < s.w && c < w; c++) s.px[(size_t)r * s.w + c] = screen_pixel(c, r, F->copies);
    return TRUE;
}
BOOL WINAPI f_flush() { F->flushes++; return TRUE; }
void WINAPI f_sleep(DWORD ms) {
    F->sleeps.push_back(ms);
    F->ns += (uint64_t)ms * 1000000;
    if (F->on_sleep) F->on_sleep();
}
BOOL WINAPI f_freq(LARGE_INTEGER* f) { f->QuadPart = 1000000000; return TRUE; }
BOOL WINAPI f_counter(LARGE_INTEGER* c) { c->QuadPart = (LONGLONG)F->ns; return TRUE; }
HANDLE WINAPI f_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE entry, LPVOID arg,
                              DWORD flags, LPDWORD id) {
    EXPECT_EQ(sa, nullptr);
    EXPECT_EQ(stack, 0u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(id, nullptr);
    F->threads++;
    F->thread_entry = entry;
    F->thread_arg = arg;
    return F->thread_fails ? nullptr : THREAD;
}
BOOL WINAPI f_close(HANDLE h) { F->closed.push_back(h); return TRUE; }
void* f_alloc(size_t n) {
    EXPECT_EQ(n, sizeof(capture_args));
    F->allocs++;
    if (F->alloc_fails) return nullptr;
    memset(&F->allocated, 0xCD, sizeof F->allocated);
    return &F->allocated;
}
void f_free(void* p) { F->freed.push_back(p); }
DWORD WINAPI f_tick() { return F->tick; }
const char* f_env(const char* name) {
    EXPECT_STREQ(name, "DESKRING_GDI_CAPTUREBLT");
    return F->captureblt;
}

const gdi_os_table fake_os = {
    f_metrics, f_get_dc, f_compatible_dc, f_create_dib, f_select, f_delete, f_blt, f_flush, f_env,
};
// The backend's thread, pauses, capture_args and clock; it loads no library.
const capture_os_table fake_capture_os = {
    LoadLibraryExA, GetProcAddress, GetLastError, f_create_thread, f_close, f_sleep, calloc, f_alloc, f_free, f_tick,
    GetCurrentProcessId, ProcessIdToSessionId,
};

const char* DESKTOP_1080 = "eyes(gdi): desktop 1920x1080 (BitBlt; cursor by presenter)\n";

class GdiTest : public ::testing::Test {
protected:
    fake_platform fake;
    os_guard<gdi_os_table> keep_gdi{gdi_os};
    os_guard<capture_os_table> keep_capture{capture_os};
    os_guard<present_os_table> keep_present{present_os};
    presenter pr;
    region_info region;
    std::vector<uint8_t> contract;  // the presenter's contract pointers point here; the step never uses them
    gdi_capture g;
    capture_args args;

    void SetUp() override {
        F = &fake;
        gdi_os = fake_os;
        capture_os = fake_capture_os;
        g_lines.clear();
        log_set_sink(capture_line);
        contract.assign(8192, 0);
        memset(&region, 0, sizeof region);
        region.producer = reinterpret_cast<producer_header*>(contract.data());
        region.control = reinterpret_cast<control_block*>(contract.data() + DESKRING_CONTRACT_CONTROL_OFFSET);
        region.ring = contract.data();
        ASSERT_EQ(present_init(&pr, &region, 30), 0);
        present_os.query_perf_frequency = f_freq;
        present_os.query_perf_counter = f_counter;
    }
    void TearDown() override {
        present_fini(&pr);
        log_set_sink(nullptr);
    }
    // The thread's start, as gdi_capture_thread makes it.
    void begin(int32_t fps) {
        args.presenter = &pr;
        args.fps = fps;
        args.session = nullptr;
        gdi_capture_begin(&g, &args);
        fake.events.clear();
    }
    // The newest frame handed in (lent, or in the capture buffer) is copy
    // number n of a w x h screen, rows packed.
    ::testing::AssertionResult holds_copy(int w, int h, int n) {
        if (pr.frame_w != (uint32_t)w || pr.frame_h != (uint32_t)h)
            return ::testing::AssertionFailure() << "frame " << pr.frame_w << "x" << pr.frame_h;
        if (!pr.capture_newest) return ::testing::AssertionFailure() << "no frame waits to be taken";
        const uint32_t* px = reinterpret_cast<const uint32_t*>(pr.capture_lent >= 0 ? pr.lent_pixels : pr.capture_buf);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (px[(size_t)y * w + x] != screen_pixel(x, y, n))
                    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ")";
        return ::testing::AssertionSuccess();
    }
    size_t live_sections() const {
        size_t n = 0;
        for (auto& s : fake.sections) n += !s.second.deleted;
        return n;
    }
};

TEST_F(GdiTest, FirstTurnCreatesTheSectionCopiesAndHandsOver) {
    begin(30);
    gdi_capture_step(&g);
    std::vector<std::string> want = {"create 1920x-1080", "select s0", "blt 1920x1080"};
    EXPECT_EQ(fake.events, want);
    EXPECT_EQ(g_lines, std::vector<std::string>{DESKTOP_1080});
    EXPECT_EQ(pr.submit_count, 1u);
    EXPECT_TRUE(holds_copy(1920, 1080, 1));
    EXPECT_EQ(fake.flushes, 1) << "the copy is finished before its pixels are read";
    EXPECT_EQ(fake.sleeps, std::vector<DWORD>{34}) << "33.3 ms to the next copy";

    // The same size again: the section is reused, no second desktop line.
    fake.events.clear();
    gdi_capture_step(&g);
    EXPECT_EQ(fake.events, std::vector<std::string>{"blt 1920x1080"});
    EXPECT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(pr.submit_count, 2u);
    EXPECT_TRUE(holds_copy(1920, 1080, 2));
}

struct resize_case {
    const char* name;
    int w, h;
};
const resize_case kResizes[] = {
    {"both grow", 2560, 1440},
    {"width only", 1280, 1080},
    {"height only", 1920, 1200},
    {"both shrink", 800, 600},
};

// Turns that cannot copy, one every `dt` ms: the failing line once they have
// gone on for a second, the recovered line once at the next copy.
struct failing_case {
    const char* name;
    const char* turns;  // per turn: 'b' BitBlt fails, 'd' GetDC fails, 's' no screen size, '.' copies
    uint32_t dt;        // ms between turns
    std::vector<std::string> lines;
    const char* blocked;  // per turn, after it: 'B' the presenter is told capture is blocked (failing), '-' it is not
};

TEST_F(GdiTest, CaptureFailingForASecondIsSaidOnceAndSoIsRecovery) {
    const std::string BLT = "eyes(gdi): capture failing for 1 s (BitBlt)\n";
    const std::string OK = "eyes(gdi): capture recovered\n";
    const std::string CAUSE = "eyes(gdi): no screen copy has worked since the start: no display to copy? (under "
                              "Wine: DISPLAY must name a running X server)\n";
    const failing_case cases[] = {
        {"failing from the start: the likely cause beside it", "bbbbbbb.", 200, {BLT, CAUSE, OK}, "-----BB-"},
        {"from the start again after recovery: not said again", "bbbbbb.bbbbbb.", 200, {BLT, CAUSE, OK, BLT, OK},
         "-----B------B-"},
        {"a short run of failed copies says nothing", ".bbbbb.", 190, {}, "-------"},
        {"failures of 999 ms say nothing", ".bb.", 999, {}, "----"},
        {"a second of failed copies says it once", ".bbbbbbbbbb", 200, {BLT}, "------BBBBB"},
        {"exactly one second", ".bb", 1000, {BLT}, "--B"},
        {"recovery says it once", ".bbbbbbb...bb.", 200, {BLT, OK}, "------BB------"},
        {"a second run is said again", ".bbbbbb.bbbbbb.", 200, {BLT, OK, BLT, OK}, "------B------B-"},
        {"no device context", ".dddddd.", 200, {"eyes(gdi): capture failing for 1 s (GetDC)\n", OK}, "------B-"},
        {"no screen size", "ssssss.", 200, {"eyes(gdi): capture failing for 1 s (GetSystemMetrics)\n", CAUSE, OK},
         "-----B-"},
        {"the call that failed last is named", ".bbbbdd.", 200, {"eyes(gdi): capture failing for 1 s (GetDC)\n", OK},
         "------B-"},
    };
    for (const failing_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_platform();
        fake.tick = 0xFFFFF000u;  // the runs cross the wrap of the tick
        begin(30);
        g_lines.clear();
        std::string blocked;
        for (const char* t = c.turns; *t; t++) {
            fake.blt_result = *t != 'b';
            fake.screen_w = *t == 's' ? 0 : 1920;
            if (*t == 'd') {
                g.screen_dc = NULL;
                fake.dc_failures = 1;
            }
            gdi_capture_step(&g);
            fake.tick += c.dt;
            uint32_t flags = pr.capture_flags;
            if (flags != 0 && flags != (DESKRING_CONTRACT_CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_FAILING))
                ADD_FAILURE() << "capture_flags " << flags;
            blocked += flags ? 'B' : '-';
        }
        EXPECT_EQ(blocked, c.blocked);
        std::vector<std::string> lines;
        for (const std::string& l : g_lines)
            if (l.find("desktop") == std::string::npos) lines.push_back(l);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(GdiTest, SizeChangeReplacesTheSectionAfterTakingItOut) {
    for (const resize_case& c : kResizes) {
        SCOPED_TRACE(c.name);
        fake = fake_platform();
        g_lines.clear();
        uint64_t handed = pr.submit_count;
        begin(30);
        gdi_capture_step(&g);
        fake.events.clear();

        fake.screen_w = c.w;
        fake.screen_h = c.h;
        gdi_capture_step(&g);
        char create[64], blt[64], line[128];
        snprintf(create, sizeof create, "create %dx%d", c.w, -c.h);
        snprintf(blt, sizeof blt, "blt %dx%d", c.w, c.h);
        snprintf(line, sizeof line, "eyes(gdi): desktop %dx%d (BitBlt; cursor by presenter)\n", c.w, c.h);
        // The old section leaves the memory context before it is deleted
        // (a deletion while selected would fail in the fake as on the platform).
        std::vector<std::string> want = {"select original", "delete s0", create, "select s1", blt};
        EXPECT_EQ(fake.events, want);
        EXPECT_TRUE(fake.sections[0x1000].deleted);
        EXPECT_EQ(live_sections(), 1u);
        EXPECT_EQ(g_lines, (std::vector<std::string>{DESKTOP_1080, line}));
        EXPECT_EQ(pr.submit_count, handed + 2);
        EXPECT_TRUE(holds_copy(c.w, c.h, 2)) << "rows handed over with a stride of width x 4";
    }
}

TEST_F(GdiTest, BackAndForthKeepsOneSectionAndTheOriginalBitmap) {
    begin(30);
    const int sizes[][2] = {{1920, 1080}, {2560, 1440}, {1920, 1080}, {2560, 1440}};
    for (auto& s : sizes) {
        fake.screen_w = s[0];
        fake.screen_h = s[1];
        gdi_capture_step(&g);
        EXPECT_EQ(live_sections(), 1u);
        ASSERT_GE(g.selected, 0);
        EXPECT_EQ(fake.selected, (HGDIOBJ)g.buffers[g.selected].section);
    }
    EXPECT_EQ(g.mem_original, ORIGINAL);
    EXPECT_EQ(g_lines.size(), 4u);
    EXPECT_TRUE(holds_copy(2560, 1440, 4));
}

// Turns in which no section can be made: each one tries again, logs the size
// it asked for, hands nothing over and pauses 200 ms.
struct failure_case {
    const char* name;
    void (*setup)(fake_platform&);
    bool logs_failure;  // the CreateDIBSection line
};
const failure_case kSectionFailures[] = {
    {"CreateDIBSection fails", [](fake_platform& f) { f.dib_failures = 3; }, true},
    {"section without pixels", [](fake_platform& f) { f.dib_without_bits = true; }, true},
    {"section cannot be selected", [](fake_platform& f) { f.select_failures = 3; }, false},
};

TEST_F(GdiTest, NoSectionRetriesEveryTurn) {
    for (const failure_case& c : kSectionFailures) {
        SCOPED_TRACE(c.name);
        fake = fake_platform();
        g_lines.clear();
        uint64_t handed = pr.submit_count;
        begin(30);
        c.setup(fake);
        for (int turn = 0; turn < 3; turn++) gdi_capture_step(&g);
        int creates = 0, copies = 0;
        for (auto& e : fake.events) {
            creates += e.rfind("create", 0) == 0;
            copies += e.rfind("blt", 0) == 0;
        }
        EXPECT_EQ(creates, 3);
        EXPECT_EQ(copies, 0);
        EXPECT_EQ(live_sections(), 0u) << "a section that cannot be used is not kept";
        EXPECT_EQ(pr.submit_count, handed);
        EXPECT_EQ(fake.sleeps, (std::vector<DWORD>{200, 200, 200}));
        std::vector<std::string> lines;
        if (c.logs_failure) lines.assign(3, "eyes(gdi): CreateDIBSection 1920x1080 failed\n");
        EXPECT_EQ(g_lines, lines);

        // Once the platform obliges, capture starts.
        fake.dib_without_bits = false;
        fake.dib_failures = fake.select_failures = 0;
        gdi_capture_step(&g);
        EXPECT_EQ(g_lines.back(), DESKTOP_1080);
        EXPECT_EQ(pr.submit_count, handed + 1);
        EXPECT_EQ(fake.sleeps.back(), 34u);
    }
}

TEST_F(GdiTest, FailedReplacementIsRetriedAtWhateverSizeFollows) {
    begin(30);
    gdi_capture_step(&g);
    fake.screen_w = 2560;
    fake.screen_h = 1440;
    fake.dib_failures = 1;
    gdi_capture_step(&g);
    EXPECT_EQ(g_lines.back(), "eyes(gdi): CreateDIBSection 2560x1440 failed\n");
    EXPECT_EQ(live_sections(), 0u);
    EXPECT_EQ(fake.selected, ORIGINAL);

    // Back at the size of the last section made: there is no section, so one
    // is made anyway.
    fake.screen_w = 1920;
    fake.screen_h = 1080;
    fake.events.clear();
    gdi_capture_step(&g);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"create 1920x-1080", "select s1", "blt 1920x1080"}));
    EXPECT_EQ(g_lines.back(), DESKTOP_1080);
    EXPECT_EQ(pr.submit_count, 2u);
    EXPECT_TRUE(holds_copy(1920, 1080, 2));
}

// The presenter takes the newest frame, as its loop does.
void take(presenter* p) {
    EnterCriticalSection(&p->frame_lock);
    present_take(p);
    LeaveCriticalSection(&p->frame_lock);
}

// The sections are lent: each copy goes into the one the presenter does not
// hold (a second one made when it first holds the first), the one it holds
// is never written, and after a size change the old one it holds is deleted
// only once it has taken a newer frame.
TEST_F(GdiTest, SectionsAreLentAndTheOneHeldIsNeitherWrittenNorDeleted) {
    begin(30);
    struct turn {
        int w, h;
        size_t live;  // sections after the turn
    } turns[] = {{1920, 1080, 1}, {1920, 1080, 2}, {1920, 1080, 2}, {1920, 1080, 2},
                 {1280, 720, 2},  {1280, 720, 2},  {1280, 720, 2}};
    int n = 0;
    for (const turn& t : turns) {
        SCOPED_TRACE(testing::Message() << "copy " << n + 1);
        // The frame the presenter holds, before the turn.
        const uint32_t* held = reinterpret_cast<const uint32_t*>(pr.held_pixels);
        std::vector<uint32_t> before;
        if (pr.held_lent >= 0) before.assign(held, held + (size_t)pr.held_w * pr.held_h);
        const uint8_t* held_at = pr.held_pixels;
        fake.screen_w = t.w;
        fake.screen_h = t.h;
        gdi_capture_step(&g);
        n++;
        EXPECT_EQ(pr.submit_count, (uint64_t)n);
        EXPECT_TRUE(holds_copy(t.w, t.h, n));
        EXPECT_EQ(pr.capture_lent >= 0, true) << "lent, not copied";
        EXPECT_NE(pr.lent_pixels, held_at) << "written into the frame held";
        if (!before.empty()) {
            // Still there (not deleted) and unchanged.
            bool alive = false;
            for (auto& sec : fake.sections) alive |= !sec.second.deleted && (const void*)sec.second.px.data() == held_at;
            EXPECT_TRUE(alive) << "the section held was deleted";
            EXPECT_TRUE(std::equal(before.begin(), before.end(), held)) << "the section held was written";
        }
        EXPECT_EQ(live_sections(), t.live);
        take(&pr);
    }
    // One desktop line per size, not per section.
    EXPECT_EQ(g_lines, (std::vector<std::string>{DESKTOP_1080, "eyes(gdi): desktop 1280x720 (BitBlt; cursor by presenter)\n"}));
}

// Nothing taken while copies go on: past the wait for the presenter, the
// section whose frame waits is written again (its frame dropped for the
// newer one); a failed copy leaves that frame waiting, and the one held is
// not touched.
TEST_F(GdiTest, AFailedCopyLeavesTheWaitingFrameWaiting) {
    begin(30);
    gdi_capture_step(&g);
    take(&pr);
    gdi_capture_step(&g);  // into the second section
    ASSERT_TRUE(holds_copy(1920, 1080, 2));
    fake.blt_result = FALSE;
    gdi_capture_step(&g);
    EXPECT_EQ(pr.submit_count, 2u);
    EXPECT_TRUE(holds_copy(1920, 1080, 2)) << "the frame that waited still waits";
    take(&pr);
    EXPECT_EQ(pr.held_count, 2u);
    EXPECT_EQ(live_sections(), 2u);
}

// The presenter holds one section and the newest frame waits in the other:
// the next copy waits for the presenter to take that frame rather than drop
// it, polling every millisecond, until the publication it waits for is due
// and GDI_TAKE_GRACE_MS more, never beyond PRESENT_CAPTURE_MAX_WAIT_MS; then
// it goes into the section given back, or, not taken by then, the waiting
// frame is dropped for it. No third section is made either way.
struct take_wait_case {
    const char* name;
    int take_after;      // the presenter takes the frame during the n-th 1 ms sleep; 0: never
    int pause_after;     // the presenter is paused during the n-th 1 ms sleep; 0: never
    uint32_t due_in_ms;  // the publication the frame waits for is due this far ahead; 0: already
    size_t waits;        // 1 ms sleeps before the copy
};
const take_wait_case kTakeWaits[] = {
    {"taken during the wait", 3, 0, 0, 3},
    {"taken at the due time", 12, 0, 12, 12},
    {"not taken, due already", 0, 0, 0, GDI_TAKE_GRACE_MS},
    {"not taken, due in 5 ms", 0, 0, 5, 5 + GDI_TAKE_GRACE_MS},
    {"not taken, due beyond the longest wait", 0, 0, 5000, PRESENT_CAPTURE_MAX_WAIT_MS},
    {"paused meanwhile", 0, 2, 20, 2},
};

TEST_F(GdiTest, TheNewestFrameIsWaitedForNotDropped) {
    for (const take_wait_case& c : kTakeWaits) {
        SCOPED_TRACE(c.name);
        present_fini(&pr);
        ASSERT_EQ(present_init(&pr, &region, 30), 0);
        fake = fake_platform();
        begin(30);
        gdi_capture_step(&g);  // copy 1 into s0
        take(&pr);
        gdi_capture_step(&g);  // copy 2 into s1, waiting to be taken
        ASSERT_EQ(pr.held_count, 1u);
        ASSERT_TRUE(holds_copy(1920, 1080, 2));
        const uint32_t* held = reinterpret_cast<const uint32_t*>(pr.held_pixels);
        const std::vector<uint32_t> held_before(held, held + 1920 * 1080);
        const uint8_t* waiting_at = pr.lent_pixels;
        pr.pace.due_ns = c.due_in_ms ? fake.ns + (uint64_t)c.due_in_ms * 1000000 : 0;
        fake.sleeps.clear();
        int n = 0;
        fake.on_sleep = [&] {
            n++;
            if (n == c.take_after) {
                take(&pr);
                held = reinterpret_cast<const uint32_t*>(pr.held_pixels);
            }
            if (n == c.pause_after) pr.pace.idle = 1;
        };
        gdi_capture_step(&g);  // copy 3
        fake.on_sleep = nullptr;
        pr.pace.idle = 0;

        size_t waits = 0;
        while (waits < fake.sleeps.size() && fake.sleeps[waits] == 1) waits++;
        EXPECT_EQ(waits, c.waits) << "1 ms sleeps before the copy";
        EXPECT_EQ(fake.copies, 3);
        EXPECT_TRUE(holds_copy(1920, 1080, 3));
        EXPECT_EQ(live_sections(), 2u) << "no third section";
        if (c.take_after) {
            EXPECT_EQ(pr.held_count, 2u) << "copy 2 was taken, not dropped";
            EXPECT_NE(pr.lent_pixels, waiting_at) << "copy 3 went into the section given back";
        } else {
            EXPECT_EQ(pr.held_count, 1u);
            EXPECT_EQ(pr.lent_pixels, waiting_at) << "copy 2 was dropped for copy 3";
        }
        // The frame the presenter holds now was never written.
        uint32_t want = pr.held_count == 1 ? 1 : 2;
        EXPECT_EQ(held[0], screen_pixel(0, 0, want));
        EXPECT_EQ(held[1920 * 1080 - 1], screen_pixel(1919, 1079, want));
        if (pr.held_count == 1) {
            EXPECT_TRUE(held_before == std::vector<uint32_t>(held, held + 1920 * 1080)) << "the section held was written";
        }
    }
}

TEST_F(GdiTest, FailedCopySubmitsNothing) {
    begin(30);
    gdi_capture_step(&g);
    ASSERT_EQ(pr.submit_count, 1u);
    fake.blt_result = FALSE;
    gdi_capture_step(&g);
    gdi_capture_step(&g);
    EXPECT_EQ(pr.submit_count, 1u);
    EXPECT_TRUE(holds_copy(1920, 1080, 1)) << "the frame handed over before stays";
    EXPECT_EQ(g_lines.size(), 1u) << "a failed copy is not logged";
    EXPECT_EQ(fake.sleeps, (std::vector<DWORD>{34, 33, 33})) << "the usual interval, not the retry pause";
    fake.blt_result = TRUE;
    gdi_capture_step(&g);
    EXPECT_EQ(pr.submit_count, 2u);
}

TEST_F(GdiTest, NoScreenSizeOnlyWaits) {
    const int sizes[][2] = {{0, 1080}, {1920, 0}, {0, 0}, {-1, 1080}, {1920, -768}};
    begin(30);
    for (auto& s : sizes) {
        fake.screen_w = s[0];
        fake.screen_h = s[1];
        gdi_capture_step(&g);
    }
    EXPECT_TRUE(fake.events.empty());
    EXPECT_EQ(fake.sleeps, std::vector<DWORD>(5, 200));
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(pr.submit_count, 0u);
}

TEST_F(GdiTest, MissingScreenContextIsAskedForAgain) {
    fake.dc_failures = 2;  // at the thread's start and in its first turn
    begin(30);
    EXPECT_EQ(g.screen_dc, nullptr);
    gdi_capture_step(&g);
    gdi_capture_step(&g);
    EXPECT_EQ(fake.events,
              (std::vector<std::string>{"get_dc", "get_dc", "compatible_dc", "create 1920x-1080", "select s0",
                                        "blt 1920x1080"}));
    EXPECT_EQ(fake.sleeps, (std::vector<DWORD>{200, 34}));
    EXPECT_EQ(pr.submit_count, 1u);
}

// The rate in effect, as the presenter tells it (the control block's fps,
// or the default): copies per simulated second and the pause after each.
struct rate_case {
    uint32_t control_fps;   // 0: the default, 30
    uint32_t blt_ms;        // the copy's own time
    double copies;          // in one simulated second
    DWORD first_sleep;
};
const rate_case kRates[] = {
    {0, 0, 30, 34},  {60, 0, 60, 17}, {60, 10, 60, 7},  {30, 10, 30, 24}, {7, 0, 7, 143},
    {144, 3, 144, 4}, {2000, 0, 2000, 1}, {60, 20, 50, 0},
};

TEST_F(GdiTest, CopiesFollowTheRateInEffectCountingTheCopysOwnTime) {
    for (const rate_case& c : kRates) {
        SCOPED_TRACE(testing::Message() << "fps " << c.control_fps << ", BitBlt " << c.blt_ms << " ms");
        fake = fake_platform();
        fake.blt_ms = c.blt_ms;
        pr.pace.rate = present_rate_of(c.control_fps, pr.default_fps);
        begin(30);
        EXPECT_EQ(fake.freed, std::vector<void*>{&args}) << "gdi_capture_begin hands the arguments back";
        uint64_t end = fake.ns + 1000000000ull;
        int copies = 0;
        while (fake.ns < end) {
            int before = fake.copies;
            gdi_capture_step(&g);
            copies += fake.copies - before;
        }
        EXPECT_NEAR(copies, c.copies, 1.0);
        EXPECT_EQ(fake.sleeps[0], c.first_sleep);
    }
}

// A new rate is followed from the copy after the next: the one the thread
// is sleeping towards comes at the old interval, the ones after at the new.
TEST_F(GdiTest, NewRateFollowedWithinOneInterval) {
    fake.blt_ms = 5;
    begin(30);
    for (int i = 0; i < 5; i++) gdi_capture_step(&g);  // each copies, then sleeps to the next
    pr.pace.rate = present_rate_of(60, pr.default_fps);
    for (int i = 0; i < 10; i++) gdi_capture_step(&g);
    const std::vector<uint64_t>& at = fake.blt_at;
    ASSERT_EQ(at.size(), 15u);
    for (size_t i = 1; i < 5; i++) EXPECT_NEAR((double)(at[i] - at[i - 1]), 33.333e6, 1e6);
    EXPECT_NEAR((double)(at[5] - at[4]), 33.333e6, 1e6) << "the copy slept towards";
    for (size_t i = 6; i < at.size(); i++) EXPECT_NEAR((double)(at[i] - at[i - 1]), 16.667e6, 1e6);
}

// Paused or stopped, nothing is published: nothing is copied; on resume the
// next turn copies at once.
TEST_F(GdiTest, NoCopiesWhileNothingIsDue) {
    begin(30);
    gdi_capture_step(&g);
    ASSERT_EQ(fake.copies, 1);
    pr.pace.idle = 1;
    for (int i = 0; i < 20; i++) gdi_capture_step(&g);
    EXPECT_EQ(fake.copies, 1);
    EXPECT_EQ(fake.sleeps.back(), PRESENT_CAPTURE_POLL_MS);
    pr.pace.idle = 0;
    gdi_capture_step(&g);
    EXPECT_EQ(fake.copies, 2);
}

struct init_case {
    const char* name;
    bool alloc_fails, thread_fails;
    int result;
};
const init_case kInits[] = {
    {"started", false, false, 1},
    {"no memory for the arguments", true, false, 0},
    {"no thread", false, true, 0},
};

// DESKRING_GDI_CAPTUREBLT=1, and only that, copies with CAPTUREBLT, said in
// one line at the thread's start.
TEST_F(GdiTest, CaptureBltOnlyWhenAskedForWithOne) {
    const struct {
        const char* value;
        const char* blt;
        bool line;
    } cases[] = {
        {nullptr, "blt 1920x1080", false},
        {"1", "blt 1920x1080 captureblt", true},
        {"0", "blt 1920x1080", false},
        {"yes", "blt 1920x1080", false},
        {"", "blt 1920x1080", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        fake.captureblt = c.value;
        g_lines.clear();
        begin(30);
        std::vector<std::string> want;
        if (c.line)
            want.push_back("eyes(gdi): CAPTUREBLT on: layered windows are copied too (slower; the pointer may flicker)\n");
        EXPECT_EQ(g_lines, want);
        gdi_capture_step(&g);
        gdi_capture_step(&g);
        int blts = 0;
        for (const std::string& e : fake.events)
            if (e.compare(0, 4, "blt ") == 0) {
                EXPECT_EQ(e, c.blt);
                blts++;
            }
        EXPECT_EQ(blts, 2);
    }
}

TEST_F(GdiTest, InitStartsOneThreadWithItsArguments) {
    for (const init_case& c : kInits) {
        SCOPED_TRACE(c.name);
        fake = fake_platform();
        fake.alloc_fails = c.alloc_fails;
        fake.thread_fails = c.thread_fails;
        pr.backend_id = 0;
        pr.compose_cursor = 0;
        EXPECT_EQ(gdi_init(&pr, 45), c.result);
        // Written first, whatever follows; backend_id is the entry point's.
        EXPECT_EQ(pr.backend_id, 0u);
        EXPECT_EQ(pr.compose_cursor, 1);
        EXPECT_EQ(fake.threads, c.alloc_fails ? 0 : 1);
        if (!c.alloc_fails) {
            EXPECT_EQ(fake.thread_entry, (LPTHREAD_START_ROUTINE)gdi_capture_thread);
            EXPECT_EQ(fake.thread_arg, &fake.allocated);
            EXPECT_EQ(fake.allocated.presenter, &pr);
            EXPECT_EQ(fake.allocated.fps, 45);
            EXPECT_EQ(fake.allocated.session, nullptr);
        }
        // On success the thread owns the arguments and its handle is closed;
        // a thread that never started leaves them to be freed here.
        EXPECT_EQ(fake.freed, c.thread_fails ? std::vector<void*>{&fake.allocated} : std::vector<void*>{});
        EXPECT_EQ(fake.closed, c.result ? std::vector<HANDLE>{THREAD} : std::vector<HANDLE>{});
        EXPECT_TRUE(g_lines.empty()) << "gdi_init writes no line of its own";
    }
}

// ---- the cursor drawn into gdi frames ----------------------------------------------
//
// The screen copy holds no cursor; the presenter draws it. Under Wine another
// process's cursor image cannot be read, so this is shown here through the
// cursor module's platform table: a 16 x 16 opaque green cursor with its hot
// spot at (2, 3), shown at screen position (100, 50).

HCURSOR const GREEN_CURSOR = (HCURSOR)(uintptr_t)0xC000;
HBITMAP const CURSOR_COLOR = (HBITMAP)(uintptr_t)0xC100;
HBITMAP const CURSOR_MASK = (HBITMAP)(uintptr_t)0xC200;
const int CUR_SIDE = 16, CUR_X = 100, CUR_Y = 50, HOT_X = 2, HOT_Y = 3;
const uint32_t GREEN = 0xFF00FF00u;  // B 0, G 255, R 0, alpha 255
// An animated cursor of three opaque steps (green, red, blue), as DrawIconEx
// draws it: a step past the last is refused. The green cursor is not
// animated: DrawIconEx ignores the step for it.
HCURSOR const BUSY_CURSOR = (HCURSOR)(uintptr_t)0xC300;
const uint32_t BUSY_STEPS[3] = {0x0000FF00u, 0x00FF0000u, 0x000000FFu};
HCURSOR g_shown = GREEN_CURSOR;  // the cursor GetCursorInfo reports
HDC const STEP_DC = (HDC)(uintptr_t)0xC400;
std::vector<uint32_t> g_step_bits(256 * 256);
std::vector<UINT> g_draws;

BOOL WINAPI c_cursor_info(PCURSORINFO ci) {
    ci->flags = CURSOR_SHOWING;
    ci->hCursor = g_shown;
    ci->ptScreenPos.x = CUR_X;
    ci->ptScreenPos.y = CUR_Y;
    return TRUE;
}
BOOL WINAPI c_icon_info(HICON h, PICONINFO ii) {
    // GetIconInfo of an animated cursor gives its first step: green too.
    if (h != GREEN_CURSOR && h != BUSY_CURSOR) return FALSE;
    memset(ii, 0, sizeof *ii);
    ii->xHotspot = HOT_X;
    ii->yHotspot = HOT_Y;
    ii->hbmColor = CURSOR_COLOR;
    ii->hbmMask = CURSOR_MASK;
    return TRUE;
}
int WINAPI c_get_object(HANDLE h, int size, LPVOID out) {
    BITMAP bm;
    memset(&bm, 0, sizeof bm);
    bm.bmWidth = CUR_SIDE;
    bm.bmHeight = h == CURSOR_MASK ? CUR_SIDE * 2 : CUR_SIDE;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = h == CURSOR_MASK ? 1 : 32;
    memcpy(out, &bm, (size_t)size < sizeof bm ? (size_t)size : sizeof bm);
    return size;
}
int WINAPI c_get_dibits(HDC, HBITMAP bmp, UINT start, UINT rows, LPVOID bits, LPBITMAPINFO bi, UINT) {
    if (!bits) return (int)rows;
    int w = bi->bmiHeader.biWidth;
    if (bi->bmiHeader.biBitCount == 32) {
        uint32_t* p = static_cast<uint32_t*>(bits);
        for (size_t i = 0; i < (size_t)w * rows; i++) p[i] = bmp == CURSOR_COLOR ? GREEN : 0;
    } else {
        memset(bits, 0, (size_t)((w + 31) / 32) * 4 * rows);  // an AND mask of all 0: opaque
    }
    return (int)rows;
}
HDC WINAPI c_get_dc(HWND) { return SCREEN_DC; }
int WINAPI c_release_dc(HWND, HDC) { return 1; }
BOOL WINAPI c_delete(HGDIOBJ) { return TRUE; }
BOOL WINAPI c_draw_icon_ex(HDC dc, int, int, HICON h, int cx, int cy, UINT step, HBRUSH, UINT) {
    EXPECT_EQ(dc, STEP_DC);
    g_draws.push_back(step);
    if (h != BUSY_CURSOR) return TRUE;
    if (step >= 3) return FALSE;
    for (int r = 0; r < cy; r++)
        for (int j = 0; j < cx; j++) g_step_bits[(size_t)r * 256 + j] = BUSY_STEPS[step];
    return TRUE;
}
HDC WINAPI c_create_dc(HDC) { return STEP_DC; }
HBITMAP WINAPI c_create_dib(HDC, const BITMAPINFO*, UINT, void** bits, HANDLE, DWORD) {
    *bits = g_step_bits.data();
    return (HBITMAP)(uintptr_t)0xC500;
}
HGDIOBJ WINAPI c_select(HDC, HGDIOBJ) { return (HGDIOBJ)(uintptr_t)0xC600; }
BOOL WINAPI c_delete_dc(HDC) { return TRUE; }
BOOL WINAPI c_flush(void) { return TRUE; }
DWORD WINAPI c_tick(void) { return F->tick; }

const cursor_os_table fake_cursor_os = {
    c_cursor_info, c_icon_info, c_get_object, c_get_dibits, c_get_dc, c_release_dc, c_delete,
    c_draw_icon_ex, c_create_dc, c_create_dib, c_select, c_delete_dc, c_flush, c_tick,
};

class GdiCursorTest : public ::testing::Test {
protected:
    fake_platform fake;
    os_guard<gdi_os_table> keep_gdi{gdi_os};
    os_guard<capture_os_table> keep_capture{capture_os};
    test_producer prod;
    region_info& region = prod.region;
    presenter& pr = prod.pr;
    present_loop& loop = prod.loop;
    consumer_access& access = prod.access;
    gdi_capture g;
    capture_args args;
    std::vector<uint8_t> frame;

    void SetUp() override {
        F = &fake;
        gdi_os = fake_os;
        capture_os = fake_capture_os;
        g_shown = GREEN_CURSOR;
        g_draws.clear();
        log_set_sink(capture_line);
        ASSERT_EQ(test_producer_open(&prod, 30), 0);
        present_os = present_os_real;  // the passes wait and read the time as the loop's own do
        cursor_os = fake_cursor_os;
        ASSERT_EQ(gdi_init(&pr, 30), 1);  // the fake starts no thread
        args.presenter = &pr;
        args.fps = 30;
        args.session = nullptr;
        gdi_capture_begin(&g, &args);
        present_loop_init(&pr, &loop);  // the loop's state as the backend's init left the presenter
        frame.resize((size_t)DESKRING_CONTRACT_SLOT_BYTES);
    }
    void TearDown() override {
        test_producer_close(&prod);
        log_set_sink(nullptr);
    }
    // One capture turn, then presenter passes until a new frame is in the
    // ring; returns it.
    const uint32_t* capture_and_publish() {
        uint64_t before = region.producer->frame_count;
        gdi_capture_step(&g);
        for (int i = 0; i < 50 && region.producer->frame_count == before; i++) present_pass(&pr, &loop);
        EXPECT_GT(region.producer->frame_count, before);
        consumer_frame f;
        EXPECT_EQ(consumer_read_frame(&access, &f, frame.data(), frame.size(), 4), DESKRING_OK);
        EXPECT_EQ(f.desc.width, 1920u);
        EXPECT_EQ(f.desc.height, 1080u);
        EXPECT_EQ(f.desc.stride, 7680u);
        return reinterpret_cast<const uint32_t*>(frame.data());
    }
    static bool under_cursor(int x, int y) {
        int left = CUR_X - HOT_X, top = CUR_Y - HOT_Y;
        return x >= left && x < left + CUR_SIDE && y >= top && y < top + CUR_SIDE;
    }
    // The frame is copy n of the screen, with the cursor drawn in `colour`
    // (green: the green cursor) or not.
    ::testing::AssertionResult is_copy(const uint32_t* px, int n, bool cursor, uint32_t colour = 0x0000FF00u) {
        for (int y = 0; y < 1080; y++)
            for (int x = 0; x < 1920; x++) {
                uint32_t want = cursor && under_cursor(x, y) ? colour : screen_pixel(x, y, n);
                if ((px[(size_t)y * 1920 + x] & 0x00FFFFFFu) != want)
                    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex
                                                         << px[(size_t)y * 1920 + x] << ", want " << want;
            }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(GdiCursorTest, PresenterDrawsTheCursorIntoGdiFramesUnlessTurnedOff) {
    EXPECT_TRUE(is_copy(capture_and_publish(), 1, true));

    uint32_t seq = 0;
    deskring_control off = {DESKRING_SET_CURSOR, 0, 0, 0, 0};
    ASSERT_EQ(consumer_write_control(&access, &off, &seq), DESKRING_OK);
    EXPECT_TRUE(is_copy(capture_and_publish(), 2, false));

    deskring_control on = {DESKRING_SET_CURSOR, 0, 0, 1, 0};
    ASSERT_EQ(consumer_write_control(&access, &on, &seq), DESKRING_OK);
    EXPECT_TRUE(is_copy(capture_and_publish(), 3, true));
}

// A busy pointer in gdi frames: the published pointer takes the animated
// cursor's next step every 50 ms, back to the first after the last, each
// step drawn once however many frames show it.
TEST_F(GdiCursorTest, AnAnimatedPointerStepsInThePublishedFrames) {
    g_shown = BUSY_CURSOR;
    const struct {
        uint32_t after_ms;  // the clock moves this much before the frame
        int step;           // the step the published pointer shows
        std::vector<UINT> draws;
    } frames[] = {
        {0, 0, {CURSOR_STEP_PROBE, 0, 0}},  // first sight: animated, step 0
        {20, 0, {}},
        {30, 1, {1, 1}},
        {50, 2, {2, 2}},
        {10, 2, {}},
        {40, 0, {3, 0, 0}},  // step 3 refused: the first again
        {50, 1, {1, 1}},
        {50, 2, {2, 2}},
        {50, 0, {0, 0}},     // three steps known: no refused step drawn again
    };
    int n = 1;
    for (const auto& f : frames) {
        SCOPED_TRACE(n);
        fake.tick += f.after_ms;
        g_draws.clear();
        EXPECT_TRUE(is_copy(capture_and_publish(), n++, true, BUSY_STEPS[f.step]));
        EXPECT_EQ(g_draws, f.draws);
    }
}

}  // namespace
