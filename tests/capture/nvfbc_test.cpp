// The nvfbc backend against an in-process fake library: every init path with
// its line and releases, session opening, and the capture loop's rules, one
// step at a time, handing frames to a real presenter.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture/nvfbc.h"
#include "presenter/presenter.h"
#include "support/log.h"
#include "tests/support/os_guard.h"

namespace {

std::vector<std::string> g_lines;
void capture_line(const char* line) { g_lines.push_back(line); }

// 1 when every byte of [p + from, p + to) is zero.
bool zeros(const void* p, size_t from, size_t to) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = from; i < to; i++)
        if (b[i]) return false;
    return true;
}

// What one create + set-up answers.
struct open_answer {
    int32_t create = 0;
    bool iface = true;
    int32_t setup = 0;
    bool buffer = true;
};

// What one grab answers; the frame is filled with `value`, the padding with
// its inverse.
struct grab_answer {
    int32_t r = 0;
    uint32_t w = 0, h = 0, bw = 0;
    uint32_t must_recreate = 0;
    uint32_t value = 0;
};

struct fake_session {
    nvfbc_tosys base;  // first: the method table word
    int id = 0;
    bool released = false;
    std::vector<uint32_t> buffer;
};

// The scripted library and platform. Everything the backend does that can be
// seen from outside is appended to `events` in order.
struct fake_lib {
    DWORD load_error = 0;  // non-zero: the load fails with it
    std::set<std::string> missing;
    int32_t enable = 0;
    int32_t status = 0;
    uint32_t status_flags = 1;
    uint32_t iface_word = 0x5EED0001;
    std::deque<open_answer> opens;  // empty: the default answer
    std::deque<grab_answer> grabs;
    uint32_t tick = 0;      // GetTickCount
    int fail_alloc_at = 0;  // the Nth allocation returns null (1-based; 0: none)
    bool thread_fails = false;

    std::vector<std::string> events;
    std::vector<std::unique_ptr<fake_session>> sessions;
    int allocs = 0;
    std::set<void*> live;
    capture_args* thread_arg = nullptr;
    LPTHREAD_START_ROUTINE thread_body = nullptr;
    HANDLE thread_handle = (HANDLE)0x7788;
};
fake_lib* F;

fake_session* as_fake(nvfbc_tosys* t) { return reinterpret_cast<fake_session*>(t); }

int32_t f_setup(nvfbc_tosys* self, nvfbc_setup_rec* rec) {
    fake_session* s = as_fake(self);
    EXPECT_FALSE(s->released);
    EXPECT_EQ(rec->version, 0x500201F8u);
    EXPECT_EQ(rec->flags, 1u);
    EXPECT_TRUE(zeros(rec, 8, 16));
    EXPECT_TRUE(zeros(rec, 24, 504));
    // The buffer variable has been cleared before the set-up.
    EXPECT_EQ(*rec->buffer_out, nullptr);
    F->events.push_back("setup " + std::to_string(s->id));
    open_answer a = F->opens.empty() ? open_answer() : F->opens.front();
    if (!F->opens.empty()) F->opens.pop_front();
    if (a.setup) return a.setup;
    if (a.buffer) {
        s->buffer.assign(4096 * 64, 0);
        *rec->buffer_out = s->buffer.data();
    }
    return 0;
}

int32_t f_grab(nvfbc_tosys* self, nvfbc_grab_rec* rec) {
    fake_session* s = as_fake(self);
    EXPECT_FALSE(s->released);
    EXPECT_EQ(rec->version, 0x50010200u);
    EXPECT_EQ(rec->flags, 0x10u);
    EXPECT_EQ(rec->wait_ms, 1000u);
    EXPECT_TRUE(zeros(rec, 8, 28));
    EXPECT_TRUE(zeros(rec, 40, 512));
    EXPECT_NE(rec->info, nullptr);
    EXPECT_TRUE(zeros(rec->info, 0, 108));
    F->events.push_back("grab " + std::to_string(s->id));
    EXPECT_FALSE(F->grabs.empty()) << "unscripted grab";
    if (F->grabs.empty()) return -1;
    grab_answer a = F->grabs.front();
    F->grabs.pop_front();
    // Only frames that fit the fake's buffer are drawn; an empty frame leaves it.
    if (a.r == 0 && a.w && a.h && (size_t)a.bw * a.h <= s->buffer.size()) {
        for (uint32_t y = 0; y < a.h; y++)
            for (uint32_t x = 0; x < a.bw; x++) s->buffer[(size_t)y * a.bw + x] = x < a.w ? a.value + y : ~a.value;
    }
    rec->info->width = a.w;
    rec->info->height = a.h;
    rec->info->buffer_width = a.bw;
    rec->info->must_recreate = a.must_recreate;
    return a.r;
}

