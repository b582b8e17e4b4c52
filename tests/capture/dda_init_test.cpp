// The desktop duplication backend's start against the fake DXGI world
// (dxgi_fake.h): what it loads, the display it duplicates, and what a failed
// start gives back.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <dxgi1_6.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture/dda.h"
#include "capture/display_colour.h"
#include "capture/eyes.h"
#include "consumer/deskring_consumer.h"
#include "presenter/cursor.h"
#include "presenter/present_loop.h"
#include "presenter/presenter.h"
#include "shared_region/region.h"
#include "support/log.h"
#include "tests/capture/dda_fixture.h"
#include "tests/support/system_text.h"
#include "tests/support/upright.h"
#include "tests/support/watch_page.h"

namespace dda_tests {
namespace {

// --- init ---------------------------------------------------------------------

struct init_case {
    const char* name;
    std::function<void(fake_world&)> setup;
    std::vector<std::string> lines;
    std::vector<std::string> given_up;  // releases and frees, in order
};

// A display that does not hold the desktop's origin: no output is the
// primary display, and the device is made the old way.
const fake_adapter_layout NO_ORIGIN = {L"Adapter Zero", {{{1920, 0, 1925, 3}, TRUE, L"\\\\.\\DISPLAY2"}}};

// What the search through the factory gives back at once.
#define SEARCH_RELEASES "Release output0.0", "Release adapter0"
#define SESSION_RELEASES "Release output0.0", "Release context1", "Release device1", "Release factory1", "free session"

const init_case kInitFailures[] = {
    {"session cannot be allocated", [](fake_world& w) { w.fail_calloc = true; }, {}, {}},
    {"no device", [](fake_world& w) { w.create_device_hr = E_FAIL; },
     {"eyes(dda): D3D11CreateDevice failed\n"}, {"Release output0.0", "Release adapter0", "Release factory1", "free session"}},
    {"no primary display, no IDXGIDevice", [](fake_world& w) { w.layout = {NO_ORIGIN}; w.no_dxgi_device = true; },
     {DUP_FAILED}, {"Release output0.0", "Release adapter0", "Release context1", "Release device1", "Release factory1",
                    "free session"}},
    {"no primary display, adapter without outputs",
     [](fake_world& w) { w.layout = {{L"Adapter Zero", {}}}; },
     {DUP_FAILED}, {"Release adapter0", "Release adapter0", "Release dxgi_device1", "Release context1", "Release device1",
                    "Release factory1", "free session"}},
    {"output is no IDXGIOutput1", [](fake_world& w) { w.no_output1 = true; },
     {DUP_FAILED}, {SEARCH_RELEASES, "Release context1", "Release device1", "Release factory1", "free session"}},
    {"DuplicateOutput refused", [](fake_world& w) { w.duplicate_hrs = {E_NOTIMPL}; },
     {DUP_FAILED}, {SEARCH_RELEASES, SESSION_RELEASES}},
    {"DuplicateOutput unsupported, no other adapter", [](fake_world& w) { w.duplicate_hrs = {DXGI_ERROR_UNSUPPORTED}; },
     {DUP_FAILED}, {SEARCH_RELEASES, "Release adapter0", SESSION_RELEASES}},
    {"access denied in session 0 (no user's desktop to wait for)",
     [](fake_world& w) { w.refusal = E_ACCESSDENIED; g_session = 0; },
     {DUP_FAILED}, {SEARCH_RELEASES, SESSION_RELEASES}},
    {"no staging texture", [](fake_world& w) { w.texture_hrs = {E_OUTOFMEMORY}; },
     {"eyes(dda): CreateTexture2D failed\n"}, {SEARCH_RELEASES, "Release dup1", SESSION_RELEASES}},
    {"thread arguments cannot be allocated", [](fake_world& w) { w.fail_malloc = true; },
     {}, {SEARCH_RELEASES, "Release staging1", "Release dup1", SESSION_RELEASES}},
    {"thread cannot be created", [](fake_world& w) { w.thread_handle = nullptr; },
     {}, {SEARCH_RELEASES, "free args", "Release staging1", "Release dup1", SESSION_RELEASES}},
};

TEST_F(DdaTest, InitFailureReleasesExactlyWhatExists) {
    for (const init_case& c : kInitFailures) {
        SCOPED_TRACE(c.name);
        reset_world();
        g_lines.clear();
        g_heap_blocks = 0;
        c.setup(world);

        EXPECT_EQ(dda_init(&pr, 30), 0);
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_EQ(releases(world.calls), c.given_up);
        if (world.fail_calloc) {
            EXPECT_TRUE(world.calls.empty());
        }
        for (const fake_obj& o : world.objs) EXPECT_EQ(o.refs, 0) << o.name << " still referenced";
        for (const std::string& call : world.calls) EXPECT_NE(call, "CloseHandle thread");
        EXPECT_EQ(g_heap_blocks, 0);
    }
}

// The two libraries come from the system directory only, dxgi.dll first, and
// D3D11CreateDevice is taken by name; a missing one is the backend's failure
// with one line, before anything else is made. CreateDXGIFactory1 may be
// missing: the device is then made on the default adapter.
TEST_F(DdaTest, LibrariesFromTheSystemDirectoryOnly) {
    const std::vector<std::string> all = {"load dxgi.dll system32", "load d3d11.dll system32",
                                          "lookup D3D11CreateDevice in d3d11", "lookup CreateDXGIFactory1 in dxgi"};
    struct load_case {
        const char* name;
        std::string missing;
        bool no_export;
        std::vector<std::string> loads;
        std::vector<std::string> lines;
    } cases[] = {
        {"dxgi.dll missing", "dxgi.dll", false, {all[0]}, {"eyes(dda): LoadLibrary dxgi.dll failed (126: The specified module could not be found)\n"}},
        {"d3d11.dll missing", "d3d11.dll", false, {all[0], all[1]}, {"eyes(dda): LoadLibrary d3d11.dll failed (126: The specified module could not be found)\n"}},
        {"no D3D11CreateDevice", "", true, {all[0], all[1], all[2]}, {"eyes(dda): d3d11.dll has no D3D11CreateDevice\n"}},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        g_lines.clear();
        world.missing_library = c.missing;
        world.no_create_export = c.no_export;
        EXPECT_EQ(dda_init(&pr, 30), 0);
        EXPECT_EQ(world.loads, c.loads);
        EXPECT_EQ(g_lines, c.lines);
        EXPECT_TRUE(world.calls.empty()) << "nothing made, nothing allocated";
    }
    // Found: the device is made through the export.
    reset_world();
    dda_session* s = started();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(world.loads, all);
    end_session(s);

    // No factory: the default adapter and its output 0, as before.
    reset_world();
    world.no_factory_export = true;
    EXPECT_EQ(dda_init(&pr, 30), 1);
    EXPECT_EQ(world.calls, (std::vector<std::string>{
                               "D3D11CreateDevice default hardware", "QueryInterface device1", "GetAdapter",
                               "EnumOutputs adapter0 0", "QueryInterface output0.0", "Release output0.0",
                               "Release adapter0", "Release dxgi_device1", "QueryInterface output0.0 IDXGIOutput6", "DuplicateOutput output0.0 device1",
                               "GetDesc dup1", "CreateTexture2D 5x3", "CreateThread", "CloseHandle thread"}));
    free(world.thread_arg);
    free(world.session_block);
}

TEST_F(DdaTest, ThreadFailureLeavesPresenterFieldsSet) {
    world.thread_handle = nullptr;
    pr.backend_id = 0;
    pr.compose_cursor = 0;
    EXPECT_EQ(dda_init(&pr, 30), 0);
    EXPECT_EQ(pr.backend_id, 0u);  // the entry point's, from the table's row
    EXPECT_EQ(pr.compose_cursor, 1);
}

TEST_F(DdaTest, InitStartsCaptureThreadWithSession) {
    world.mode_w = 1366;
    world.mode_h = 768;
    pr.backend_id = 9;
    pr.compose_cursor = 0;

    ASSERT_EQ(dda_init(&pr, 144), 1);
    const std::vector<std::string> expected = {
        "CreateDXGIFactory1", "EnumAdapters1 0", "EnumOutputs adapter0 0", "GetDesc output0.0", "GetDesc1 adapter0",
        "D3D11CreateDevice adapter0 unknown", "QueryInterface output0.0", SEARCH_RELEASES,
        "QueryInterface output0.0 IDXGIOutput6", "DuplicateOutput output0.0 device1",
        "GetDesc dup1",
        "CreateTexture2D 1366x768",
        "CreateThread",
        "CloseHandle thread",
    };
    EXPECT_EQ(world.calls, expected);
    EXPECT_EQ(g_lines, std::vector<std::string>{"eyes(dda): desktop 1366x768 (content-only; cursor by presenter)\n"});
    EXPECT_EQ(pr.backend_id, 9u);  // left to the entry point
    EXPECT_EQ(pr.compose_cursor, 1);

    const D3D11_TEXTURE2D_DESC& d = world.last_desc;
    EXPECT_EQ(d.Width, 1366u);
    EXPECT_EQ(d.Height, 768u);
    EXPECT_EQ(d.MipLevels, 1u);
    EXPECT_EQ(d.ArraySize, 1u);
    EXPECT_EQ((int)d.Format, 87);
    EXPECT_EQ(d.SampleDesc.Count, 1u);
    EXPECT_EQ(d.SampleDesc.Quality, 0u);
    EXPECT_EQ((int)d.Usage, 3);
    EXPECT_EQ(d.BindFlags, 0u);
    EXPECT_EQ(d.CPUAccessFlags, 0x20000u);
    EXPECT_EQ(d.MiscFlags, 0u);

    EXPECT_TRUE(world.thread_flags_default);
    EXPECT_EQ(world.thread_start, dda_capture_thread);
    ASSERT_EQ((void*)world.thread_arg, world.args_block);
    EXPECT_EQ(world.thread_arg->presenter, &pr);
    EXPECT_EQ(world.thread_arg->fps, 144);
    ASSERT_EQ(world.thread_arg->session, world.session_block);

    dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
    EXPECT_EQ((void*)s->factory, obj("factory1"));
    EXPECT_EQ((void*)s->device, obj("device1"));
    EXPECT_EQ((void*)s->context, obj("context1"));
    EXPECT_EQ((void*)s->output, obj("output0.0"));
    EXPECT_EQ((void*)s->duplication, obj("dup1"));
    EXPECT_EQ((void*)s->stages[0].texture, obj("staging1"));
    EXPECT_EQ(s->width, 1366u);
    EXPECT_EQ(s->height, 768u);
    // The session holds one reference to each of its six interfaces and
    // nothing of the search.
    for (const fake_obj& o : world.objs) {
        const void* p = &o;
        bool held = p == s->factory || p == s->device || p == s->context || p == s->output || p == s->duplication ||
                    p == s->stages[0].texture;
        EXPECT_EQ(o.refs, held ? 1 : 0) << o.name;
    }
    free(world.thread_arg);
    end_session(s);
}

// The primary display is the output holding (0, 0), wherever it is; the
// device is made on its adapter. Output 0 of adapter 0 says nothing more than
// before; no output holding (0, 0) keeps the old rule.
TEST_F(DdaTest, TheOutputHoldingTheOriginIsDuplicated) {
    const fake_output_layout left = {{-1920, 0, -1915, 3}, TRUE, L"\\\\.\\DISPLAY1"};
    const fake_output_layout primary = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY2"};
    const fake_output_layout detached = {{0, 0, 5, 3}, FALSE, L"\\\\.\\DISPLAY9"};
    struct adapter_case {
        const char* name;
        std::vector<fake_adapter_layout> layout;
        const char* device_call;
        const char* duplicated;
        std::vector<std::string> lines;  // before the desktop line
    } cases[] = {
        {"primary on adapter 1 output 0 (hybrid laptop: adapter 0 owns no output)",
         {{L"Discrete", {}}, {L"Integrated \u00e9", {primary}}},
         "D3D11CreateDevice adapter1 unknown", "output1.0",
         {"eyes(dda): primary display: adapter 1 (Integrated \xc3\xa9), output 0 (\\\\.\\DISPLAY2)\n"}},
        {"primary on adapter 0 output 1", {{L"Adapter Zero", {left, primary}}},
         "D3D11CreateDevice adapter0 unknown", "output0.1",
         {"eyes(dda): primary display: adapter 0 (Adapter Zero), output 1 (\\\\.\\DISPLAY2)\n"}},
        {"primary on adapter 0 output 0", {{L"Adapter Zero", {primary, left}}, {L"Other", {left}}},
         "D3D11CreateDevice adapter0 unknown", "output0.0", {}},
        {"a detached output at (0, 0) is not it", {{L"Adapter Zero", {detached, primary}}},
         "D3D11CreateDevice adapter0 unknown", "output0.1",
         {"eyes(dda): primary display: adapter 0 (Adapter Zero), output 1 (\\\\.\\DISPLAY2)\n"}},
        {"no output holds (0, 0): the old rule", {{L"Adapter Zero", {left}}, {L"Other", {left}}},
         "D3D11CreateDevice default hardware", "output0.0", {}},
    };
    for (const adapter_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        world.layout = c.layout;
        g_lines.clear();
        dda_session* s = nullptr;
        ASSERT_EQ(dda_init(&pr, 30), 1);
        s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        EXPECT_EQ(count_calls(world.calls, c.device_call), 1);
        EXPECT_EQ(count_calls(world.calls, "D3D11CreateDevice"), 1);
        EXPECT_EQ(count_calls(world.calls, std::string("DuplicateOutput ") + c.duplicated + " device1"), 1);
        EXPECT_STREQ(world.name_of(s->output), c.duplicated);
        std::vector<std::string> lines = c.lines;
        lines.push_back("eyes(dda): desktop 5x3 (content-only; cursor by presenter)\n");
        EXPECT_EQ(g_lines, lines);
        // Only the session's six references are held.
        EXPECT_EQ(refs_held(), 6);
        // And it captures.
        world.take_calls();
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count, (uint64_t)1);
        pr.submit_count = 0;
        end_session(s);
    }
}

// A hybrid laptop: the primary display found on an adapter that refuses to
// duplicate it (the discrete GPU lists the panel the integrated GPU drives:
// DXGI_ERROR_UNSUPPORTED; or E_INVALIDARG) is duplicated on another adapter
// that has the same display, the least power first where IDXGIFactory6
// orders them, with one line; it stays there through a lost duplication.
// When no adapter duplicates it, the backend gives up.
TEST_F(DdaTest, APrimaryDisplayRefusedByItsAdapterIsDuplicatedOnAnother) {
    const fake_output_layout panel = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY1"};
    auto adapter = [&](const wchar_t* name, HRESULT hr, bool integrated) {
        fake_adapter_layout a = {name, {panel}};
        a.duplicate_hr = hr;
        a.integrated = integrated;
        return a;
    };
    struct hybrid_case {
        const char* name;
        std::vector<fake_adapter_layout> layout;
        bool factory6;
        const char* duplicated;  // the output duplicated; null: none, the backend gives up
        const char* adapter;     // the adapter named in the line
    } cases[] = {
        {"discrete refuses (unsupported), integrated holds it",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Integrated", S_OK, true)}, true, "output1.0",
         "Integrated"},
        {"the same without IDXGIFactory6",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Integrated", S_OK, true)}, false,
         "output1.0", "Integrated"},
        {"E_INVALIDARG", {adapter(L"Discrete", E_INVALIDARG, false), adapter(L"Integrated", S_OK, true)}, true,
         "output1.0", "Integrated"},
        {"the least power first",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Second discrete", S_OK, false),
          adapter(L"Integrated", S_OK, true)},
         true, "output2.0", "Integrated"},
        {"in the factory's order without IDXGIFactory6",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Second discrete", S_OK, false),
          adapter(L"Integrated", S_OK, true)},
         false, "output1.0", "Second discrete"},
        {"no adapter duplicates it",
         {adapter(L"Discrete", DXGI_ERROR_UNSUPPORTED, false), adapter(L"Integrated", E_INVALIDARG, true)}, true,
         nullptr, nullptr},
    };
    for (const hybrid_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        world.layout = c.layout;
        world.factory6 = c.factory6;
        g_lines.clear();
        pr.submit_count = 0;
        if (!c.duplicated) {
            EXPECT_EQ(dda_init(&pr, 30), 0);
            EXPECT_EQ(g_lines, std::vector<std::string>{DUP_FAILED});
            EXPECT_EQ(refs_held(), 0) << "everything tried is given back";
            continue;
        }
        ASSERT_EQ(dda_init(&pr, 30), 1);
        dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        world.thread_arg = nullptr;
        EXPECT_STREQ(world.name_of(s->output), c.duplicated);
        EXPECT_EQ(g_lines, (std::vector<std::string>{
                               std::string("eyes(dda): \\\\.\\DISPLAY1 is duplicated on adapter ") + c.adapter +
                                   " (its own adapter refused)\n",
                               "eyes(dda): desktop 5x3 (content-only; cursor by presenter)\n"}));
        EXPECT_EQ(refs_held(), 6) << "the refusing adapter's device is given back";
        world.take_calls();
        g_lines.clear();
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count, 1u);

        // Lost and duplicated again: on the same adapter, nothing rebuilt.
        int devices = world.devices_made;
        world.acquire = {LOST};
        dda_capture_step(&pr, s);
        dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count, 2u);
        EXPECT_STREQ(world.name_of(s->output), c.duplicated);
        EXPECT_EQ(world.devices_made, devices);
        EXPECT_TRUE(g_lines.empty());
        EXPECT_EQ(refs_held(), 6);
        end_session(s);
    }
}

