// Program entry: default frame rate, the backend walk with EYES, the
// no-backend path and the hand-over to the presenter loop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/entry.h"
#include "deskring/deskring.h"
#include "capture/dda.h"
#include "capture/gdi.h"
#include "capture/nvfbc.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"
#include "tests/support/os_guard.h"

namespace {

std::vector<std::string> g_lines;
void capture_line(const char* l) { g_lines.push_back(l); }

TEST(AppFpsTest, DefaultFrameRateFromFirstArgument) {
    struct { std::vector<const char*> args; int32_t fps; } cases[] = {
        {{}, 30}, {{""}, 30}, {{"0"}, 30}, {{"-5"}, 30}, {{"abc"}, 30}, {{"12abc"}, 12},
        {{" 60"}, 60}, {{"1000"}, 1000}, {{"1"}, 1}, {{"45", "99"}, 45},
    };
    for (auto& c : cases) {
        std::vector<char*> argv = {(char*)"deskring.exe"};
        for (const char* a : c.args) argv.push_back((char*)a);
        argv.push_back(nullptr);
        EXPECT_EQ(app_default_fps((int)c.args.size() + 1, argv.data()), c.fps)
            << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

// ---- the walk -------------------------------------------------------------------

const char* g_eyes;
bool g_eyes_set;
const char* fake_env(const char* name) { return strcmp(name, "EYES") == 0 && g_eyes_set ? g_eyes : nullptr; }

struct backend_script {
    int result;
    uint32_t backend_id;
    int32_t compose_cursor;
};
backend_script g_script[3];
std::vector<std::string> g_calls;
// Timer requests and backend inits, in the order they happen.
std::vector<std::string> g_order;
int32_t g_fps_seen;
presenter* g_run_with;
uint32_t g_header_backend_at_run;
int32_t g_compose_at_run, g_default_fps_at_run;

template <int I>
int fake_init(presenter* pr, int32_t fps) {
    static const char* names[3] = {"nvfbc", "dda", "gdi"};
    g_calls.push_back(names[I]);
    g_order.push_back(std::string("init ") + names[I]);
    g_fps_seen = fps;
    pr->backend_id = g_script[I].backend_id;
    pr->compose_cursor = g_script[I].compose_cursor;
    return g_script[I].result;
}
const eyes_backend g_table[3] = {{BACKEND_NVFBC, "nvfbc", fake_init<0>}, {BACKEND_DDA, "dda", fake_init<1>}, {BACKEND_GDI, "gdi", fake_init<2>}};
const eyes_backend* fake_backends(int32_t* count) { *count = 3; return g_table; }
void fake_run(presenter* pr) {
    g_run_with = pr;
    g_header_backend_at_run = ((volatile producer_header*)pr->contract.producer)->backend_id;
    g_compose_at_run = pr->compose_cursor;
    g_default_fps_at_run = pr->default_fps;
}

// ---- process timing ----------------------------------------------------------------

struct timing_script {
    bool have_winmm;
    bool have_begin_period;
    UINT begin_period_result;  // 0: TIMERR_NOERROR
    bool have_set_information;
    BOOL set_information_result;
};
const timing_script TIMING_OK = {true, true, 0, true, TRUE};
timing_script g_timing;
PROCESS_POWER_THROTTLING_STATE g_throttling;
HANDLE g_throttling_process;
HMODULE const FAKE_WINMM = (HMODULE)0x3300;
HMODULE const FAKE_KERNEL32 = (HMODULE)0x4400;
HANDLE const FAKE_PROCESS = (HANDLE)0x5500;

UINT WINAPI fake_begin_period(UINT ms) {
    g_order.push_back("timeBeginPeriod " + std::to_string(ms));
    return g_timing.begin_period_result;
}
BOOL WINAPI fake_set_information(HANDLE process, PROCESS_INFORMATION_CLASS cls, LPVOID info, DWORD size) {
    g_order.push_back("SetProcessInformation " + std::to_string((int)cls) + " " + std::to_string(size));
    g_throttling_process = process;
    if (size == sizeof g_throttling) memcpy(&g_throttling, info, size);
    return g_timing.set_information_result;
}
HMODULE WINAPI fake_load_library(LPCSTR name, HANDLE file, DWORD flags) {
    g_order.push_back(std::string("load ") + name +
                      (file == NULL && flags == LOAD_LIBRARY_SEARCH_SYSTEM32 ? " from system32" : " from elsewhere"));
    return strcmp(name, "winmm.dll") == 0 && g_timing.have_winmm ? FAKE_WINMM : NULL;
}
HMODULE WINAPI fake_module_handle(LPCSTR name) { return strcmp(name, "kernel32.dll") == 0 ? FAKE_KERNEL32 : NULL; }
FARPROC WINAPI fake_proc_address(HMODULE lib, LPCSTR name) {
    void* f = NULL;
    if (lib == FAKE_WINMM && strcmp(name, "timeBeginPeriod") == 0 && g_timing.have_begin_period)
        f = reinterpret_cast<void*>(fake_begin_period);
    if (lib == FAKE_KERNEL32 && strcmp(name, "SetProcessInformation") == 0 && g_timing.have_set_information)
        f = reinterpret_cast<void*>(fake_set_information);
    return reinterpret_cast<FARPROC>(f);
}
HANDLE WINAPI fake_current_process(void) { return FAKE_PROCESS; }
DWORD const FAKE_PID = 4242;
DWORD g_session = 1;
BOOL g_session_known = TRUE;
DWORD WINAPI fake_process_id(void) { return FAKE_PID; }
BOOL WINAPI fake_session_of(DWORD pid, DWORD* session) {
    EXPECT_EQ(pid, FAKE_PID);
    if (!g_session_known) return FALSE;
    *session = g_session;
    return TRUE;
}

// The region is kept after region_destroy so its header can be read.
void* g_region_block;
LPVOID WINAPI keeping_alloc(LPVOID a, SIZE_T n, DWORD t, DWORD p) {
    void* b = VirtualAlloc(a, n, t & ~(DWORD)MEM_LARGE_PAGES, p);
    if (n == 104857600 || n == DESKRING_CONTRACT_REGION_BYTES) g_region_block = b;
    return b;
}
BOOL WINAPI keeping_free(LPVOID, SIZE_T, DWORD) { return TRUE; }
BOOL WINAPI no_unlock(LPVOID, SIZE_T) { return TRUE; }

class AppTest : public ::testing::Test {
protected:
    os_guard<app_os_table> keep_app{app_os};
    os_guard<capture_os_table> keep_capture{capture_os};
    os_guard<region_os_table> keep_region{region_os};
    void SetUp() override { install_fakes(); }
    // A case of a table starts as a test does: the region of the case before
    // released, the tables as they were, the fakes installed afresh.
    void next_case() {
        release_region();
        keep_app.restore();
        keep_capture.restore();
        keep_region.restore();
        install_fakes();
    }
    void install_fakes() {
        g_lines.clear();
        g_calls.clear();
        g_order.clear();
        g_timing = TIMING_OK;
        memset(&g_throttling, 0xEE, sizeof g_throttling);
        g_throttling_process = NULL;
        g_eyes_set = false;
        g_run_with = nullptr;
        g_region_block = nullptr;
        for (auto& s : g_script) s = {0, 0, 1};
        app_os.get_env = fake_env;
        app_os.get_backends = fake_backends;
        app_os.present_run = fake_run;
        capture_os.load_library_ex = fake_load_library;
        app_os.get_module_handle = fake_module_handle;
        capture_os.get_proc_address = fake_proc_address;
        app_os.get_current_process = fake_current_process;
        capture_os.get_current_process_id = fake_process_id;
        capture_os.process_id_to_session_id = fake_session_of;
        g_session = 1;
        g_session_known = TRUE;
        region_os.virtual_alloc = keeping_alloc;
        region_os.virtual_free = keeping_free;
        region_os.virtual_unlock = no_unlock;
        log_set_sink(capture_line);
    }
    void TearDown() override {
        release_region();
        log_set_sink(nullptr);
    }
    void release_region() {
        if (g_region_block) VirtualFree(g_region_block, 0, MEM_RELEASE);
        g_region_block = nullptr;
    }
    int run(std::vector<const char*> args = {}) {
        std::vector<char*> argv = {(char*)"deskring.exe"};
        for (const char* a : args) argv.push_back((char*)a);
        argv.push_back(nullptr);
        return app_main((int)args.size() + 1, argv.data());
    }
    // Lines after the region's own.
    std::vector<std::string> walk_lines() {
        std::vector<std::string> out;
        for (const std::string& l : g_lines)
            if (l.rfind("region: ", 0) != 0) out.push_back(l);
        return out;
    }
    const producer_header* header() {
        const uintptr_t mask = (uintptr_t)(DESKRING_CONTRACT_ALIGN - 1);
        uintptr_t base = ((uintptr_t)g_region_block + mask) & ~mask;
        return (const producer_header*)base;
    }
};

struct eyes_case {
    const char* name;
    bool set;
    const char* value;
    std::vector<std::string> tried;
};

TEST_F(AppTest, EyesFilterAndNoBackendPath) {
    const eyes_case cases[] = {
        {"unset", false, nullptr, {"nvfbc", "dda", "gdi"}},
        {"DDA", true, "DDA", {"dda"}},
        {"Dda", true, "Dda", {"dda"}},
        {"gDi", true, "gDi", {"gdi"}},
        {"bogus", true, "bogus", {}},
        {"empty", true, "", {}},
        {"prefix of a name", true, "nv", {}},
    };
    for (const eyes_case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        g_eyes_set = c.set;
        g_eyes = c.value;
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(g_calls, c.tried);
        std::vector<std::string> expect;
        for (const std::string& n : c.tried) {
            expect.push_back("eyes: trying " + n + "\n");
            expect.push_back("eyes: " + n + " unavailable\n");
        }
        expect.push_back("eyes: no capture backend available\n");
        EXPECT_EQ(walk_lines(), expect);
        EXPECT_EQ(g_run_with, nullptr);
        ASSERT_NE(g_region_block, nullptr);
        EXPECT_EQ(header()->status, 4u);
        EXPECT_EQ(header()->error, 2u);
        EXPECT_EQ(header()->backend_id, 0u);
        EXPECT_EQ(header()->start_count, 0u);
        EXPECT_EQ(header()->latest_slot, 0xFFFFFFFFu);
    }
}

TEST_F(AppTest, FirstBackendThatStartsGetsThePresenter) {
    // nvfbc fails after writing its choices; dda starts. What the inits
    // write into backend_id (7) does not count: the header gets dda's row id.
    g_script[0] = {0, 7, 0};
    g_script[1] = {1, 7, 1};
    run({"48"});
    EXPECT_EQ(g_calls, (std::vector<std::string>{"nvfbc", "dda"}));
    EXPECT_EQ(walk_lines(), (std::vector<std::string>{"eyes: trying nvfbc\n", "eyes: nvfbc unavailable\n",
                                                      "eyes: trying dda\n"}));
    ASSERT_NE(g_run_with, nullptr);
    EXPECT_EQ(g_header_backend_at_run, 2u);
    EXPECT_EQ(g_compose_at_run, 1);
    EXPECT_EQ(g_fps_seen, 48);
    EXPECT_EQ(g_default_fps_at_run, 48);
    EXPECT_EQ(header()->status, 0u);  // the loop writes status, not the entry
}

TEST_F(AppTest, FilteredBackendThatFailsEndsTheWalk) {
    g_eyes_set = true;
    g_eyes = "NVFBC";
    g_script[1] = {1, 2, 1};  // would start, but is not tried
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(g_calls, std::vector<std::string>{"nvfbc"});
    EXPECT_EQ(header()->status, 4u);
}

TEST_F(AppTest, RegionFailureEndsBeforeAnything) {
    region_os.virtual_alloc = [](LPVOID, SIZE_T, DWORD, DWORD) -> LPVOID { return nullptr; };
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(g_lines.back(), "main: region_create failed\n");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(g_order.empty());
}

TEST_F(AppTest, PresenterFailureReleasesRegion) {
    static int frees;
    frees = 0;
    os_guard<present_os_table> keep_present{present_os};
    present_os.virtual_alloc = [](LPVOID, SIZE_T, DWORD, DWORD) -> LPVOID { return nullptr; };
    region_os.virtual_free = [](LPVOID, SIZE_T, DWORD) -> BOOL { frees++; return TRUE; };
    EXPECT_EQ(run(), 1);
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[g_lines.size() - 2].rfind("present: arena VirtualAlloc 63 MiB failed (", 0), 0u);
    EXPECT_EQ(g_lines.back(), "main: present_init failed\n");
    EXPECT_EQ(frees, 1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(header()->status, 0u);
}

TEST_F(AppTest, TimerResolutionOnceBeforeTheFirstBackend) {
    const std::vector<std::string> timing = {
        "load winmm.dll from system32", "timeBeginPeriod 1",
        "SetProcessInformation " + std::to_string((int)ProcessPowerThrottling) + " " +
            std::to_string(sizeof(PROCESS_POWER_THROTTLING_STATE))};
    struct {
        const char* name;
        bool eyes_set;
        const char* eyes;
        int starts;  // index of the backend that starts, -1 none
        std::vector<std::string> inits;
    } cases[] = {
        {"all tried, none starts", false, nullptr, -1, {"init nvfbc", "init dda", "init gdi"}},
        {"dda starts", false, nullptr, 1, {"init nvfbc", "init dda"}},
        {"the first starts", false, nullptr, 0, {"init nvfbc"}},
        {"EYES names none", true, "bogus", -1, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        g_eyes_set = c.eyes_set;
        g_eyes = c.eyes;
        if (c.starts >= 0) g_script[c.starts] = {1, 2, 1};
        run();
        std::vector<std::string> expect = timing;
        expect.insert(expect.end(), c.inits.begin(), c.inits.end());
        EXPECT_EQ(g_order, expect);
        EXPECT_EQ(g_throttling_process, FAKE_PROCESS);
        EXPECT_EQ(g_throttling.Version, (ULONG)PROCESS_POWER_THROTTLING_CURRENT_VERSION);
        EXPECT_EQ(g_throttling.ControlMask,
                  (ULONG)(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION | PROCESS_POWER_THROTTLING_EXECUTION_SPEED));
        EXPECT_EQ(g_throttling.StateMask, 0u);
        for (const std::string& l : g_lines) EXPECT_EQ(l.rfind("main: ", 0), std::string::npos) << l;
    }
}

// Session 0 is said once, before the walk; any other session, or none to be
// had, says nothing, and the walk is the same.
TEST_F(AppTest, SessionZeroIsSaidOnceAtStart) {
    const std::string zero = "main: running in session 0 (no user's desktop); capture shows session 0's own desktop\n";
    struct {
        const char* name;
        DWORD session;
        BOOL known;
        bool line;
    } cases[] = {{"session 0", 0, TRUE, true}, {"session 1", 1, TRUE, false}, {"session 7", 7, TRUE, false},
                 {"session unknown", 0, FALSE, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        g_session = c.session;
        g_session_known = c.known;
        g_script[2] = {1, 3, 1};  // gdi starts
        run();
        int said = 0;
        size_t at = 0, trying = 0;
        for (size_t i = 0; i < g_lines.size(); i++) {
            if (g_lines[i] == zero) said++, at = i;
            if (g_lines[i] == "eyes: trying nvfbc\n" && !trying) trying = i;
        }
        EXPECT_EQ(said, c.line ? 1 : 0);
        if (c.line) {
            EXPECT_LT(at, trying);
        }
        ASSERT_NE(g_run_with, nullptr);
    }
}

TEST_F(AppTest, TimerRequestFailureIsOneLineAndNothingElse) {
    const std::string failed = "main: timeBeginPeriod failed\n";
    struct {
        const char* name;
        timing_script timing;
        bool line;
    } cases[] = {
        {"granted", TIMING_OK, false},
        {"no winmm.dll", {false, true, 0, true, TRUE}, true},
        {"no timeBeginPeriod", {true, false, 0, true, TRUE}, true},
        {"refused", {true, true, 97 /* TIMERR_NOCANDO */, true, TRUE}, true},
        {"no SetProcessInformation", {true, true, 0, false, TRUE}, false},
        {"throttling setting refused", {true, true, 0, true, FALSE}, false},
        {"nothing at all", {false, false, 97, false, FALSE}, true},
    };
    std::vector<std::string> granted_walk;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        g_timing = c.timing;
        g_script[2] = {1, 7, 1};  // gdi starts (its row's id reported, not the init's 7)
        run({"25"});
        // The walk and the hand-over are the same with or without the request.
        std::vector<std::string> walk;
        int failed_lines = 0;
        for (const std::string& l : walk_lines()) {
            if (l == failed) failed_lines++;
            else walk.push_back(l);
        }
        if (granted_walk.empty()) granted_walk = walk;
        EXPECT_EQ(walk, granted_walk);
        EXPECT_EQ(failed_lines, c.line ? 1 : 0);
        ASSERT_NE(g_run_with, nullptr);
        EXPECT_EQ(g_header_backend_at_run, 3u);
        EXPECT_EQ(g_default_fps_at_run, 25);
    }
}

TEST(AppTimerRealTest, RealPlatformGrantsTheRequestQuietly) {
    // The real table against this platform: winmm is in the system directory
    // and grants 1 ms, so no line.
    g_lines.clear();
    log_set_sink(capture_line);
    app_timer_setup();
    log_set_sink(nullptr);
    EXPECT_TRUE(g_lines.empty()) << (g_lines.empty() ? "" : g_lines[0]);
}

// ---- the real backend table ------------------------------------------------------

// The real table with each row's init replaced by one that records the row,
// writes the row's id as a failing init may, and fails: the walk over the
// product's own rows, without starting a backend.
const int MAX_ROWS = 4;
eyes_backend g_rows[MAX_ROWS];
int32_t g_row_count;
template <int I>
int row_init(presenter* pr, int32_t) {
    g_calls.push_back(g_rows[I].name);
    pr->backend_id = g_rows[I].id;
    return 0;
}
const backend_init ROW_INITS[MAX_ROWS] = {row_init<0>, row_init<1>, row_init<2>, row_init<3>};
const eyes_backend* real_rows(int32_t* count) {
    const eyes_backend* real = eyes_get_backends(&g_row_count);
    for (int32_t i = 0; i < g_row_count && i < MAX_ROWS; i++) g_rows[i] = {real[i].id, real[i].name, ROW_INITS[i]};
    *count = g_row_count;
    return g_rows;
}

TEST_F(AppTest, WalkOverTheRealTable) {
    const eyes_case cases[] = {
        {"unset: every row, in the order tried", false, nullptr, {"nvfbc", "dda", "gdi"}},
        {"GDI", true, "GDI", {"gdi"}},
        {"Dda", true, "Dda", {"dda"}},
        {"nVfBc", true, "nVfBc", {"nvfbc"}},
        {"no row", true, "gd", {}},
    };
    for (const eyes_case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        app_os.get_backends = real_rows;
        g_eyes_set = c.set;
        g_eyes = c.value;
        EXPECT_EQ(run(), 1);
        ASSERT_LE(g_row_count, MAX_ROWS);
        EXPECT_EQ(g_calls, c.tried);
        std::vector<std::string> trying;
        for (const std::string& l : walk_lines())
            if (l.rfind("eyes: trying ", 0) == 0) trying.push_back(l.substr(13, l.size() - 14));
        EXPECT_EQ(trying, c.tried);
        EXPECT_EQ(header()->backend_id, 0u);  // a failed init's id is not reported
    }
}

// Each row's id names the row (deskring_backend_name, what the tools print), ids
// are distinct contract values, and each row's init is its own backend's.
TEST(BackendTableTest, IdsNamesAndInitsAgree) {
    int32_t count = 0;
    const eyes_backend* t = eyes_get_backends(&count);
    ASSERT_GE(count, 1);
    for (int32_t i = 0; i < count; i++) {
        SCOPED_TRACE(t[i].name);
        EXPECT_NE(t[i].id, (uint32_t)BACKEND_NONE);
        EXPECT_STREQ(deskring_backend_name(t[i].id), t[i].name);
        for (const char* c = t[i].name; *c; c++) EXPECT_FALSE(*c >= 'A' && *c <= 'Z');
        for (int32_t j = 0; j < i; j++) EXPECT_NE(t[i].id, t[j].id);
    }
    EXPECT_STREQ(deskring_backend_name(BACKEND_NONE), "none");
    EXPECT_STREQ(deskring_backend_name(0x7FFF), "unknown");

    // Each init, stopped at its first platform step, shows whose it is:
    // nvfbc's and dda's each say so in their one line (the library they could
    // not load), and gdi's, which loads no library, asks for its memory,
    // silently. None
    // writes an id: the entry point reports the row's.
    log_sink_fn old = log_set_sink(capture_line);
    static bool gdi_asked;
    for (int32_t i = 0; i < count; i++) {
        SCOPED_TRACE(t[i].name);
        g_lines.clear();
        gdi_asked = false;
        presenter pr;
        memset(&pr, 0, sizeof pr);
        os_guard<capture_os_table> keep_capture{capture_os};
        capture_os.load_library_ex = [](LPCSTR, HANDLE, DWORD) -> HMODULE { return NULL; };
        capture_os.get_last_error = []() -> DWORD { return 126; };
        capture_os.malloc_fn = [](size_t) -> void* {
            gdi_asked = true;
            return nullptr;
        };
        EXPECT_EQ(t[i].init(&pr, 30), 0);
        EXPECT_EQ(pr.backend_id, 0u);
        std::string own = std::string("eyes(") + t[i].name + "): ";
        if (gdi_asked) {
            EXPECT_STREQ(t[i].name, "gdi");
            EXPECT_TRUE(g_lines.empty());
        } else {
            ASSERT_EQ(g_lines.size(), 1u);
            EXPECT_EQ(g_lines[0].rfind(own, 0), 0u) << g_lines[0];
        }
    }
    log_set_sink(old);
}

}  // namespace