int32_t f_release(nvfbc_tosys* self) {
    fake_session* s = as_fake(self);
    EXPECT_FALSE(s->released) << "released twice";
    s->released = true;
    F->events.push_back("release " + std::to_string(s->id));
    return 0;
}

const nvfbc_tosys_methods fake_methods = {f_setup, f_grab, nullptr, nullptr, f_release};

int32_t f_set_global_flags(uint32_t v) {
    F->events.push_back("global_flags " + std::to_string(v));
    return 0;
}
int32_t f_enable(uint32_t v) {
    F->events.push_back("enable " + std::to_string(v));
    return F->enable;
}
int32_t f_get_status(nvfbc_status_rec* rec) {
    EXPECT_EQ(rec->version, 0x50020200u);
    EXPECT_TRUE(zeros(rec, 4, 512));
    F->events.push_back("status");
    rec->flags = F->status_flags;
    rec->iface_word = F->iface_word;
    return F->status;
}
int32_t f_create(nvfbc_create_rec* rec) {
    EXPECT_EQ(rec->version, 0x50020200u);
    EXPECT_EQ(rec->interface_type, 0x1204u);
    EXPECT_TRUE(zeros(rec, 8, 512));
    F->events.push_back("create");
    open_answer a = F->opens.empty() ? open_answer() : F->opens.front();
    if (a.create || !a.iface) {
        if (!F->opens.empty()) F->opens.pop_front();
        if (!a.create) rec->tosys = nullptr;
        return a.create;
    }
    F->sessions.emplace_back(new fake_session);
    fake_session* s = F->sessions.back().get();
    s->base.methods = &fake_methods;
    s->id = (int)F->sessions.size();
    rec->tosys = &s->base;
    return 0;
}

HMODULE const FAKE_MODULE = (HMODULE)0x4000;

