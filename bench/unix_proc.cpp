#include "bench/unix_proc.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "deskring/contract.h"

namespace {

// Up to `limit` bytes of a /proc file ("" when it cannot be opened).
std::string read_text(const std::string& path, size_t limit) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string text;
    char b[4096];
    size_t n;
    while (text.size() < limit && (n = fread(b, 1, sizeof b, f)) > 0) text.append(b, n);
    fclose(f);
    return text;
}

std::string proc_path(uint32_t pid, const char* rest) { return "Z:\\proc\\" + std::to_string(pid) + "\\" + rest; }

double clock_ticks() {
    const char* v = getenv("DESKRING_CLK_TCK");
    double t = v ? atof(v) : 0;
    return t > 0 ? t : 100.0;
}

// utime + stime in seconds from the text of a stat file; NaN when malformed.
double stat_cpu_s(const std::string& text) {
    // The command name in parentheses may hold spaces: fields are counted
    // after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return NAN;
    unsigned long long utime = 0, stime = 0;
    // Field 3 (state) and fields 4 to 13 skipped; 14 utime, 15 stime.
    int got = sscanf(text.c_str() + close + 1, " %*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &utime, &stime);
    return got == 2 ? (double)(utime + stime) / clock_ticks() : NAN;
}

bool all_digits(const char* s) { return *s && strspn(s, "0123456789") == strlen(s); }

// Time on the CPU in seconds from the text of a schedstat file (its first
// field, in nanoseconds); NaN when malformed or absent.
double schedstat_cpu_s(const std::string& text) {
    unsigned long long ns = 0;
    return sscanf(text.c_str(), "%llu", &ns) == 1 ? (double)ns * 1e-9 : NAN;
}

// A thread's CPU seconds: the scheduler's nanoseconds where the kernel keeps
// them (stat counts in clock ticks, 10 ms, too coarse for the 0.5 s windows
// of a paced producer), else stat.
double task_cpu_s(uint32_t pid, const char* tid) {
    std::string dir = proc_path(pid, "task\\") + tid;
    double c = schedstat_cpu_s(read_text(dir + "\\schedstat", 256));
    return std::isfinite(c) ? c : stat_cpu_s(read_text(dir + "\\stat", 1024));
}

// The first line of a /proc file, without its newline ("" when unreadable).
std::string first_line(const std::string& path) {
    std::string t = read_text(path, 256);
    return t.substr(0, t.find('\n'));
}

// Up to 511 bytes of an open file from its start.
std::string read_from_start(HANDLE h) {
    char b[512];
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    DWORD n = 0;
    if (h == INVALID_HANDLE_VALUE || !ReadFile(h, b, sizeof b - 1, &n, &at)) return "";
    return std::string(b, n);
}

HANDLE open_for_reads(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
}

// The first entry of the /proc folder `dir` (its path ending in a
// separator) whose name is a number and whose path `match` accepts, as that
// number; 0 when there is none.
uint32_t first_numbered(const std::string& dir, const std::function<bool(const std::string& path)>& match) {
    WIN32_FIND_DATAA fd;
    HANDLE fh = FindFirstFileA((dir + "*").c_str(), &fd);
    if (fh == INVALID_HANDLE_VALUE) return 0;
    uint32_t found = 0;
    do {
        if (all_digits(fd.cFileName) && match(dir + fd.cFileName)) found = (uint32_t)strtoul(fd.cFileName, NULL, 10);
    } while (!found && FindNextFileA(fh, &fd));
    FindClose(fh);
    return found;
}

}  // namespace

double proc_cpu_s(uint32_t pid) {
    if (!pid) return NAN;
    // The sum over the process's threads, in nanoseconds, when every one of
    // them can be read; else the process's stat (which also keeps the time
    // of threads that ended).
    proc_threads t;
    proc_read_threads(pid, &t);
    double sum = 0;
    for (int i = 0; i < t.n; i++) sum += t.cpu_s[i];
    if (t.n > 0 && t.n < 128 && std::isfinite(sum)) return sum;
    return stat_cpu_s(read_text(proc_path(pid, "stat"), 1024));
}

