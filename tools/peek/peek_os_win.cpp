// deskring-peek's platform calls on Windows (and for the .exe under Wine).
#include "tools/peek/peek_os.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>

// The performance counter in nanoseconds, as the producer stamps its frames.
static uint64_t windows_now_ns() {
    // Read on the first call and kept, since the counter's frequency is fixed while the system
    // runs.
    static double freq = 0;
    if (freq == 0) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        freq = (double)f.QuadPart;
    }
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Worked in double because ticks times 1000000000 would overflow 64 unsigned bits after about
    // half an hour at 10 MHz. At that rate 25 ticks give 2500 ns.
    return (uint64_t)((double)c.QuadPart * 1000000000.0 / freq);
}

static void windows_sleep_ms(uint32_t ms) { Sleep(ms); }

static void windows_stdout_binary() {
    // Frames and key=value lines leave as they are: no CR added before LF.
    _setmode(_fileno(stdout), _O_BINARY);
}

static int windows_stdout_write(const void* data, size_t n) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == INVALID_HANDLE_VALUE || out == nullptr) return PEEK_WRITE_FAILED;
    const uint8_t* p = (const uint8_t*)data;
    while (n > 0) {
        // WriteFile takes a 32-bit length, so larger buffers go out in pieces of at most 1 GiB:
        // 2.5 GiB takes at least three writes.
        DWORD chunk = n > (1u << 30) ? (1u << 30) : (DWORD)n;
        DWORD done = 0;
        if (!WriteFile(out, p, chunk, &done, nullptr)) {
            DWORD e = GetLastError();
            // The reading end of the pipe was closed (Wine reports a closed
            // Linux pipe as ERROR_PIPE_NOT_CONNECTED).
            if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED) return PEEK_WRITE_CLOSED;
            return PEEK_WRITE_FAILED;
        }
        if (done == 0) return PEEK_WRITE_FAILED;
        // A pipe may accept less than was asked, so the loop advances by what was really written
        // and tries the rest.
        p += done;
        n -= done;
    }
    return PEEK_WRITE_OK;
}

// The handle count from the system's process list, for platforms whose
// per-process query answers 0 (Wine). 0: not found.
static unsigned long handles_from_process_list(uint32_t pid) {
    typedef LONG(WINAPI * query_fn)(ULONG, PVOID, ULONG, PULONG);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Looked up at run time, so a system without the function yields 0 here instead of failing to
    // load the program.
    query_fn query = ntdll ? (query_fn)(void*)GetProcAddress(ntdll, "NtQuerySystemInformation") : nullptr;
    if (!query) return 0;
    // SystemProcessInformation (class 5): a chain of SYSTEM_PROCESS_INFORMATION
    // records, each giving the offset of the next.
    const size_t id_at = offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId);
    const size_t count_at = offsetof(SYSTEM_PROCESS_INFORMATION, HandleCount);
    std::vector<uint8_t> buf(1u << 20);
    // Processes can start between calls, so the buffer is grown by a factor of four, not to the
    // reported length: the four tries use 1, 4, 16 and 64 MiB.
    for (int tries = 0; tries < 4; tries++) {
        ULONG len = 0;
        LONG st = query(5, buf.data(), (ULONG)buf.size(), &len);
        if (st == (LONG)0xC0000004L) {  // buffer too small
            buf.resize(buf.size() * 4);
            continue;
        }
        if (st != 0) return 0;
        size_t at = 0;
        for (;;) {
            // A whole record must fit at this offset before its fields are read; a chain that
            // leads past the buffer counts as not found.
            if (at + sizeof(SYSTEM_PROCESS_INFORMATION) > buf.size()) return 0;
            ULONG next, handles;
            uintptr_t id;
            // The offset of the next record is the record's first field and is relative to this
            // record; 0 marks the last one.
            memcpy(&next, &buf[at], sizeof next);
            memcpy(&id, &buf[at + id_at], sizeof id);
            memcpy(&handles, &buf[at + count_at], sizeof handles);
            if (id == pid) return handles;
            if (!next) return 0;
            at += next;
        }
    }
    return 0;
}

static void add(std::vector<peek_field>* out, const char* key, unsigned long long v) {
    out->push_back(peek_field{key, std::to_string(v)});
}