HMODULE WINAPI f_load(LPCSTR name, HANDLE file, DWORD flags) {
    EXPECT_STREQ(name, "NvFBC64.dll");
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(flags, (DWORD)LOAD_LIBRARY_SEARCH_SYSTEM32);
    F->events.push_back("load");
    return F->load_error ? nullptr : FAKE_MODULE;
}
FARPROC WINAPI f_lookup(HMODULE m, LPCSTR name) {
    EXPECT_EQ(m, FAKE_MODULE);
    F->events.push_back(std::string("lookup ") + name);
    if (F->missing.count(name)) return nullptr;
    std::string n = name;
    void* p = nullptr;
    if (n == "NvFBC_SetGlobalFlags") p = reinterpret_cast<void*>(f_set_global_flags);
    if (n == "NvFBC_Enable") p = reinterpret_cast<void*>(f_enable);
    if (n == "NvFBC_GetStatusEx") p = reinterpret_cast<void*>(f_get_status);
    if (n == "NvFBC_CreateEx") p = reinterpret_cast<void*>(f_create);
    return reinterpret_cast<FARPROC>(p);
}
DWORD WINAPI f_last_error() { return F->load_error; }
HANDLE WINAPI f_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE body, LPVOID arg,
                              DWORD flags, LPDWORD id) {
    EXPECT_EQ(sa, nullptr);
    EXPECT_EQ(stack, 0u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(id, nullptr);
    F->events.push_back("create_thread");
    if (F->thread_fails) return nullptr;
    F->thread_body = body;
    F->thread_arg = static_cast<capture_args*>(arg);
    return F->thread_handle;
}
BOOL WINAPI f_close(HANDLE h) {
    EXPECT_EQ(h, F->thread_handle);
    F->events.push_back("close_handle");
    return TRUE;
}
void WINAPI f_sleep(DWORD ms) { F->events.push_back("sleep " + std::to_string(ms)); }
void* f_alloc(size_t n) {
    if (++F->allocs == F->fail_alloc_at) {
        F->events.push_back("alloc failed");
        return nullptr;
    }
    void* p = malloc(n);
    F->live.insert(p);
    return p;
}
void f_free(void* p) {
    EXPECT_EQ(F->live.count(p), 1u) << "free of a block not allocated here";
    F->live.erase(p);
    F->events.push_back("free");
    free(p);
}

DWORD WINAPI f_tick() { return F->tick; }

const capture_os_table fake_os = {f_load,  f_lookup, f_last_error, f_create_thread,    f_close,
                                  f_sleep, calloc,   f_alloc,      f_free,             f_tick,
                                  GetCurrentProcessId, ProcessIdToSessionId};

// One presenter for the whole suite (its arena is 63 MiB); present_submit
// touches only its capture side.
presenter* g_pr;

class NvfbcTest : public ::testing::Test {
protected:
    os_guard<capture_os_table> keep_capture{capture_os};
    fake_lib fake;
    static void SetUpTestSuite() {
        region_info none;
        memset(&none, 0, sizeof none);
        g_pr = new presenter;
        ASSERT_EQ(present_init(g_pr, &none, 30), 0);
        // A presenter that publishes every new frame (an interval of 0): no
        // step waits for a publication to come due.
        g_pr->pace.rate = present_rate_of(2000000000u, 30);
    }
    static void TearDownTestSuite() {
        present_fini(g_pr);
        delete g_pr;
    }
    void SetUp() override {
        F = &fake;
        capture_os = fake_os;
        g_lines.clear();
        log_set_sink(capture_line);
        g_pr->submit_count = 0;
        g_pr->frame_w = g_pr->frame_h = 0;
        g_pr->backend_id = 0;
        g_pr->compose_cursor = 1;
    }
    void TearDown() override {
        for (void* p : fake.live) free(p);
        log_set_sink(nullptr);
    }
    // Runs init to success and takes the capture thread's place: the loop
    // starts from the arguments the thread would have been given.
    void start(nvfbc_loop* loop) {
        ASSERT_EQ(nvfbc_init(g_pr, 30), 1);
        ASSERT_NE(fake.thread_arg, nullptr);
        nvfbc_loop_begin(loop, fake.thread_arg);
        fake.events.clear();
        g_lines.clear();
    }
    // The 32-bit pixel at (x, y) of the capture buffer, rows packed at width w.
    static uint32_t captured(uint32_t x, uint32_t y, uint32_t w) {
        uint32_t v;
        memcpy(&v, g_pr->capture_buf + ((size_t)y * w + x) * 4, 4);
        return v;
    }
};

const std::vector<std::string> kLookups = {"lookup NvFBC_SetGlobalFlags", "lookup NvFBC_Enable",
                                           "lookup NvFBC_CreateEx", "lookup NvFBC_GetStatusEx"};
std::vector<std::string> with_lookups(std::vector<std::string> tail) {
    std::vector<std::string> v = {"load"};
    v.insert(v.end(), kLookups.begin(), kLookups.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

const char* kCreateFailed = "eyes(nvfbc): CreateEx/ToSysSetUp failed\n";

struct init_case {
    const char* name;
    void (*setup)(fake_lib&);
    std::vector<std::string> lines;
    std::vector<std::string> events;
};

TEST_F(NvfbcTest, InitFailuresLogTheirLineAndReleaseWhatWasBuilt) {
    const std::vector<std::string> upto_status = {"global_flags 2", "enable 1", "status"};
    auto after_status = [&](std::vector<std::string> tail) {
        std::vector<std::string> v = upto_status;
        v.insert(v.end(), tail.begin(), tail.end());
        return with_lookups(v);
    };
    const init_case cases[] = {
        {"library not loaded", [](fake_lib& f) { f.load_error = 126; },
         {"eyes(nvfbc): LoadLibrary NvFBC64.dll failed (126)\n"}, {"load"}},
        {"NvFBC_Enable missing", [](fake_lib& f) { f.missing = {"NvFBC_Enable"}; },
         {"eyes(nvfbc): missing exports\n"}, with_lookups({})},
        {"NvFBC_CreateEx missing", [](fake_lib& f) { f.missing = {"NvFBC_CreateEx"}; },
         {"eyes(nvfbc): missing exports\n"}, with_lookups({})},
        {"NvFBC_GetStatusEx missing", [](fake_lib& f) { f.missing = {"NvFBC_GetStatusEx"}; },
         {"eyes(nvfbc): missing exports\n"}, with_lookups({})},
        {"all missing", [](fake_lib& f) {
             f.missing = {"NvFBC_SetGlobalFlags", "NvFBC_Enable", "NvFBC_CreateEx", "NvFBC_GetStatusEx"};
         },
         {"eyes(nvfbc): missing exports\n"}, with_lookups({})},
        {"enable fails", [](fake_lib& f) { f.enable = -1; },
         {"eyes(nvfbc): NvFBC_Enable failed\n"}, with_lookups({"global_flags 2", "enable 1"})},
        {"enable fails, no global flags", [](fake_lib& f) { f.enable = 5; f.missing = {"NvFBC_SetGlobalFlags"}; },
         {"eyes(nvfbc): NvFBC_Enable failed\n"}, with_lookups({"enable 1"})},
        {"status query fails", [](fake_lib& f) { f.status = -1; },
         {"eyes(nvfbc): capture NOT possible on this GPU/license\n"}, after_status({})},
        {"status ok, bit 0 clear", [](fake_lib& f) { f.status_flags = 0xFFFFFFFE; },
         {"eyes(nvfbc): capture NOT possible on this GPU/license\n"}, after_status({})},
        {"create fails", [](fake_lib& f) { f.opens = {{-1, true, 0, true}}; },
         {kCreateFailed}, after_status({"create"})},
        {"create gives no interface", [](fake_lib& f) { f.opens = {{0, false, 0, true}}; },
         {kCreateFailed}, after_status({"create"})},
        {"set-up fails", [](fake_lib& f) { f.opens = {{0, true, -2, true}}; },
         {kCreateFailed}, after_status({"create", "setup 1", "release 1"})},
        {"set-up gives no buffer", [](fake_lib& f) { f.opens = {{0, true, 0, false}}; },
         {kCreateFailed}, after_status({"create", "setup 1", "release 1"})},
        {"session record not allocated", [](fake_lib& f) { f.fail_alloc_at = 1; },
         {}, after_status({"create", "setup 1", "alloc failed", "release 1"})},
        {"thread arguments not allocated", [](fake_lib& f) { f.fail_alloc_at = 2; },
         {}, after_status({"create", "setup 1", "alloc failed", "release 1", "free"})},
        {"thread not started", [](fake_lib& f) { f.thread_fails = true; },
         {}, after_status({"create", "setup 1", "create_thread", "release 1", "free", "free"})},
    };
    for (const init_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_lib();
        g_lines.clear();
        c.setup(fake);
        EXPECT_EQ(nvfbc_init(g_pr, 30), 0);
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_EQ(fake.events, c.events);
        EXPECT_TRUE(fake.live.empty()) << "heap blocks left allocated";
    }
}

TEST_F(NvfbcTest, InitStartsTheThreadWithItsSessionAndPrintsTheStatusWord) {
    struct {
        const char* name;
        bool global_flags;
        uint32_t iface_word;
        const char* line;
    } cases[] = {
        {"all four exports", true, 0x5EED0001, "eyes(nvfbc): session up (ToSys ARGB/BGRA), iface=0x5eed0001\n"},
        {"no NvFBC_SetGlobalFlags", false, 0x1204, "eyes(nvfbc): session up (ToSys ARGB/BGRA), iface=0x1204\n"},
        {"status word 0", true, 0, "eyes(nvfbc): session up (ToSys ARGB/BGRA), iface=0x0\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_lib();
        g_lines.clear();
        if (!c.global_flags) fake.missing = {"NvFBC_SetGlobalFlags"};
        fake.iface_word = c.iface_word;
        fake.status_flags = 0x80000001;  // only bit 0 counts
        ASSERT_EQ(nvfbc_init(g_pr, 42), 1);
        EXPECT_EQ(g_lines, std::vector<std::string>{c.line});
        std::vector<std::string> tail = {"enable 1", "status", "create", "setup 1", "create_thread", "close_handle"};
        if (c.global_flags) tail.insert(tail.begin(), "global_flags 2");
        EXPECT_EQ(fake.events, with_lookups(tail));
        EXPECT_EQ(g_pr->backend_id, 0u);  // the entry point's, from the table's row
        EXPECT_EQ(g_pr->compose_cursor, 0);

        EXPECT_EQ(fake.thread_body, nvfbc_capture_thread);
        ASSERT_NE(fake.thread_arg, nullptr);
        EXPECT_EQ(fake.thread_arg->presenter, g_pr);
        EXPECT_EQ(fake.thread_arg->fps, 42);
        nvfbc_session* s = static_cast<nvfbc_session*>(fake.thread_arg->session);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(fake.sessions.size(), 1u);
        EXPECT_EQ(s->tosys, &fake.sessions[0]->base);
        EXPECT_EQ(s->buffer, fake.sessions[0]->buffer.data());
        EXPECT_EQ(reinterpret_cast<void*>(s->create_ex), reinterpret_cast<void*>(f_create));
        // Two blocks handed over: the session record and the arguments.
        EXPECT_EQ(fake.live.size(), 2u);

        // The thread frees its arguments on entry and keeps the session.
        nvfbc_loop loop;
        fake.events.clear();
        nvfbc_loop_begin(&loop, fake.thread_arg);
        EXPECT_EQ(fake.events, std::vector<std::string>{"free"});
        EXPECT_EQ(fake.live.size(), 1u);
        EXPECT_EQ(fake.live.count(s), 1u);
        EXPECT_EQ(loop.presenter, g_pr);
        EXPECT_EQ(loop.session, s);
        EXPECT_EQ(loop.tosys, s->tosys);
        EXPECT_EQ(loop.buffer, s->buffer);
        for (void* p : fake.live) free(p);
        fake.live.clear();
    }
}

TEST_F(NvfbcTest, OpenSessionLeavesTheBufferVariableAloneOnlyWhenCreateFails) {
    void* const sentinel = (void*)0x1234;
    struct {
        const char* name;
        open_answer answer;
        bool opened;
        bool cleared;  // the buffer variable was set to null
    } cases[] = {
        {"create fails", {-1, true, 0, true}, false, false},
        {"no interface", {0, false, 0, true}, false, false},
        {"set-up fails", {0, true, -1, true}, false, true},
        {"no buffer", {0, true, 0, false}, false, true},
        {"opened", {}, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_lib();
        fake.opens = {c.answer};
        void* buffer = sentinel;
        nvfbc_tosys* t = nvfbc_open_session(f_create, &buffer);
        EXPECT_EQ(t != nullptr, c.opened);
        if (c.opened) {
            EXPECT_EQ(t, &fake.sessions[0]->base);
            EXPECT_EQ(buffer, fake.sessions[0]->buffer.data());
        } else {
            EXPECT_EQ(buffer, c.cleared ? nullptr : sentinel);
            for (auto& s : fake.sessions) EXPECT_TRUE(s->released);
        }
        EXPECT_TRUE(g_lines.empty());
    }
}

TEST_F(NvfbcTest, SuccessfulGrabSubmitsAtBufferStrideAndNeverPauses) {
    nvfbc_loop loop;
    start(&loop);
    // Buffer rows of 24 pixels carrying a 17-pixel frame, then an exact fit,
    // then a frame flagged for recreation after a successful grab.
    fake.grabs = {{0, 17, 5, 24, 0, 100}, {0, 32, 3, 32, 0, 200}, {0, 8, 2, 8, 1, 300}};
    nvfbc_capture_step(&loop);
    EXPECT_EQ(g_pr->submit_count, 1u);
    EXPECT_EQ(g_pr->frame_w, 17u);
    EXPECT_EQ(g_pr->frame_h, 5u);
    for (uint32_t y = 0; y < 5; y++)
        for (uint32_t x = 0; x < 17; x++) ASSERT_EQ(captured(x, y, 17), 100 + y) << x << "," << y;

    nvfbc_capture_step(&loop);
    EXPECT_EQ(g_pr->submit_count, 2u);
    EXPECT_EQ(g_pr->frame_w, 32u);
    EXPECT_EQ(captured(31, 2, 32), 202u);

    // The must-recreate word is ignored after a grab that returned 0.
    nvfbc_capture_step(&loop);
    EXPECT_EQ(g_pr->submit_count, 3u);
    EXPECT_EQ(captured(7, 1, 8), 301u);

    EXPECT_EQ(fake.events, (std::vector<std::string>{"grab 1", "grab 1", "grab 1"}));
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(NvfbcTest, EmptyFrameIsNotSubmittedAndTheNextGrabFollowsAtOnce) {
    nvfbc_loop loop;
    start(&loop);
    fake.grabs = {{0, 0, 720, 1280, 0, 1}, {0, 1280, 0, 1280, 0, 2}, {0, 0, 0, 0, 1, 3}};
    for (int i = 0; i < 3; i++) nvfbc_capture_step(&loop);
    EXPECT_EQ(g_pr->submit_count, 0u);
    EXPECT_EQ(g_pr->frame_w, 0u);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"grab 1", "grab 1", "grab 1"}));
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(NvfbcTest, FailedGrabEitherPausesOrRecreates) {
    struct {
        const char* name;
        grab_answer grab;
        std::vector<std::string> lines;
        std::vector<std::string> events;
    } cases[] = {
        {"invalidated", {-3, 0, 0, 0, 0, 0}, {"eyes(nvfbc): session invalidated (r=-3), recreating\n"},
         {"grab 1", "release 1", "create", "setup 2"}},
        {"invalidated, word set too", {-3, 0, 0, 0, 1, 0}, {"eyes(nvfbc): session invalidated (r=-3), recreating\n"},
         {"grab 1", "release 1", "create", "setup 2"}},
        {"other failure with the word", {-7, 0, 0, 0, 1, 0}, {"eyes(nvfbc): session invalidated (r=-7), recreating\n"},
         {"grab 1", "release 1", "create", "setup 2"}},
        {"positive failure with the word", {12, 0, 0, 0, 0x100, 0},
         {"eyes(nvfbc): session invalidated (r=12), recreating\n"}, {"grab 1", "release 1", "create", "setup 2"}},
        {"other failure", {-7, 0, 0, 0, 0, 0}, {}, {"grab 1", "sleep 50"}},
        {"-2 without the word", {-2, 0, 0, 0, 0, 0}, {}, {"grab 1", "sleep 50"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_lib();
        nvfbc_loop loop;
        start(&loop);
        fake.grabs = {c.grab};
        nvfbc_capture_step(&loop);
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_EQ(fake.events, c.events);
        EXPECT_EQ(g_pr->submit_count, 0u);
        EXPECT_EQ(loop.recreating, 0);
        // The next grab goes to the session now current, whose buffer is
        // the one submitted from.
        fake_session* now = fake.sessions.back().get();
        EXPECT_EQ(loop.tosys, &now->base);
        EXPECT_EQ(loop.session->tosys, &now->base);
        EXPECT_EQ(loop.buffer, now->buffer.data());
        EXPECT_EQ(loop.session->buffer, now->buffer.data());
        fake.events.clear();
        fake.grabs = {{0, 4, 4, 4, 0, 9}};
        nvfbc_capture_step(&loop);
        EXPECT_EQ(fake.events, std::vector<std::string>{"grab " + std::to_string(now->id)});
        EXPECT_EQ(g_pr->submit_count, 1u);
        EXPECT_EQ(captured(3, 3, 4), 12u);
        g_pr->submit_count = 0;
        for (void* p : fake.live) free(p);
        fake.live.clear();
    }
}

TEST_F(NvfbcTest, RecreationRetriesEvery200msWithOneLine) {
    nvfbc_loop loop;
    start(&loop);
    fake.grabs = {{-3, 0, 0, 0, 0, 0}};
    // Every way an open can fail, then success.
    fake.opens = {{-1, true, 0, true}, {0, false, 0, true}, {0, true, -5, true}, {0, true, 0, false},
                  {-1, true, 0, true}};
    nvfbc_capture_step(&loop);  // grab, release, first attempt
    EXPECT_EQ(loop.recreating, 1);
    for (int i = 0; i < 4; i++) nvfbc_capture_step(&loop);
    EXPECT_EQ(loop.recreating, 1);
    nvfbc_capture_step(&loop);  // this one opens session 4
    EXPECT_EQ(loop.recreating, 0);

    EXPECT_EQ(g_lines, std::vector<std::string>{"eyes(nvfbc): session invalidated (r=-3), recreating\n"});
    const std::vector<std::string> expect = {
        "grab 1", "release 1",
        "create", "sleep 200",                          // create fails
        "create", "sleep 200",                          // no interface
        "create", "setup 2", "release 2", "sleep 200",  // set-up fails
        "create", "setup 3", "release 3", "sleep 200",  // no buffer
        "create", "sleep 200",                          // create fails
        "create", "setup 4",                            // opened
    };
    EXPECT_EQ(fake.events, expect);
    ASSERT_EQ(fake.sessions.size(), 4u);
    EXPECT_EQ(loop.session->tosys, &fake.sessions[3]->base);
    EXPECT_EQ(loop.buffer, fake.sessions[3]->buffer.data());

    // A second invalidation is a new event and gets its own line.
    fake.events.clear();
    fake.grabs = {{-3, 0, 0, 0, 0, 0}};
    nvfbc_capture_step(&loop);
    EXPECT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"grab 4", "release 4", "create", "setup 5"}));
}

TEST_F(NvfbcTest, FailurePausesRepeatWithoutLines) {
    nvfbc_loop loop;
    start(&loop);
    fake.grabs = {{-1, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0}, {0, 2, 2, 2, 0, 5}, {-1, 0, 0, 0, 0, 0}};
    for (int i = 0; i < 4; i++) nvfbc_capture_step(&loop);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"grab 1", "sleep 50", "grab 1", "sleep 50", "grab 1", "grab 1",
                                                     "sleep 50"}));
    EXPECT_EQ(g_pr->submit_count, 1u);
    EXPECT_TRUE(g_lines.empty());
}

