// The display configuration's answer about colours, against a scripted
// configuration: which path is the display asked for, advanced colour and the
// SDR white level, failures of each call; and gdi's one line on an HDR desktop.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/display_colour.h"
#include "capture/gdi.h"
#include "presenter/presenter.h"
#include "support/log.h"
#include "tests/support/os_guard.h"

namespace {

// One active path of the scripted configuration.
struct fake_path {
    const wchar_t* gdi_name;   // its source's GDI device name
    // The primary display is the one at (0, 0); a display to its left has a negative x.
    LONG x, y;                 // its source's desktop position
    // Both set means advanced colour on an SDR display, which the tests expect to be reported as
    // not HDR.
    int advanced, enforced;    // advancedColorEnabled, wideColorEnforced
    // In thousandths of 80 nits: 1000 is 80 nits, 3000 is 240.
    ULONG white;               // SDRWhiteLevel
};

// A default-constructed value has no paths and every call succeeding, so a test sets just what it
// wants to differ.
struct fake_config {
    std::vector<fake_path> paths;
    LONG sizes_rc = ERROR_SUCCESS, query_rc = ERROR_SUCCESS;
    // fake_query counts this down, so a value of 1 fails the first call and lets the second
    // through.
    int insufficient = 0;       // QueryDisplayConfig answers ERROR_INSUFFICIENT_BUFFER this many times first
    LONG colour_rc = ERROR_SUCCESS, white_rc = ERROR_SUCCESS, name_rc = ERROR_SUCCESS;
    int queries = 0, allocs = 0, frees = 0;
};
// Global because the Windows signatures of the fakes leave no room for a context argument; it has
// to be reset between tests.
fake_config g;

// As documented: the sizes of the path and mode arrays for QDC_ONLY_ACTIVE_PATHS.
LONG WINAPI fake_sizes(UINT32 flags, UINT32* paths, UINT32* modes) {
    EXPECT_EQ(flags, (UINT32)QDC_ONLY_ACTIVE_PATHS);
    // The counts stay unwritten on failure, so a caller that used them anyway would read its own
    // initial values.
    if (g.sizes_rc != ERROR_SUCCESS) return g.sizes_rc;
    *paths = (UINT32)g.paths.size();
    *modes = (UINT32)g.paths.size() * 2;  // a source and a target mode per path
    return ERROR_SUCCESS;
}
// Each path: source id i on adapter {1, 0}, target id 100 + i; source mode
// 2i with the desktop position, target mode 2i + 1.
LONG WINAPI fake_query(UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32* mode_count,
                       DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID* topology) {
    // Counted before any refusal, so the expected query counts include failed attempts.
    g.queries++;
    EXPECT_EQ(topology, nullptr);  // QDC_ONLY_ACTIVE_PATHS takes none
    if (g.insufficient > 0) {
        g.insufficient--;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (g.query_rc != ERROR_SUCCESS) return g.query_rc;
    // Both capacities are in elements, not bytes. This check comes before the writes below, which
    // would otherwise run past arrays that are too small.
    if (*path_count < g.paths.size() || *mode_count < g.paths.size() * 2) return ERROR_INSUFFICIENT_BUFFER;
    for (size_t i = 0; i < g.paths.size(); i++) {
        memset(&paths[i], 0, sizeof paths[i]);
        paths[i].sourceInfo.adapterId.LowPart = 1;
        paths[i].sourceInfo.id = (UINT32)i;
        // Path 1, for example, has its source mode at index 2 and its target mode at index 3.
        paths[i].sourceInfo.modeInfoIdx = (UINT32)(2 * i);
        paths[i].targetInfo.adapterId.LowPart = 1;
        paths[i].targetInfo.id = (UINT32)(100 + i);
        paths[i].targetInfo.modeInfoIdx = (UINT32)(2 * i + 1);
        memset(&modes[2 * i], 0, sizeof modes[0] * 2);
        modes[2 * i].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
        modes[2 * i].sourceMode.position.x = g.paths[i].x;
        modes[2 * i].sourceMode.position.y = g.paths[i].y;
        modes[2 * i + 1].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    }
    *path_count = (UINT32)g.paths.size();
    *mode_count = (UINT32)g.paths.size() * 2;
    return ERROR_SUCCESS;
}
// Source names by source id, colour and white level by target id; a request
// of the wrong size is refused, as the platform does.
LONG WINAPI fake_info(DISPLAYCONFIG_DEVICE_INFO_HEADER* h) {
    // The adapter id has to be carried over from the path; a request with a zeroed one is refused.
    if (h->adapterId.LowPart != 1) return ERROR_INVALID_PARAMETER;
    if (h->type == DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME) {
        // Size and id are checked before name_rc, so a malformed request fails even in rows where
        // names are meant to work.
        if (h->size != sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) || h->id >= g.paths.size()) return ERROR_INVALID_PARAMETER;
        if (g.name_rc != ERROR_SUCCESS) return g.name_rc;
        wcscpy(reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(h)->viewGdiDeviceName, g.paths[h->id].gdi_name);
        return ERROR_SUCCESS;
    }
    // Target ids start at 100, so a source id passed by mistake (0 or 1 in these tests) is
    // refused. Testing for less than 100 first also keeps the unsigned subtraction from wrapping.
    if (h->id < 100 || h->id - 100 >= g.paths.size()) return ERROR_INVALID_PARAMETER;
    const fake_path& p = g.paths[h->id - 100];
    if (h->type == DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO) {
        if (h->size != sizeof(DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO)) return ERROR_INVALID_PARAMETER;
        if (g.colour_rc != ERROR_SUCCESS) return g.colour_rc;
        auto* c = reinterpret_cast<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO*>(h);
        // Constant, so the rows differ only in the enabled and enforced bits.
        c->advancedColorSupported = 1;
        c->advancedColorEnabled = p.advanced ? 1 : 0;
        c->wideColorEnforced = p.enforced ? 1 : 0;
        return ERROR_SUCCESS;
    }
    if (h->type == DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL) {
        if (h->size != sizeof(DISPLAYCONFIG_SDR_WHITE_LEVEL)) return ERROR_INVALID_PARAMETER;
        // Separate from colour_rc, so the white level can fail while the advanced colour answer
        // still arrives.
        if (g.white_rc != ERROR_SUCCESS) return g.white_rc;
        reinterpret_cast<DISPLAYCONFIG_SDR_WHITE_LEVEL*>(h)->SDRWhiteLevel = p.white;
        return ERROR_SUCCESS;
    }
    return ERROR_NOT_SUPPORTED;
}
// Together with counted_free this shows a leak as unequal counts; it compares totals, not
// individual pointers.
void* counted_calloc(size_t n, size_t s) { g.allocs++; return calloc(n, s); }
void counted_free(void* p) { g.frees++; free(p); }

class DisplayColourTest : public ::testing::Test {
protected:
    // Constructed before SetUp replaces the entries and destroyed after TearDown, so it spans the
    // whole time the fakes are in place.
    os_guard<display_colour_os_table> keep_display_colour{display_colour_os};
    void SetUp() override {
        // Drops the paths, error codes and counters left by the previous test.
        g = fake_config();
        display_colour_os.get_buffer_sizes = fake_sizes;
        display_colour_os.query_config = fake_query;
        display_colour_os.get_device_info = fake_info;
        display_colour_os.calloc_fn = counted_calloc;
        display_colour_os.free_fn = counted_free;
    }
    void TearDown() override {
        EXPECT_EQ(g.allocs, g.frees) << "every array freed";
    }
};

const fake_path LEFT_SDR = {L"\\\\.\\DISPLAY2", -1920, 0, 0, 0, 1000};
const fake_path PRIMARY_HDR = {L"\\\\.\\DISPLAY1", 0, 0, 1, 0, 3000};
const fake_path PRIMARY_SDR = {L"\\\\.\\DISPLAY1", 0, 0, 0, 0, 1000};
const fake_path PRIMARY_ACM = {L"\\\\.\\DISPLAY1", 0, 0, 1, 1, 1000};  // advanced colour on an SDR display

// What a row expects of display_colour_query: the target it finds is the fake's.
struct colours {
    int32_t found, advanced_colour;
    uint32_t sdr_white_level;
};

TEST_F(DisplayColourTest, TheDisplayAskedForAndItsColours) {
    struct row {
        const char* name;
        std::vector<fake_path> paths;
        const wchar_t* asked;  // null: the primary
        colours want;
    };
    // In the first row the primary is the second path: its source mode, index 2, is at (0, 0) and
    // its target id is 101, giving 3000. Taking the first path would give 1000.
    const row rows[] = {
        {"primary HDR beside an SDR display", {LEFT_SDR, PRIMARY_HDR}, nullptr, {1, 1, 3000}},
        {"primary SDR", {PRIMARY_SDR, LEFT_SDR}, nullptr, {1, 0, 1000}},
        {"advanced colour on an SDR display is not HDR", {PRIMARY_ACM}, nullptr, {1, 0, 1000}},
        {"by name", {PRIMARY_HDR, LEFT_SDR}, L"\\\\.\\DISPLAY2", {1, 0, 1000}},
        {"by name, HDR", {LEFT_SDR, PRIMARY_HDR}, L"\\\\.\\DISPLAY1", {1, 1, 3000}},
        {"a name no path has", {LEFT_SDR, PRIMARY_HDR}, L"\\\\.\\DISPLAY9", {0, 0, 0}},
        {"no display at (0, 0)", {LEFT_SDR}, nullptr, {0, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Just the paths change from row to row; the counters run on, and TearDown checks their
        // balance once for the whole table.
        g.paths = r.paths;
        display_colour got = display_colour_query(r.asked);
        EXPECT_EQ(got.found, r.want.found);
        EXPECT_EQ(got.advanced_colour, r.want.advanced_colour);
        EXPECT_EQ(got.sdr_white_level, r.want.sdr_white_level);
    }
}

TEST_F(DisplayColourTest, FailuresGiveWhatIsKnown) {
    struct row {
        const char* name;
        LONG sizes_rc, query_rc, colour_rc, white_rc, name_rc;
        int insufficient;
        const wchar_t* asked;
        colours want;
        int queries;
    };
    const LONG OK = ERROR_SUCCESS, NS = ERROR_NOT_SUPPORTED;
    // Five refusals outlast the three attempts, so that row ends with nothing found and 3 queries.
    // The last row asks by name, which makes the answer depend on the source names that are
    // refused.
    const row rows[] = {
        {"sizes fail", ERROR_ACCESS_DENIED, OK, OK, OK, OK, 0, nullptr, {0, 0, 0}, 0},
        {"query fails", OK, ERROR_GEN_FAILURE, OK, OK, OK, 0, nullptr, {0, 0, 0}, 1},
        {"configuration changed once: asked again", OK, OK, OK, OK, OK, 1, nullptr, {1, 1, 3000}, 2},
        {"changing all the time: given up after three", OK, OK, OK, OK, OK, 5, nullptr, {0, 0, 0}, 3},
        {"no colour information (older Windows)", OK, OK, NS, NS, OK, 0, nullptr, {1, 0, 0}, 1},
        {"colour information, no white level", OK, OK, OK, NS, OK, 0, nullptr, {1, 1, 0}, 1},
        {"source names refused", OK, OK, OK, OK, NS, 0, L"\\\\.\\DISPLAY1", {0, 0, 0}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from zero, so its query count is its own.
        g = fake_config();
        g.paths = {LEFT_SDR, PRIMARY_HDR};
        g.sizes_rc = r.sizes_rc;
        g.query_rc = r.query_rc;
        g.colour_rc = r.colour_rc;
        g.white_rc = r.white_rc;
        g.name_rc = r.name_rc;
        g.insufficient = r.insufficient;
        display_colour got = display_colour_query(r.asked);
        EXPECT_EQ(got.found, r.want.found);
        EXPECT_EQ(got.advanced_colour, r.want.advanced_colour);
        EXPECT_EQ(got.sdr_white_level, r.want.sdr_white_level);
        EXPECT_EQ(g.queries, r.queries);
        // Checked here because the next row's reset wipes the counters; TearDown sees just the
        // last row's.
        EXPECT_EQ(g.allocs, g.frees);
    }
}

// ---- gdi on an HDR desktop ---------------------------------------------------------------------

std::vector<std::string> g_lines;
// Copies the text, so the line need not outlive the call.
void capture_line(const char* line) { g_lines.push_back(line); }
void* g_args;
// Remembers the latest block only, so that the test can free it afterwards.
void* keep_alloc(size_t n) { return g_args = malloc(n); }
// Returns a non-null handle, which reads as success, but never runs the start routine, so nothing
// captures and nothing uses the argument block.
HANDLE WINAPI no_thread_started(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
    return (HANDLE)0x7777;
}
// The handle above is made up and must not reach the real CloseHandle.
BOOL WINAPI close_nothing(HANDLE) { return TRUE; }

TEST_F(DisplayColourTest, GdiSaysOnceThatAnHdrDesktopIsClipped) {
    struct row {
        const char* name;
        fake_path primary;
        int line;
    };
    // The third row has advanced colour enabled yet expects no line, since wide colour is enforced
    // on an SDR display.
    const row rows[] = {{"HDR primary", PRIMARY_HDR, 1}, {"SDR primary", PRIMARY_SDR, 0}, {"wide colour on SDR", PRIMARY_ACM, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        g.paths = {LEFT_SDR, r.primary};
        {
            // The inner scope ends the guard's life before the row's block is freed and the lines
            // are compared.
            os_guard<capture_os_table> keep_capture{capture_os};
            capture_os.malloc_fn = keep_alloc;
            capture_os.create_thread = no_thread_started;
            capture_os.close_handle = close_nothing;
            g_lines.clear();
            log_set_sink(capture_line);
            static presenter pr;
            // A non-fatal check: on failure the test carries on and still removes the sink.
            EXPECT_EQ(gdi_init(&pr, 30), 1);
            log_set_sink(NULL);
        }
        free(g_args);  // no thread took it
        std::vector<std::string> want;
        // The whole list is compared, so a repeated or additional line fails the row as well as a
        // missing one.
        if (r.line) want.push_back("eyes(gdi): advanced colour is on: colours brighter than SDR white are clipped\n");
        EXPECT_EQ(g_lines, want);
    }
}

}  // namespace
