// The Windows accessors' names in UTF-8: the process listing by name, against
// a suspended copy of this test program saved under a name of its own (listed
// by the system with that name, running nothing), compared with the system's
// UTF-16 names without regard to letter case; and a file attached by a UTF-8
// path.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "deskring/deskring.h"
#include "consumer/process_access.h"
#include "consumer/process_access_win.h"

namespace {

class ProcessWindows : public ::testing::Test {
protected:
    std::wstring path;
    PROCESS_INFORMATION pi = {};

    // The copy is named DrList-éß.exe.
    void SetUp() override {
        wchar_t self[MAX_PATH], dir[MAX_PATH];
        ASSERT_GT(GetModuleFileNameW(NULL, self, MAX_PATH), 0u);
        ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
        path = std::wstring(dir) + L"DrList-\u00e9\u00df.exe";
        ASSERT_TRUE(CopyFileW(self, path.c_str(), FALSE)) << GetLastError();
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof si);
        si.cb = sizeof si;
        std::wstring cmd = L"\"" + path + L"\"";
        ASSERT_TRUE(CreateProcessW(path.c_str(), &cmd[0], NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &si, &pi))
            << GetLastError();
    }
    void TearDown() override {
        if (pi.hProcess) {
            TerminateProcess(pi.hProcess, 0);
            WaitForSingleObject(pi.hProcess, 10000);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        if (!path.empty()) DeleteFileW(path.c_str());
    }
};

TEST_F(ProcessWindows, FindsAProcessByItsUtf8Name) {
    const std::string too_long = std::string(400, 'a') + ".exe";
    struct {
        const char* name;
        const char* query;  // UTF-8
        size_t count;
    } cases[] = {
        {"the name as saved", "DrList-\xc3\xa9\xc3\x9f.exe", 1},
        {"other letter case (ASCII letters)", "DRLIST-\xc3\xa9\xc3\x9f.EXE", 1},
        {"a different name", "drlist-e.exe", 0},
        {"without the extension", "DrList-\xc3\xa9\xc3\x9f", 0},
        {"not valid UTF-8", "DrList-\xff\xfe.exe", 0},
        {"longer than any executable name", too_long.c_str(), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t pids[4] = {0, 0, 0, 0};
        size_t n = 99;
        ASSERT_EQ(deskring_list_pids(c.query, pids, 4, &n), DESKRING_OK) << deskring_last_message();
        ASSERT_EQ(n, c.count);
        if (c.count) {
            EXPECT_EQ(pids[0], (uint32_t)pi.dwProcessId);
        }
        uint32_t pid = 0;
        EXPECT_EQ(deskring_find_pid(c.query, &pid), c.count ? DESKRING_OK : DESKRING_NO_PROCESS);
        if (c.count) {
            EXPECT_EQ(pid, (uint32_t)pi.dwProcessId);
        }
    }
}

TEST(FileWindows, AttachesAFileByItsUtf8Path) {
    wchar_t dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    const std::wstring wide = std::wstring(dir) + L"drimg-\u00e9\u4e2d.bin";
    // The same path in UTF-8, as a caller passes it.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, NULL, 0, NULL, NULL);
    ASSERT_GT(n, 0);
    std::string utf8((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &utf8[0], n, NULL, NULL);
    utf8.resize((size_t)n - 1);
    // A header and control block with a recognisable frame count.
    std::vector<uint8_t> image(DESKRING_CONTRACT_CONTROL_OFFSET + sizeof(deskring_control_block), 0);
    deskring_producer_header h;
    memset(&h, 0, sizeof h);
    h.contract_version = DESKRING_CONTRACT_VERSION;
    h.latest_slot = DESKRING_CONTRACT_NO_SLOT;
    h.frame_count = 4242;
    memcpy(image.data(), &h, sizeof h);
    HANDLE f = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(f, image.data(), (DWORD)image.size(), &put, NULL));
    CloseHandle(f);

    deskring* d = nullptr;
    ASSERT_EQ(deskring_attach_file(utf8.c_str(), 0, 0, &d), DESKRING_OK) << deskring_last_message();
    deskring_producer_header got;
    EXPECT_EQ(deskring_read_header(d, &got), DESKRING_OK) << deskring_last_message();
    EXPECT_EQ(got.frame_count, 4242u);
    deskring_detach(d);
    EXPECT_EQ(deskring_attach_file("drimg-\xff\xfe.bin", 0, 0, &d), DESKRING_NOT_FOUND);  // not UTF-8
    EXPECT_EQ(d, nullptr);
    DeleteFileW(wide.c_str());
}

// A failed attach names the system call, what it was given and the system's
// error (its text and code).
TEST(ProcessWindowsMessage, NamesTheFailedCall) {
    deskring* d = nullptr;
    EXPECT_EQ(deskring_attach_pid(0x7FFFFFF0u, 0, &d), DESKRING_NO_PROCESS);
    const std::string m = deskring_last_message();
    EXPECT_EQ(m.rfind("no such process: pid 2147483632: OpenProcess pid 2147483632: ", 0), 0u) << m;
    EXPECT_EQ(m.substr(m.size() - 4), "(87)") << m;  // ERROR_INVALID_PARAMETER: no such pid
    EXPECT_EQ(deskring_attach_file("Z:\\no\\such\\region.bin", 0, 0, &d), DESKRING_NOT_FOUND);
    const std::string f = deskring_last_message();
    EXPECT_NE(f.find(": CreateFile Z:\\no\\such\\region.bin: "), std::string::npos) << f;
    EXPECT_EQ(f.substr(f.size() - 3), "(3)") << f;  // ERROR_PATH_NOT_FOUND
}

// Residency through the working set: a committed page that was touched is
// resident; one never touched is not, where the system answers the question
// at all (where it refuses, every page counts as resident and the
// discovery reads candidates as before).
TEST(ProcessWindowsResidency, TouchedPagesAreResidentUntouchedOnesAreNot) {
    consumer_process cp;
    unsigned long err = 0;
    ASSERT_EQ(consumer_process_open(&cp, GetCurrentProcessId(), 0, &err), 0) << err;
    const SIZE_T bytes = 8u << 20;
    uint8_t* m = static_cast<uint8_t*>(VirtualAlloc(NULL, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(m, nullptr);
    m[0] = 1;  // the first page touched, the one 4 MiB further not
    // This process through its own pseudo-handle as well as an opened one:
    // a layer may answer only the former.
    consumer_process_sys pseudo = {GetCurrentProcess()};
    consumer_process self = cp;
    self.sys = &pseudo;
    for (consumer_process* p : {&cp, &self}) {
        consumer_residency r;
        consumer_residency_open(&r, p);
        EXPECT_EQ(consumer_residency_page(&r, (uint64_t)(uintptr_t)m), 1);
        const int untouched = consumer_residency_page(&r, (uint64_t)(uintptr_t)(m + (4u << 20)));
        if (r.usable) {
            EXPECT_EQ(untouched, 0) << "the working set was asked and a page never touched counted as resident";
        } else {
            EXPECT_EQ(untouched, 1) << "residency not told: every page counts as resident";
        }
        printf("QueryWorkingSetEx %s here (%s handle)\n", r.usable ? "answers" : "is refused",
               p == &self ? "pseudo" : "opened");
        consumer_residency_close(&r);
    }
    consumer_process_close(&cp);
    VirtualFree(m, 0, MEM_RELEASE);
}

}  // namespace