// Failed grabs (and failed attempts to reopen) for a second: the failing line
// once; the next good grab: the recovered line once.
TEST_F(NvfbcTest, CaptureFailingForASecondIsSaidOnceAndSoIsRecovery) {
    const std::string GRAB = "eyes(nvfbc): capture failing for 1 s (grab)\n";
    const std::string OK = "eyes(nvfbc): capture recovered\n";
    struct {
        const char* name;
        const char* turns;  // per turn: 'f' grab fails, '.' good grab
        uint32_t dt;
        std::vector<std::string> lines;
        const char* blocked;  // per turn, after it: 'B' the presenter is told capture is blocked (failing)
    } cases[] = {
        {"shorter than a second says nothing", ".fffff.", 199, {}, "-------"},
        {"a second says it once", ".ffffffffff", 200, {GRAB}, "------BBBBB"},
        {"recovery says it once", ".ffffff..f.", 200, {GRAB, OK}, "------B----"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_lib();
        fake.tick = 0xFFFFFF00u;
        nvfbc_loop loop;
        start(&loop);
        std::string blocked;
        for (const char* t = c.turns; *t; t++) {
            fake.grabs = {*t == 'f' ? grab_answer{-1, 0, 0, 0, 0, 0} : grab_answer{0, 2, 2, 2, 0, 5}};
            nvfbc_capture_step(&loop);
            fake.tick += c.dt;
            uint32_t flags = g_pr->capture_flags;
            if (flags != 0 && flags != (DESKRING_CONTRACT_CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_FAILING))
                ADD_FAILURE() << "capture_flags " << flags;
            blocked += flags ? 'B' : '-';
        }
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_EQ(blocked, c.blocked);
        for (void* p : fake.live) free(p);
        fake.live.clear();
    }
    // A session that cannot be reopened for a second is failing too.
    fake = fake_lib();
    nvfbc_loop loop;
    start(&loop);
    fake.grabs = {{-3, 0, 0, 0, 0, 0}};
    fake.opens = {{-1, true, 0, true}, {-1, true, 0, true}, {-1, true, 0, true}, {-1, true, 0, true},
                  {-1, true, 0, true}, {-1, true, 0, true}};
    for (int i = 0; i < 6; i++) {
        nvfbc_capture_step(&loop);
        fake.tick += 200;
    }
    EXPECT_EQ(g_lines, (std::vector<std::string>{"eyes(nvfbc): session invalidated (r=-3), recreating\n",
                                                 "eyes(nvfbc): capture failing for 1 s (CreateEx/ToSysSetUp)\n"}));
    fake.grabs = {{0, 2, 2, 2, 0, 5}};
    nvfbc_capture_step(&loop);  // opens
    nvfbc_capture_step(&loop);  // grabs
    EXPECT_EQ(g_lines.back(), OK);
}

}  // namespace
