// Log lines: the one shape of a failed platform call, with the system's
// message for its code made one UTF-8 line, and without it where the line
// carries the code alone.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "support/log.h"
#include "tests/support/os_guard.h"

namespace {

std::vector<std::string> g_lines;
void capture_line(const char* l) { g_lines.push_back(l); }

// What the fake message table answers for every code: a text (null: none).
const wchar_t* g_text = nullptr;
int g_asked = 0;
DWORD WINAPI scripted_text(DWORD, LPCVOID, DWORD, DWORD, LPWSTR buf, DWORD size, va_list*) {
    g_asked++;
    if (!g_text || wcslen(g_text) >= size) return 0;
    wcscpy(buf, g_text);
    return (DWORD)wcslen(g_text);
}

class LogTest : public ::testing::Test {
protected:
    os_guard<log_os_table> keep_log{log_os};
    void SetUp() override {
        g_lines.clear();
        g_asked = 0;
        log_set_sink(capture_line);
    }
    void TearDown() override {
        log_set_sink(nullptr);
    }
};

TEST_F(LogTest, FailedCallsShareOneShape) {
    struct row {
        const char* name;
        log_code_form form;
        unsigned long code;
        const wchar_t* text;
        const char* then;
        const char* line;
    };
    const std::wstring beyond(300, L'x');
    const row rows[] = {
        {"code alone, though the system has a text", LOG_CODE, 8, L"Not enough memory.\r\n", "",
         "m: Call failed (8)\n"},
        {"code and text", LOG_CODE_TEXT, 5, L"Access is denied.\r\n", ", then this",
         "m: Call failed (5: Access is denied), then this\n"},
        {"no text known", LOG_CODE_TEXT, 1550, nullptr, "", "m: Call failed (1550)\n"},
        {"an HRESULT in hex", LOG_HRESULT_TEXT, 0x887A0005ul, L"Suspended.\r\n", ", rebuilding",
         "m: Call failed (0x887a0005: Suspended), rebuilding\n"},
        {"a text over lines, with tabs and inner full stops", LOG_CODE_TEXT, 2,
         L"First line. \r\n\tSecond line.\r\n", "", "m: Call failed (2: First line. Second line)\n"},
        {"a text of line breaks only", LOG_CODE_TEXT, 3, L" .\r\n", "", "m: Call failed (3)\n"},
        {"a text beyond the buffer", LOG_CODE_TEXT, 4, beyond.c_str(), "", "m: Call failed (4)\n"},
        {"non-ASCII text in UTF-8", LOG_CODE_TEXT, 5, L"Zugriff verweigert \u00fcberall.\r\n", "",
         "m: Call failed (5: Zugriff verweigert \xC3\xBC" "berall)\n"},
    };
    log_os.format_message = scripted_text;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        g_lines.clear();
        g_asked = 0;
        g_text = r.text;
        log_os_error(r.form, r.code, r.then, "%s: %s", "m", "Call");
        EXPECT_EQ(g_lines, std::vector<std::string>{r.line});
        EXPECT_EQ(g_asked, r.form == LOG_CODE ? 0 : 1);
    }
}

TEST_F(LogTest, TheSystemsOwnTextIsOneLine) {
    // The real message table: a text for a code every system has, on one line,
    // without its closing full stop.
    log_os_error(LOG_CODE_TEXT, ERROR_ACCESS_DENIED, ", then", "m: Call");
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string& l = g_lines[0];
    const std::string head = "m: Call failed (5: ", tail = "), then\n";
    ASSERT_GT(l.size(), head.size() + tail.size()) << l;
    EXPECT_EQ(l.compare(0, head.size(), head), 0) << l;
    EXPECT_EQ(l.compare(l.size() - tail.size(), tail.size(), tail), 0) << l;
    EXPECT_EQ(l.find_first_of("\r\t"), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
    EXPECT_NE(l[l.size() - tail.size() - 1], '.') << l;
}

}  // namespace