void proc_read_threads(uint32_t pid, proc_threads* out) {
    out->n = 0;
    if (!pid) return;
    WIN32_FIND_DATAA fd;
    HANDLE fh = FindFirstFileA(proc_path(pid, "task\\*").c_str(), &fd);
    if (fh == INVALID_HANDLE_VALUE) return;
    do {
        if (!all_digits(fd.cFileName) || out->n == 128) continue;
        double c = task_cpu_s(pid, fd.cFileName);
        if (!std::isfinite(c)) continue;
        out->tid[out->n] = (uint32_t)strtoul(fd.cFileName, NULL, 10);
        out->cpu_s[out->n] = c;
        out->n++;
    } while (FindNextFileA(fh, &fd));
    FindClose(fh);
}

thread_split proc_split_threads(uint32_t pid, const proc_threads& a, const proc_threads& b) {
    thread_split t;
    t.main_ms = t.capture_ms = t.rest_ms = 0;
    t.threads = b.n;
    if (!pid || b.n == 0) {
        t.main_ms = t.capture_ms = t.rest_ms = NAN;
        return t;
    }
    for (int i = 0; i < b.n; i++) {
        double before = 0;
        for (int j = 0; j < a.n; j++)
            if (a.tid[j] == b.tid[i]) before = a.cpu_s[j];
        double d = (b.cpu_s[i] - before) * 1e3;
        if (b.tid[i] == pid) {
            t.main_ms = d;
        } else if (d > t.capture_ms) {
            t.rest_ms += t.capture_ms;
            t.capture_ms = d;
        } else {
            t.rest_ms += d;
        }
    }
    return t;
}

std::string proc_env(uint32_t pid, const char* name) {
    if (!pid) return "";
    std::string text = read_text(proc_path(pid, "environ"), 1u << 20);
    std::string key = std::string(name) + "=";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, key.size(), key) == 0) {
            std::string v = text.substr(at + key.size(), end - at - key.size());
            // glibc splits GLIBC_TUNABLES in place at start-up (':' becomes a
            // NUL), so the following entries that are tunables belong to it.
            if (key == "GLIBC_TUNABLES=") {
                while (end < text.size() && text.compare(end + 1, 6, "glibc.") == 0) {
                    size_t next = text.find('\0', end + 1);
                    if (next == std::string::npos) next = text.size();
                    v += ":" + text.substr(end + 1, next - end - 1);
                    end = next;
                }
            }
            return v;
        }
        at = end + 1;
    }
    return "";
}

uint32_t proc_pid_by_tag(const std::string& tag) {
    return first_numbered("Z:\\proc\\", [&](const std::string& dir) {
        std::string cmd = read_text(dir + "\\cmdline", 4096);
        for (char& ch : cmd)
            if (ch == 0) ch = ' ';
        return cmd.find(tag) != std::string::npos;
    });
}

uint32_t proc_pid_by_name(const std::string& name) {
    return first_numbered("Z:\\proc\\", [&](const std::string& dir) { return first_line(dir + "\\comm") == name; });
}

uint32_t proc_tid_by_name(uint32_t pid, const std::string& name) {
    if (!pid) return 0;
    return first_numbered(proc_path(pid, "task\\"), [&](const std::string& dir) { return first_line(dir + "\\comm") == name; });
}

int proc_thread_open(uint32_t pid, uint32_t tid, proc_thread_file* f) {
    std::string dir = proc_path(pid, "task\\") + std::to_string(tid) + "\\";
    f->schedstat = open_for_reads(dir + "schedstat");
    f->stat = open_for_reads(dir + "stat");
    if (f->schedstat != INVALID_HANDLE_VALUE && f->stat != INVALID_HANDLE_VALUE) return 0;
    proc_thread_close(f);
    return 1;
}

void proc_thread_close(proc_thread_file* f) {
    if (f->schedstat != INVALID_HANDLE_VALUE) CloseHandle(f->schedstat);
    if (f->stat != INVALID_HANDLE_VALUE) CloseHandle(f->stat);
    f->schedstat = f->stat = INVALID_HANDLE_VALUE;
}

int proc_thread_read(const proc_thread_file* f, double* cpu_s, double* wait_s, char* state) {
    unsigned long long run_ns = 0, wait_ns = 0;
    if (sscanf(read_from_start(f->schedstat).c_str(), "%llu %llu", &run_ns, &wait_ns) != 2) return 1;
    std::string st = read_from_start(f->stat);
    size_t close = st.rfind(')');
    if (close == std::string::npos || close + 2 >= st.size()) return 1;
    *cpu_s = (double)run_ns * 1e-9;
    *wait_s = (double)wait_ns * 1e-9;
    *state = st[close + 2];
    return 0;
}

HANDLE proc_mem_open(uint32_t pid) {
    return CreateFileA(proc_path(pid, "mem").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
}