static int windows_process_mem(uint32_t pid, std::vector<peek_field>* out, std::vector<peek_field>* unread,
                               std::string* error) {
    // SYNCHRONIZE is asked for in both attempts because the wait below needs it.
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
    // The limited right is granted for more processes, such as those of other users or higher
    // privilege, where the full request is refused.
    if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (!h) {
        *error = "cannot open process " + std::to_string(pid) + " (error " + std::to_string(GetLastError()) + ")";
        return PEEK_MEM_NO_PROCESS;
    }
    PROCESS_MEMORY_COUNTERS_EX pm;
    memset(&pm, 0, sizeof pm);
    pm.cb = sizeof pm;
    DWORD handles = 0;
    BOOL ok_mem = GetProcessMemoryInfo(h, (PROCESS_MEMORY_COUNTERS*)&pm, sizeof pm);
    // Saved at once, before the following calls can overwrite it; it is used only when ok_mem is
    // false.
    DWORD err = GetLastError();
    BOOL ok_handles = GetProcessHandleCount(h, &handles);
    DWORD code = 0;
    // Checked after the measurements, so figures of a process that ended meanwhile are discarded.
    // The zero timeout only polls. The wait also recognises a process whose exit code happens to
    // equal STILL_ACTIVE, which the second test would take for a running one.
    bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ||
                (GetExitCodeProcess(h, &code) && code != STILL_ACTIVE);
    CloseHandle(h);
    if (gone) {
        *error = "producer (pid " + std::to_string(pid) + ") exited";
        return PEEK_MEM_GONE;
    }
    add(out, "pid", pid);
    if (ok_mem) {
        // The commit charge; platforms that leave PrivateUsage empty report
        // the same figure as PagefileUsage.
        unsigned long long priv = pm.PrivateUsage ? pm.PrivateUsage : pm.PagefileUsage;
        add(out, "private_bytes", priv);
        add(out, "working_set", (unsigned long long)pm.WorkingSetSize);
        add(out, "peak_working_set", (unsigned long long)pm.PeakWorkingSetSize);
        add(out, "pagefile_bytes", (unsigned long long)pm.PagefileUsage);
    } else {
        const std::string why = "GetProcessMemoryInfo failed (error " + std::to_string(err) + ")";
        // One call supplies all four figures, so its failure puts each of them in unread with the
        // same reason.
        for (const char* key : {"private_bytes", "working_set", "peak_working_set", "pagefile_bytes"})
            unread->push_back(peek_field{key, why});
    }
    // A process always holds handles: 0 means the platform did not count them.
    const char* handle_source = "process";
    unsigned long handle_count = ok_handles ? (unsigned long)handles : 0;
    // Covers both a failed query and one that succeeds with 0; handle_count_source then tells the
    // reader where the number came from.
    if (handle_count == 0) {
        handle_count = handles_from_process_list(pid);
        handle_source = "process_list";
    }
    if (handle_count > 0) {
        add(out, "handle_count", handle_count);
        out->push_back(peek_field{"handle_count_source", handle_source});
    } else {
        unread->push_back(peek_field{"handle_count", "neither the process nor the process list counts them"});
    }
    // The pid was added unconditionally, so a size of 1 means no figure followed it. This relies
    // on the caller passing an empty out.
    if (out->size() == 1) {
        *error = "no figure of process " + std::to_string(pid) + " could be read";
        return PEEK_MEM_FAILED;
    }
    return PEEK_MEM_OK;
}

static int windows_output_check(const char* path, std::string* why) {
    const DWORD a = GetFileAttributesA(path);
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (a & FILE_ATTRIBUTE_DIRECTORY) {
            *why = "a folder, not a regular file";
            return 1;
        }
        return 0;
    }
    const DWORD err = GetLastError();
    // ERROR_FILE_NOT_FOUND means the folder exists and the name is free, which is acceptable; a
    // missing folder gives ERROR_PATH_NOT_FOUND instead.
    if (err != ERROR_FILE_NOT_FOUND) {
        *why = err == ERROR_PATH_NOT_FOUND ? std::string("its folder does not exist")
                                           : "it cannot be examined (error " + std::to_string(err) + ")";
        return 1;
    }
    return 0;
}

// A console, not any character device (NUL is one too).
static int windows_stdout_is_terminal() {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on console handles, so output redirected to a file or a pipe
    // gives 0. The mode itself is not used.
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ? 1 : 0;
}

// Filled by position: the entries must stay in the order of peek_os_table's members, with the
// pid_space text between process_mem and output_check.
peek_os_table peek_os = {windows_now_ns, windows_sleep_ms, windows_stdout_binary, windows_stdout_write,
                         windows_process_mem,
                         "this tool takes Windows pids (under Wine, those of its own prefix, as tasklist and "
                         "--pid-of give them), not Linux ones",
                         windows_output_check, windows_stdout_is_terminal};
