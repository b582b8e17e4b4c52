// Program entry: default frame rate, the backend walk with EYES, the
// no-backend path and the hand-over to the presenter loop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/entry.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"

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
int32_t g_fps_seen;
presenter* g_run_with;
uint32_t g_header_backend_at_run;
int32_t g_compose_at_run, g_default_fps_at_run;

template <int I>
int fake_init(presenter* pr, int32_t fps) {
    static const char* names[3] = {"nvfbc", "dda", "gdi"};
    g_calls.push_back(names[I]);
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

// The region is kept after region_destroy so its header can be read.
void* g_region_block;
LPVOID WINAPI keeping_alloc(LPVOID a, SIZE_T n, DWORD t, DWORD p) {
    void* b = VirtualAlloc(a, n, t & ~(DWORD)MEM_LARGE_PAGES, p);
    if (n == 104857600 || n == 102760448) g_region_block = b;
    return b;
}
BOOL WINAPI keeping_free(LPVOID, SIZE_T, DWORD) { return TRUE; }
BOOL WINAPI no_unlock(LPVOID, SIZE_T) { return TRUE; }

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        g_calls.clear();
        g_eyes_set = false;
        g_run_with = nullptr;
        g_region_block = nullptr;
        for (auto& s : g_script) s = {0, 0, 1};
        app_os.get_env = fake_env;
        app_os.get_backends = fake_backends;
        app_os.present_run = fake_run;
        region_os.virtual_alloc = keeping_alloc;
        region_os.virtual_free = keeping_free;
        region_os.virtual_unlock = no_unlock;
        log_set_sink(capture_line);
    }
    void TearDown() override {
        if (g_region_block) VirtualFree(g_region_block, 0, MEM_RELEASE);
        app_os = app_os_real;
        region_os = region_os_real;
        log_set_sink(nullptr);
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
        uintptr_t base = ((uintptr_t)g_region_block + 0x1FFFFF) & ~(uintptr_t)0x1FFFFF;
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
        SetUp();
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
        TearDown();
    }
}

TEST_F(AppTest, FirstBackendThatStartsGetsThePresenter) {
    // nvfbc fails after writing its choices; dda starts.
    g_script[0] = {0, 1, 0};
    g_script[1] = {1, 2, 1};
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
}

TEST_F(AppTest, PresenterFailureReleasesRegion) {
    static int frees;
    frees = 0;
    present_os.virtual_alloc = [](LPVOID, SIZE_T, DWORD, DWORD) -> LPVOID { return nullptr; };
    region_os.virtual_free = [](LPVOID, SIZE_T, DWORD) -> BOOL { frees++; return TRUE; };
    EXPECT_EQ(run(), 1);
    present_os = present_os_real;
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[g_lines.size() - 2].rfind("present: arena VirtualAlloc 63 MiB failed (", 0), 0u);
    EXPECT_EQ(g_lines.back(), "main: present_init failed\n");
    EXPECT_EQ(frees, 1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(header()->status, 0u);
}

TEST(BackendTableTest, ThreeEntriesInOrder) {
    int32_t count = 0;
    const eyes_backend* t = eyes_get_backends(&count);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(t[0].name, "nvfbc");
    EXPECT_STREQ(t[1].name, "dda");
    EXPECT_STREQ(t[2].name, "gdi");
    EXPECT_EQ(t[0].init, &nvfbc_init);
    EXPECT_EQ(t[1].init, &dda_init);
    EXPECT_EQ(t[2].init, &gdi_init);
}

}  // namespace
