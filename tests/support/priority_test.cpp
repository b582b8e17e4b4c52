// Capture priority: the request itself through its platform table (task
// class, fallback, the one failure line), and where the threads make it: first
// thing at the start of each capture thread and of the presenter loop, with a
// failure changing nothing but that one line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/dda.h"
#include "capture/gdi.h"
#include "capture/nvfbc.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "support/log.h"
#include "support/priority.h"
#include "tests/support/os_guard.h"
#include "tests/support/system_text.h"

namespace {

std::vector<std::string> g_lines;
void capture_line(const char* l) { g_lines.push_back(l); }

// Everything the fakes see, in order.
std::vector<std::string> g_events;

// What the fake platform does.
struct priority_script {
    bool have_avrt;     // avrt.dll loads
    bool have_export;   // it has AvSetMmThreadCharacteristicsA
    bool task_ok;       // the task class is granted
    bool priority_ok;   // SetThreadPriority succeeds
    DWORD last_error;   // what GetLastError answers
};
priority_script g_script;

HMODULE const FAKE_AVRT = (HMODULE)0xA5A0;
HANDLE const FAKE_THREAD = (HANDLE)0x7777;
HANDLE const FAKE_TASK = (HANDLE)0x5151;

HANDLE WINAPI fake_av_set(LPCSTR task, LPDWORD index) {
    g_events.push_back(std::string("AvSetMmThreadCharacteristicsA ") + task);
    if (!g_script.task_ok) return NULL;
    *index = 3;
    return FAKE_TASK;
}
HMODULE WINAPI fake_load(LPCSTR name, HANDLE file, DWORD flags) {
    g_events.push_back(std::string("load ") + name + (file == NULL && flags == LOAD_LIBRARY_SEARCH_SYSTEM32
                                                         ? " from system32"
                                                         : " from elsewhere"));
    return g_script.have_avrt ? FAKE_AVRT : NULL;
}
FARPROC WINAPI fake_proc(HMODULE lib, LPCSTR name) {
    g_events.push_back(std::string("export ") + name);
    if (lib != FAKE_AVRT || !g_script.have_export || strcmp(name, "AvSetMmThreadCharacteristicsA") != 0) return NULL;
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(fake_av_set));
}
HANDLE WINAPI fake_current_thread(void) { return FAKE_THREAD; }
BOOL WINAPI fake_set_priority(HANDLE thread, int level) {
    g_events.push_back("SetThreadPriority " + std::string(thread == FAKE_THREAD ? "current " : "other ") +
                       std::to_string(level));
    return g_script.priority_ok;
}
DWORD WINAPI fake_last_error(void) { return g_script.last_error; }

void use_fake_priority(priority_script s) {
    g_script = s;
    priority_os.load_library_ex = fake_load;
    priority_os.get_proc_address = fake_proc;
    priority_os.get_current_thread = fake_current_thread;
    priority_os.set_thread_priority = fake_set_priority;
    priority_os.get_last_error = fake_last_error;
}

const priority_script GRANTED = {true, true, true, true, 0};
const priority_script NOTHING = {false, false, false, false, 5};

class PriorityTest : public ::testing::Test {
protected:
    os_guard<priority_os_table> keep_priority{priority_os};
    void SetUp() override {
        g_lines.clear();
        g_events.clear();
        log_set_sink(capture_line);
    }
    void TearDown() override {
        log_set_sink(nullptr);
    }
    system_text_scope texts;
};