// The primary display moves: another output of the same adapter made the
// main one, or the primary detached (IsCurrent stays TRUE for both), or an
// adapter comes with a display that becomes the primary (IsCurrent FALSE).
// The next duplication is of the new primary display, built anew on it.
TEST_F(DdaTest, TheNextDuplicationIsOfTheNewPrimaryDisplay) {
    const fake_output_layout a_primary = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY1"};
    const fake_output_layout a_left = {{-5, 0, 0, 3}, TRUE, L"\\\\.\\DISPLAY1"};
    const fake_output_layout a_detached = {{0, 0, 5, 3}, FALSE, L"\\\\.\\DISPLAY1"};
    const fake_output_layout b_right = {{5, 0, 10, 3}, TRUE, L"\\\\.\\DISPLAY2"};
    const fake_output_layout b_primary = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY2"};
    const fake_output_layout c_primary = {{0, 0, 5, 3}, TRUE, L"\\\\.\\DISPLAY3"};
    const std::string MOVED_B = "eyes(dda): primary display moved to adapter 0 (Adapter Zero), output 1 "
                                "(\\\\.\\DISPLAY2): rebuilding\n";
    struct topology_case {
        const char* name;
        std::vector<fake_adapter_layout> after;
        bool adapter_added;  // IsCurrent is FALSE afterwards
        const char* duplicated;
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing moved", {{L"Adapter Zero", {a_primary, b_right}}}, false, "output0.0", {}},
        {"another output of the same adapter made the primary", {{L"Adapter Zero", {a_left, b_primary}}}, false,
         "output0.1", {MOVED_B, REBUILT}},
        {"the primary detached", {{L"Adapter Zero", {a_detached, b_primary}}}, false, "output0.1", {MOVED_B, REBUILT}},
        {"an adapter added, its display the primary",
         {{L"Adapter Zero", {a_left, b_right}}, {L"Dock", {c_primary}}}, true, "output1.0",
         {"eyes(dda): adapters changed (IsCurrent), rebuilding the device\n",
          "eyes(dda): primary display: adapter 1 (Dock), output 0 (\\\\.\\DISPLAY3)\n", REBUILT}},
    };
    for (const topology_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        world.layout = {{L"Adapter Zero", {a_primary, b_right}}};
        pr.submit_count = 0;
        dda_session* s = started();
        ASSERT_NE(s, nullptr);
        dda_capture_step(&pr, s);
        ASSERT_STREQ(world.name_of(s->output), "output0.0");

        world.layout = c.after;
        if (c.adapter_added) world.layout_generation++;
        world.acquire = {LOST};
        for (int i = 0; i < 4 && pr.submit_count == 1; i++) dda_capture_step(&pr, s);
        EXPECT_EQ(pr.submit_count, 2u);
        EXPECT_STREQ(world.name_of(s->output), c.duplicated);
        std::vector<std::string> lines;
        for (const std::string& l : g_lines)
            if (l.find("capture") == std::string::npos) lines.push_back(l);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(world.devices_made, c.lines.empty() ? 1 : 2);
        EXPECT_EQ(refs_held(), 6);
        end_session(s);
    }
}