TEST_F(PriorityTest, TaskClassThenAboveNormalThenOneLine) {
    const std::string load = "load avrt.dll from system32";
    const std::string exp = "export AvSetMmThreadCharacteristicsA";
    const std::string av = "AvSetMmThreadCharacteristicsA Capture";
    const std::string above = "SetThreadPriority current " + std::to_string(THREAD_PRIORITY_ABOVE_NORMAL);
    struct {
        const char* name;
        priority_script script;
        priority_result result;
        std::vector<std::string> events;
        std::vector<std::string> lines;
    } cases[] = {
        {"task class granted", GRANTED, PRIORITY_TASK_CLASS, {load, exp, av}, {}},
        {"no avrt.dll", {false, true, true, true, 126}, PRIORITY_ABOVE_NORMAL, {load, above},
         {"eyes(gdi): LoadLibrary avrt.dll failed (126: The specified module could not be found), priority above normal\n"}},
        {"no export", {true, false, true, true, 127}, PRIORITY_ABOVE_NORMAL, {load, exp, above},
         {"eyes(gdi): GetProcAddress AvSetMmThreadCharacteristicsA failed (127), priority above normal\n"}},
        {"task class refused", {true, true, false, true, 1550}, PRIORITY_ABOVE_NORMAL, {load, exp, av, above},
         {"eyes(gdi): AvSetMmThreadCharacteristics Capture failed (1550), priority above normal\n"}},
        {"nothing granted", {true, true, false, false, 5}, PRIORITY_UNCHANGED, {load, exp, av, above},
         {"eyes(gdi): SetThreadPriority failed (5: Access is denied), priority unchanged\n"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_lines.clear();
        g_events.clear();
        use_fake_priority(c.script);
        EXPECT_EQ(priority_raise("eyes(gdi)"), c.result);
        EXPECT_EQ(g_events, c.events);
        EXPECT_EQ(g_lines, c.lines);
    }
}

TEST_F(PriorityTest, RealPlatformAnswersWithoutFault) {
    // Whatever this machine grants, the call returns one of the three and
    // writes at most its one line.
    priority_result r = priority_raise("present");
    EXPECT_TRUE(r == PRIORITY_TASK_CLASS || r == PRIORITY_ABOVE_NORMAL || r == PRIORITY_UNCHANGED);
    EXPECT_EQ(g_lines.size(), r == PRIORITY_TASK_CLASS ? 0u : 1u);
}

// ---- at the start of each thread -------------------------------------------------

// The begin functions' own first platform calls, recorded beside the
// priority request.
void fake_free(void* p) { g_events.push_back("free args"); free(p); }
HDC WINAPI fake_get_dc(HWND) { g_events.push_back("GetDC"); return (HDC)0x1DC; }
HDC WINAPI fake_compat_dc(HDC) { return (HDC)0x2DC; }
DWORD WINAPI fake_tick(void) { g_events.push_back("GetTickCount"); return 4242; }

capture_args* heap_args(presenter* pr, void* session) {
    capture_args* a = static_cast<capture_args*>(malloc(sizeof(capture_args)));
    a->presenter = pr;
    a->fps = 60;
    a->session = session;
    return a;
}

// Each thread start, given a script: runs the begin function and returns its
// resulting record's bytes.
struct thread_start {
    const char* who;
    std::vector<uint8_t> (*run)();
    const char* own_first;  // the start's own first platform call
};

presenter g_pr;
producer_header g_header;
nvfbc_session g_nv_session;
dda_session g_dda_session;

std::vector<uint8_t> run_gdi() {
    os_guard<capture_os_table> keep_capture{capture_os};
    os_guard<gdi_os_table> keep_gdi{gdi_os};
    capture_os.free_fn = fake_free;
    gdi_os.get_dc = fake_get_dc;
    gdi_os.create_compatible_dc = fake_compat_dc;
    gdi_capture g;
    gdi_capture_begin(&g, heap_args(&g_pr, nullptr));
    return std::vector<uint8_t>((uint8_t*)&g, (uint8_t*)&g + sizeof g);
}
std::vector<uint8_t> run_nvfbc() {
    os_guard<capture_os_table> keep_capture{capture_os};
    capture_os.free_fn = fake_free;
    nvfbc_loop loop;
    nvfbc_loop_begin(&loop, heap_args(&g_pr, &g_nv_session));
    return std::vector<uint8_t>((uint8_t*)&loop, (uint8_t*)&loop + sizeof loop);
}
std::vector<uint8_t> run_dda() {
    os_guard<capture_os_table> keep_capture{capture_os};
    capture_os.free_fn = fake_free;
    presenter* pr = nullptr;
    dda_session* s = nullptr;
    dda_capture_begin(heap_args(&g_pr, &g_dda_session), &pr, &s);
    void* both[2] = {pr, s};
    return std::vector<uint8_t>((uint8_t*)both, (uint8_t*)both + sizeof both);
}
std::vector<uint8_t> run_present() {
    os_guard<present_os_table> keep_present{present_os};
    present_os.get_tick_count = fake_tick;
    present_loop loop;
    present_loop_begin(&g_pr, &loop);
    return std::vector<uint8_t>((uint8_t*)&loop, (uint8_t*)&loop + sizeof loop);
}

const thread_start STARTS[] = {
    {"eyes(gdi)", run_gdi, "free args"},
    {"eyes(nvfbc)", run_nvfbc, "free args"},
    {"eyes(dda)", run_dda, "free args"},
    {"present", run_present, "GetTickCount"},
};

class ThreadStartTest : public PriorityTest {
protected:
    void SetUp() override {
        PriorityTest::SetUp();
        memset(&g_pr, 0, sizeof g_pr);
        memset(&g_header, 0, sizeof g_header);
        g_header.request_ack = 17;
        g_pr.contract.own.request_ack = 17;  // what the loop starts from: the producer's own copy
        g_pr.contract.producer = &g_header;
        g_nv_session.tosys = (nvfbc_tosys*)0x70;
        g_nv_session.buffer = (void*)0xB0;
    }
};

TEST_F(ThreadStartTest, PriorityIsTheFirstRequestOfEveryThread) {
    for (const thread_start& t : STARTS) {
        SCOPED_TRACE(t.who);
        g_events.clear();
        g_lines.clear();
        use_fake_priority(GRANTED);
        t.run();
        ASSERT_GE(g_events.size(), 4u);
        EXPECT_EQ(g_events[0], "load avrt.dll from system32");
        EXPECT_EQ(g_events[2], "AvSetMmThreadCharacteristicsA Capture");
        // Only then the thread's own start.
        EXPECT_EQ(g_events[3], t.own_first);
        int requests = 0;
        for (const std::string& e : g_events) requests += e.rfind("AvSet", 0) == 0;
        EXPECT_EQ(requests, 1);
        EXPECT_TRUE(g_lines.empty());
    }
}

TEST_F(ThreadStartTest, RefusedPriorityIsOneLineAndNothingElse) {
    for (const thread_start& t : STARTS) {
        SCOPED_TRACE(t.who);
        use_fake_priority(GRANTED);
        g_events.clear();
        std::vector<uint8_t> granted = t.run();
        std::vector<std::string> granted_events(g_events.begin() + 3, g_events.end());

        g_lines.clear();
        g_events.clear();
        use_fake_priority(NOTHING);
        std::vector<uint8_t> refused = t.run();
        // The thread's own start is the same, call for call, after the two
        // failed requests, and leaves the same record.
        ASSERT_GE(g_events.size(), 2u);
        std::vector<std::string> refused_events(g_events.begin() + 2, g_events.end());
        EXPECT_EQ(refused_events, granted_events);
        EXPECT_EQ(refused, granted);
        EXPECT_EQ(g_lines, std::vector<std::string>{std::string(t.who) + ": SetThreadPriority failed (5: Access is denied), priority unchanged\n"});
    }
}

TEST_F(ThreadStartTest, RecordsAfterStartHoldWhatTheArgumentsGave) {
    use_fake_priority(NOTHING);
    std::vector<uint8_t> bytes = run_nvfbc();
    nvfbc_loop loop;
    memcpy(&loop, bytes.data(), sizeof loop);
    EXPECT_EQ(loop.presenter, &g_pr);
    EXPECT_EQ(loop.tosys, g_nv_session.tosys);
    EXPECT_EQ(loop.buffer, g_nv_session.buffer);

    bytes = run_present();
    present_loop pl;
    memcpy(&pl, bytes.data(), sizeof pl);
    EXPECT_EQ(pl.last_request, 17u);
    EXPECT_EQ(pl.last_beat, 4242u);
    EXPECT_EQ(pl.last_taken, ~0ull);

    bytes = run_dda();
    void* both[2];
    memcpy(both, bytes.data(), sizeof both);
    EXPECT_EQ(both[0], &g_pr);
    EXPECT_EQ(both[1], &g_dda_session);
}

}  // namespace