// A refusal at start that passes by itself (a locked desktop, the limit of
// duplications, a disconnected session): the thread starts holding no
// duplication, says why it waits, asks every 200 ms without rebuilding
// anything, and delivers frames once the refusal is over. In session 0 none
// of them is waited for.
TEST_F(DdaTest, PassingRefusalsAtInitWaitForTheDesktop) {
    struct refusal_case {
        HRESULT hr;
        DWORD session;
        const char* line;  // null: no wait, the backend gives up
    } cases[] = {
        {E_ACCESSDENIED, 1, WAITING},
        {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, 1,
         "eyes(dda): waiting for the desktop (not currently available: too many duplications)\n"},
        {DXGI_ERROR_SESSION_DISCONNECTED, 1, "eyes(dda): waiting for the desktop (session disconnected)\n"},
        {E_ACCESSDENIED, 0, nullptr},
        {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, 0, nullptr},
        {DXGI_ERROR_SESSION_DISCONNECTED, 0, nullptr},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (unsigned long)c.hr << " in session " << c.session);
        reset_world();
        g_lines.clear();
        g_session = c.session;
        world.refusal = c.hr;
        pr.submit_count = 0;
        if (!c.line) {
            EXPECT_EQ(dda_init(&pr, 30), 0);
            EXPECT_EQ(g_lines, std::vector<std::string>{DUP_FAILED});
            continue;
        }
        ASSERT_EQ(dda_init(&pr, 30), 1);
        EXPECT_EQ(g_lines, std::vector<std::string>{c.line});
        EXPECT_EQ(pr.backend_id, 0u);  // the entry point's, from the table's row
        dda_session* s = static_cast<dda_session*>(world.thread_arg->session);
        free(world.thread_arg);
        world.thread_arg = nullptr;
        EXPECT_EQ(s->duplication, nullptr);
        EXPECT_EQ(s->stages[0].texture, nullptr);
        EXPECT_EQ(count_calls(world.calls, "CreateTexture2D"), 0);
        world.take_calls();
        g_lines.clear();

        for (int i = 0; i < 50; i++) dda_capture_step(&pr, s);  // 10 s
        std::vector<std::string> calls = world.take_calls();
        EXPECT_EQ(count_calls(calls, "DuplicateOutput"), 50);
        EXPECT_EQ(count_calls(calls, "Sleep 200"), 50);
        EXPECT_EQ(count_calls(calls, "D3D11CreateDevice"), 0) << "a passing refusal is no reason to rebuild";
        EXPECT_EQ(g_lines, std::vector<std::string>{"eyes(dda): capture failing for 1 s (DuplicateOutput)\n"});
        EXPECT_EQ(pr.submit_count, 0u);

        world.refusal = S_OK;
        dda_capture_step(&pr, s);
        dda_capture_step(&pr, s);
        int f = world.factories_made - 1;  // the fresh one made in this turn replaces it
        EXPECT_EQ(world.take_calls(),
                  (std::vector<std::string>(1, "IsCurrent factory" + std::to_string(f)) + refresh(f) +
                   std::vector<std::string>{"QueryInterface output0.0 IDXGIOutput6",
                                            "DuplicateOutput output0.0 device1", "GetDesc dup1",
                                            "AcquireNextFrame dup1 1000", "QueryInterface resource", "GetDesc surface",
                                            "CreateTexture2D 5x3", "CopyResource staging1 <- surface",
                                            "Map staging1 0 1 0", "Release surface", "Release resource"}));
        expect_frame(5, 3, 1);
        EXPECT_EQ(g_lines.back(), "eyes(dda): capture recovered\n");
        end_session(s);
    }
}

}  // namespace
}  // namespace dda_tests
