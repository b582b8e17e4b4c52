// Items 4 and 5: the real deskring.exe in a process of its own, started by
// this program with its standard error in a log file, attached to through the
// consumer library by process id and the "region: contract ready" line, and
// steered through the control block (frame rate above 1,000,000,000, so every
// new frame is published).
//
// CPU times: the producer's through GetProcessTimes; the X server's and the
// wineserver's (Unix processes) from /proc/PID/stat, reached through the Z:
// drive that maps the Unix root.
#include <windows.h>
#include <psapi.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/bench.h"
#include "capture/nvfbc.h"
#include "consumer/deskring_consumer.h"
#include "consumer/process_access.h"
#include "presenter/presenter.h"
#include "shared_region/contract.h"

namespace {

const uint32_t FPS_EVERY_FRAME = 2000000000u;  // interval 0: every new frame is published
const double MIB = 1048576.0;
const double REGION_MIB = 100.0;               // the fallback region: 98 MiB + 2 MiB for alignment
const double ARENA_MIB = (double)PRESENT_ARENA_BYTES / 1048576.0;

// ---- Unix process CPU through /proc ------------------------------------------------

double clock_ticks() {
    const char* v = getenv("DESKRING_CLK_TCK");
    double t = v ? atof(v) : 0;
    return t > 0 ? t : 100.0;
}

// utime + stime in seconds from a /proc stat file; NaN when it cannot be read.
double stat_cpu_s(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return NAN;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    // The command name in parentheses may hold spaces: count fields after the last ')'.
    char* p = strrchr(text, ')');
    if (!p) return NAN;
    p++;
    unsigned long long v[13];
    int got = sscanf(p, " %*c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                     &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]);
    if (got != 12) return NAN;
    // Fields 4..15 were read: utime is field 14, stime field 15.
    return (double)(v[10] + v[11]) / clock_ticks();
}

// utime + stime of a Unix process (all its threads) in seconds.
double unix_cpu_s(uint32_t pid) {
    if (!pid) return NAN;
    char path[64];
    snprintf(path, sizeof path, "Z:\\proc\\%u\\stat", pid);
    return stat_cpu_s(path);
}

// CPU seconds of each thread of a Unix process.
struct thread_cpu {
    int n;
    uint32_t tid[128];
    double cpu[128];
};

void unix_threads(uint32_t pid, thread_cpu* out) {
    out->n = 0;
    if (!pid) return;
    char pattern[64];
    snprintf(pattern, sizeof pattern, "Z:\\proc\\%u\\task\\*", pid);
    WIN32_FIND_DATAA fd;
    HANDLE fh = FindFirstFileA(pattern, &fd);
    if (fh == INVALID_HANDLE_VALUE) return;
    do {
        const char* n = fd.cFileName;
        if (!*n || strspn(n, "0123456789") != strlen(n) || out->n == 128) continue;
        char path[96];
        snprintf(path, sizeof path, "Z:\\proc\\%u\\task\\%s\\stat", pid, n);
        double c = stat_cpu_s(path);
        if (!std::isfinite(c)) continue;
        out->tid[out->n] = (uint32_t)strtoul(n, NULL, 10);
        out->cpu[out->n] = c;
        out->n++;
    } while (FindNextFileA(fh, &fd));
    FindClose(fh);
}

// Per-thread CPU over a window: the main thread (the Unix thread whose id is
// the process id runs the program's main thread, the presenter loop), the
// busiest other thread (the capture thread) and all the rest, in ms.
struct thread_split {
    double main_ms, capture_ms, rest_ms;
    int threads;
};

thread_split split_threads(uint32_t pid, const thread_cpu& a, const thread_cpu& b) {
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
            if (a.tid[j] == b.tid[i]) before = a.cpu[j];
        double d = (b.cpu[i] - before) * 1e3;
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

// The value of one variable in a Unix process's environment ("" when unset).
std::string unix_env(uint32_t pid, const char* name) {
    if (!pid) return "";
    char path[64];
    snprintf(path, sizeof path, "Z:\\proc\\%u\\environ", pid);
    FILE* f = fopen(path, "rb");
    if (!f) return "";
    std::string text;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0 && text.size() < (1u << 20)) text.append(b, n);
    fclose(f);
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

// The Unix process whose command line holds `tag` (the producer is started
// with a tag as an extra argument, which it ignores); 0 when none is found.
uint32_t unix_pid_by_tag(const std::string& tag) {
    WIN32_FIND_DATAA fd;
    HANDLE fh = FindFirstFileA("Z:\\proc\\*", &fd);
    if (fh == INVALID_HANDLE_VALUE) return 0;
    uint32_t found = 0;
    do {
        const char* n = fd.cFileName;
        if (!*n || strspn(n, "0123456789") != strlen(n)) continue;
        std::string path = std::string("Z:\\proc\\") + n + "\\cmdline";
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) continue;
        char text[4096];
        size_t len = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        for (size_t i = 0; i < len; i++)
            if (text[i] == 0) text[i] = ' ';
        text[len] = 0;
        if (strstr(text, tag.c_str())) found = (uint32_t)strtoul(n, NULL, 10);
    } while (!found && FindNextFileA(fh, &fd));
    FindClose(fh);
    return found;
}

// ---- the producer process ----------------------------------------------------------------

struct producer_proc {
    PROCESS_INFORMATION pi;
    uint32_t unix_pid;       // for its CPU time in /proc; 0 when not found
    std::string log_path;
    consumer_process cp;
    consumer_access acc;
    int started;
    int attached;
};

void set_env(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

// Starts `exe args` with EYES and the stand-in's scenario set for it alone,
// standard output and error into log_path. 0: started.
int producer_start(producer_proc* p, const std::string& exe, const std::string& args, const char* eyes,
                   const char* scenario, const std::string& log_path, std::string* why) {
    memset(&p->pi, 0, sizeof p->pi);
    p->started = 0;
    p->attached = 0;
    p->log_path = log_path;
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = NULL;
    sa.bInheritHandle = TRUE;
    HANDLE log = CreateFileA(log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE) {
        *why = "cannot create " + log_path;
        return 1;
    }
    HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, NULL);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = log;
    si.hStdError = log;
    static int serial = 0;
    std::string tag = "deskring-bench-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    std::string cmd = "\"" + exe + "\" " + args + " " + tag;
    std::string buf = cmd;
    set_env("EYES", eyes);
    set_env("DESKRING_FAKE_NVFBC", scenario);
    BOOL ok = CreateProcessA(exe.c_str(), &buf[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &p->pi);
    DWORD err = GetLastError();
    set_env("EYES", NULL);
    set_env("DESKRING_FAKE_NVFBC", NULL);
    CloseHandle(log);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!ok) {
        *why = "CreateProcess " + exe + " failed (" + std::to_string(err) + ")";
        return 1;
    }
    p->started = 1;
    p->unix_pid = 0;
    for (int i = 0; i < 100 && !p->unix_pid; i++) {
        p->unix_pid = unix_pid_by_tag(tag);
        if (!p->unix_pid) Sleep(20);
    }
    return 0;
}

std::string read_log(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0 && s.size() < (1u << 20)) s.append(b, n);
    fclose(f);
    return s;
}

// Waits for the ready line and attaches. 0: attached.
int producer_attach(producer_proc* p, double wait_s, std::string* why) {
    double until = bench_now() + wait_s;
    for (;;) {
        std::string text = read_log(p->log_path);
        uint64_t prod = 0, ctl = 0, ring = 0;
        if (consumer_parse_ready_line(text.c_str(), &prod, &ctl, &ring) == 0) {
            unsigned long err = 0;
            if (consumer_process_open(&p->cp, p->pi.dwProcessId, prod, &err) != 0) {
                *why = "cannot open the producer process (" + std::to_string(err) + ")";
                return 1;
            }
            p->acc = consumer_process_access(&p->cp);
            p->attached = 1;
            return 0;
        }
        if (WaitForSingleObject(p->pi.hProcess, 0) == WAIT_OBJECT_0) {
            *why = "the producer exited before its ready line";
            return 1;
        }
        if (bench_now() > until) {
            *why = "no ready line within the wait";
            return 1;
        }
        Sleep(20);
    }
}

void producer_stop(producer_proc* p) {
    if (p->attached) consumer_process_close(&p->cp);
    p->attached = 0;
    if (p->started) {
        TerminateProcess(p->pi.hProcess, 0);
        WaitForSingleObject(p->pi.hProcess, 5000);
        CloseHandle(p->pi.hThread);
        CloseHandle(p->pi.hProcess);
    }
    p->started = 0;
}

// Sets the control block's frame rate and waits for the acknowledgement. 0: taken.
int producer_set_fps(producer_proc* p, uint32_t fps) {
    consumer_control c;
    memset(&c, 0, sizeof c);
    c.set = CONSUMER_SET_FPS;
    c.fps = fps;
    uint32_t seq = 0;
    if (consumer_write_control(&p->acc, &c, &seq) != CONSUMER_OK) return 1;
    return consumer_wait_ack(&p->acc, seq, 5000) == CONSUMER_OK ? 0 : 1;
}

// Waits until frame_count reaches `frames`. 0: reached.
int producer_wait_frames(producer_proc* p, uint64_t frames, double wait_s) {
    double until = bench_now() + wait_s;
    for (;;) {
        producer_header h;
        if (consumer_read_header(&p->acc, &h) == CONSUMER_OK && h.frame_count >= frames) return 0;
        if (bench_now() > until || WaitForSingleObject(p->pi.hProcess, 0) == WAIT_OBJECT_0) return 1;
        Sleep(10);
    }
}

double process_cpu_s(HANDLE h) {
    FILETIME c, e, k, u;
    if (!GetProcessTimes(h, &c, &e, &k, &u)) return NAN;
    ULARGE_INTEGER kk, uu;
    kk.LowPart = k.dwLowDateTime;
    kk.HighPart = k.dwHighDateTime;
    uu.LowPart = u.dwLowDateTime;
    uu.HighPart = u.dwHighDateTime;
    return (double)(kk.QuadPart + uu.QuadPart) * 1e-7;
}

struct memory_sample {
    double private_mib;   // PrivateUsage as the platform reports it
    double working_mib;   // WorkingSetSize
    double commit_mib;    // committed private memory, summed over the address space
};

memory_sample process_memory(HANDLE h) {
    memory_sample m;
    m.private_mib = m.working_mib = m.commit_mib = NAN;
    PROCESS_MEMORY_COUNTERS_EX pmc;
    memset(&pmc, 0, sizeof pmc);
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(h, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc)) {
        m.private_mib = (double)pmc.PrivateUsage / MIB;
        m.working_mib = (double)pmc.WorkingSetSize / MIB;
    }
    uint64_t sum = 0;
    uint8_t* a = NULL;
    MEMORY_BASIC_INFORMATION mbi;
    int regions = 0;
    while (regions < 100000 && VirtualQueryEx(h, a, &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) sum += mbi.RegionSize;
        uint8_t* next = static_cast<uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= a) break;
        a = next;
        regions++;
    }
    if (regions > 0) m.commit_mib = (double)sum / MIB;
    return m;
}

// One sample of the counters a window is measured between.
struct window_sample {
    double t;
    double cpu;          // producer, /proc
    double cpu_win;      // producer, GetProcessTimes (Wine may not count all of it)
    double xvfb;         // X server, /proc
    double server;       // wineserver, /proc
    uint64_t frames;     // frame_count
    uint32_t grab;       // grab number in the newest slot (stand-in frames), 0 if unknown
    int ok;
    thread_cpu threads;  // the producer's threads, /proc
};

// The grab time and number in a slot's first pixels, read under its counter.
// 1: frame_number, timestamp and the pixels belong together.
int read_stamp(consumer_access* acc, const producer_header& h, uint32_t slot, int64_t* grab_counter,
               uint32_t* grab_number) {
    uint32_t px[3];
    if (acc->read(acc->ctx, CONTRACT_RING_OFFSET + ((uint64_t)slot << CONTRACT_SLOT_SHIFT), px, sizeof px)) return 0;
    uint32_t q2 = 0;
    if (acc->read(acc->ctx, offsetof(producer_header, slot_seq) + 4ull * slot, &q2, 4)) return 0;
    if (q2 != h.slot_seq[slot]) return 0;
    *grab_counter = (int64_t)(((uint64_t)px[1] << 32) | px[0]);
    *grab_number = px[2];
    return 1;
}

window_sample take_sample(producer_proc* p, const bench_e2e_args* a, int stamped) {
    window_sample s;
    memset(&s, 0, sizeof s);
    producer_header h;
    s.ok = consumer_read_header(&p->acc, &h) == CONSUMER_OK;
    s.t = bench_now();
    s.cpu = unix_cpu_s(p->unix_pid);
    s.cpu_win = process_cpu_s(p->pi.hProcess);
    s.xvfb = unix_cpu_s(a->xvfb_pid);
    s.server = unix_cpu_s(a->wineserver_pid);
    unix_threads(p->unix_pid, &s.threads);
    if (!s.ok) return s;
    s.frames = h.frame_count;
    // The newest slot may be rewritten while its stamp is read: read again.
    for (int attempt = 0; stamped && attempt < 8 && !s.grab; attempt++) {
        if (attempt > 0 && consumer_read_header(&p->acc, &h) != CONSUMER_OK) break;
        if (h.latest_slot >= CONTRACT_SLOT_COUNT || (h.slot_seq[h.latest_slot] & 1u)) continue;
        int64_t gc;
        uint32_t gn;
        if (read_stamp(&p->acc, h, h.latest_slot, &gc, &gn)) s.grab = gn;
    }
    return s;
}

// The counters' change between two samples: one interval of a window.
struct interval {
    double secs, frames, grabs, cpu_ms, xvfb_ms, main_ms, capture_ms;
};

interval between(uint32_t unix_pid, const window_sample& a, const window_sample& b) {
    interval i;
    i.secs = b.t - a.t;
    i.frames = (double)(b.frames - a.frames);
    i.grabs = (a.grab && b.grab) ? (double)(b.grab - a.grab) : NAN;
    i.cpu_ms = (b.cpu - a.cpu) * 1e3;
    i.xvfb_ms = (b.xvfb - a.xvfb) * 1e3;
    thread_split t = split_threads(unix_pid, a.threads, b.threads);
    i.main_ms = t.main_ms;
    i.capture_ms = t.capture_ms;
    return i;
}

// Sub-windows over which the per-frame figures are repeated.
const double INTERVAL_S = 0.5;

// One value per interval, from `f`; intervals without frames are left out.
template <typename F>
bench_stats per_interval(const std::vector<interval>& v, F f) {
    std::vector<double> x;
    for (const interval& i : v)
        if (i.frames > 0) x.push_back(f(i));
    return bench_summarize(x);
}

// ---- the stand-in's own work ------------------------------------------------------------

// Grabs through the stand-in in this process, as the backend calls it, and
// returns the time per grab in ms (the stand-in fills the frame and stamps it).
bench_stats standin_grab_ms(const std::string& dll, const char* scenario, uint32_t w, uint32_t h, int grabs,
                            std::string* why) {
    std::vector<double> t;
    // The stand-in reads its scenario at the first call of an export.
    set_env("DESKRING_FAKE_NVFBC", scenario);
    HMODULE lib = LoadLibraryA(dll.c_str());
    if (!lib) {
        set_env("DESKRING_FAKE_NVFBC", NULL);
        *why = "cannot load " + dll + " (" + std::to_string(GetLastError()) + ")";
        return bench_summarize(t);
    }
    nvfbc_create_fn create = reinterpret_cast<nvfbc_create_fn>(reinterpret_cast<void*>(GetProcAddress(lib, "NvFBC_CreateEx")));
    nvfbc_create_rec cr;
    memset(&cr, 0, sizeof cr);
    cr.version = NVFBC_CREATE_VERSION;
    cr.interface_type = NVFBC_INTERFACE_TOSYS;
    nvfbc_tosys* s = NULL;
    if (create && create(&cr) == 0) s = static_cast<nvfbc_tosys*>(cr.tosys);
    set_env("DESKRING_FAKE_NVFBC", NULL);
    void* buffer = NULL;
    if (s) {
        nvfbc_setup_rec su;
        memset(&su, 0, sizeof su);
        su.version = NVFBC_SETUP_VERSION;
        su.flags = NVFBC_SETUP_FLAGS;
        su.buffer_out = &buffer;
        if (s->methods->setup(s, &su) != 0) buffer = NULL;
    }
    if (!s || !buffer) {
        *why = "the stand-in did not open a session";
    } else {
        for (int i = -5; i < grabs; i++) {
            nvfbc_grab_info info;
            nvfbc_grab_rec g;
            memset(&info, 0, sizeof info);
            memset(&g, 0, sizeof g);
            g.version = NVFBC_GRAB_VERSION;
            g.flags = NVFBC_GRAB_FLAGS;
            g.wait_ms = NVFBC_GRAB_WAIT_MS;
            g.info = &info;
            double t0 = bench_now();
            int32_t rc = s->methods->grab(s, &g);
            double t1 = bench_now();
            if (rc != 0 || info.width != w || info.height != h) {
                *why = "a stand-in grab failed (" + std::to_string(rc) + ") or gave another size";
                t.clear();
                break;
            }
            if (i >= 0) t.push_back((t1 - t0) * 1e3);
        }
    }
    if (s) s->methods->release(s);
    // Unloading resets the stand-in, which reads its scenario once per load.
    FreeLibrary(lib);
    return bench_summarize(t);
}

// ---- the x11grab figures, measured by the script ----------------------------------------

std::map<std::string, std::string> read_pairs(const std::string& path) {
    std::map<std::string, std::string> m;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return m;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char* eq = strchr(line, '=');
        if (!eq || eq == line) continue;
        *eq = 0;
        m[line] = eq + 1;
    }
    fclose(f);
    return m;
}

double pair_num(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end() || it->second.empty()) return NAN;
    char* end = NULL;
    double v = strtod(it->second.c_str(), &end);
    return *end == 0 ? v : NAN;
}

std::string fmt(const char* f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// Committed private memory of an idle program under this Wine (this
// benchmark started with --idle): what every process has before its own
// allocations. Measured once.
double wine_floor_mib() {
    static double floor_mib = NAN;
    static int done = 0;
    if (done) return floor_mib;
    done = 1;
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
    if (n == 0 || n >= sizeof self) return floor_mib;
    std::string cmd = std::string("\"") + self + "\" --idle 30";
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(self, &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return floor_mib;
    Sleep(700);
    floor_mib = process_memory(pi.hProcess).commit_mib;
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return floor_mib;
}

// ---- item 4 ---------------------------------------------------------------------------------

struct standin_run {
    uint32_t w, h;
    const char* label;
    int si;   // index into bench_copy_refs
};

// What one end-to-end run of the producer with the stand-in measured.
struct standin_result {
    int ok;
    std::string why;           // when not ok
    double secs, frames, grabs;
    double cpu_ms, cpu_win_ms, server_ms, xvfb_ms;
    thread_split threads;
    std::vector<double> pub_ms;
    uint64_t late;             // publications 8 ms or more after their grab
    std::vector<double> read_ms, read_each_ms;
    std::vector<interval> parts;  // phase A in sub-windows
    uint64_t lapped, torn;
    uint32_t fps_reads;        // frame rate during the whole-frame reads
    memory_sample m0, m1;
    double mem_secs;
};

// Starts `exe` with the stand-in, sets the frame rate above 1,000,000,000,
// then measures phase A (rate, CPU, grab to publication, with light reads of
// the header and of each new slot's first pixels) and, when `reads`, phase B
// (a consumer reading each new frame whole).
void standin_measure(const bench_e2e_args* a, const standin_run& run, const std::string& exe, const std::string& name,
                     int reads, standin_result* out) {
    out->ok = 0;
    out->late = out->lapped = out->torn = 0;
    out->fps_reads = FPS_EVERY_FRAME;
    std::string scenario = fmt("width=%u,height=%u,rate=0", run.w, run.h);
    producer_proc p;
    std::string log = a->work_dir + "\\bench-" + name + "-nvfbc-" + run.label + ".log";
    if (producer_start(&p, exe, "30", "nvfbc", scenario.c_str(), log, &out->why) != 0 ||
        producer_attach(&p, 20, &out->why) != 0) {
        producer_stop(&p);
        return;
    }
    producer_header h0;
    if (producer_set_fps(&p, FPS_EVERY_FRAME) != 0 || producer_wait_frames(&p, 30, 10) != 0 ||
        consumer_read_header(&p.acc, &h0) != CONSUMER_OK || h0.backend_id != BACKEND_NVFBC) {
        out->why = "the producer did not publish stand-in frames; log: " + read_log(p.log_path).substr(0, 300);
        producer_stop(&p);
        return;
    }
    Sleep(500);

    // Phase A.
    out->m0 = process_memory(p.pi.hProcess);
    window_sample s0 = take_sample(&p, a, 1);
    uint64_t seen[3] = {0, 0, 0};
    double end = s0.t + a->seconds;
    window_sample last_sample = s0;
    double next_sample = s0.t + INTERVAL_S;
    while (bench_now() < end) {
        if (bench_now() >= next_sample && bench_now() < end - INTERVAL_S / 2) {
            window_sample si = take_sample(&p, a, 1);
            out->parts.push_back(between(p.unix_pid, last_sample, si));
            last_sample = si;
            next_sample += INTERVAL_S;
        }
        producer_header h;
        if (consumer_read_header(&p.acc, &h) != CONSUMER_OK) break;
        for (uint32_t s = 0; s < 3; s++) {
            if ((h.slot_seq[s] & 1u) || h.slots[s].frame_number <= seen[s]) continue;
            int64_t gc;
            uint32_t gn;
            if (!read_stamp(&p.acc, h, s, &gc, &gn)) continue;
            seen[s] = h.slots[s].frame_number;
            double ms = ((double)h.slots[s].timestamp_ns - (double)bench_counter_ns(gc)) / 1e6;
            out->pub_ms.push_back(ms);
            if (ms >= 8.0) out->late++;
        }
        Sleep(1);
    }
    window_sample s1 = take_sample(&p, a, 1);
    out->parts.push_back(between(p.unix_pid, last_sample, s1));
    out->secs = s1.t - s0.t;
    out->frames = (double)(s1.frames - s0.frames);
    out->grabs = (s0.grab && s1.grab) ? (double)(s1.grab - s0.grab) : NAN;
    out->cpu_ms = (s1.cpu - s0.cpu) * 1e3;
    out->cpu_win_ms = (s1.cpu_win - s0.cpu_win) * 1e3;
    out->server_ms = (s1.server - s0.server) * 1e3;
    out->xvfb_ms = (s1.xvfb - s0.xvfb) * 1e3;
    out->threads = split_threads(p.unix_pid, s0.threads, s1.threads);

    // Phase B: a consumer that reads each new frame whole as soon as it sees
    // it. When one whole read takes longer than the ring keeps a frame at the
    // rate of phase A, every read would be lapped: the frame rate is then
    // lowered through the control block until a read fits.
    void* buf = reads ? malloc((size_t)CONTRACT_SLOT_BYTES) : NULL;
    if (buf) {
        consumer_frame fr;
        double t0 = bench_now();
        consumer_read_frame(&p.acc, &fr, buf, (size_t)CONTRACT_SLOT_BYTES, 1);
        double one = bench_now() - t0;
        if (one * out->frames / out->secs > 1.5) {
            out->fps_reads = (uint32_t)(1.5 / one);
            if (out->fps_reads < 1) out->fps_reads = 1;
            producer_set_fps(&p, out->fps_reads);
        }
    }
    double b_end = bench_now() + a->seconds;
    uint64_t last_count = 0;
    while (buf && bench_now() < b_end) {
        producer_header h;
        if (consumer_read_header(&p.acc, &h) != CONSUMER_OK) break;
        if (h.frame_count == last_count) {
            Sleep(1);
            continue;
        }
        last_count = h.frame_count;
        consumer_frame fr;
        double t0 = bench_now();
        int rc = consumer_read_frame(&p.acc, &fr, buf, (size_t)CONTRACT_SLOT_BYTES, 1);
        int64_t done = bench_counter();
        if (rc == CONSUMER_OK) {
            const uint32_t* px = static_cast<const uint32_t*>(buf);
            size_t last = (size_t)fr.desc.width * fr.desc.height - 1;
            if (px[2] != px[last] || px[2] != px[last / 2]) out->torn++;
            int64_t gc = (int64_t)(((uint64_t)px[1] << 32) | px[0]);
            out->read_ms.push_back(((double)bench_counter_ns(done) - (double)bench_counter_ns(gc)) / 1e6);
            out->read_each_ms.push_back(((double)done / (double)bench_frequency() - t0) * 1e3);
        } else if (rc == CONSUMER_BUSY) {
            out->lapped++;
        } else {
            break;
        }
    }
    free(buf);
    out->m1 = process_memory(p.pi.hProcess);
    out->mem_secs = bench_now() - s0.t;
    producer_stop(&p);
    out->ok = out->frames > 0;
    if (!out->ok) out->why = "no publications in the window";
}

void run_standin(bench_report* r, const bench_copy_refs* refs, const bench_e2e_args* a, const standin_run& run) {
    const std::string item = "4";
    std::string tag = std::string(" ") + run.label;
    std::string scenario = fmt("width=%u,height=%u,rate=0", run.w, run.h);
    double frame_mib = (double)run.w * run.h * 4 / MIB;
    double best = refs->best_copy_ms[run.si];
    double three = 3 * best;

    std::string why;
    bench_stats work = standin_grab_ms(a->standin_dll, scenario.c_str(), run.w, run.h, run.si == 0 ? 200 : 80, &why);
    if (work.count == 0) {
        bench_unmeasured(r, item, "producer with the capture stand-in" + tag, why);
        return;
    }
    bench_row& wrow = bench_add(r, item, "stand-in work per grab" + tag, "ms", work, "best copy of the frame (item 1)",
                                best);
    wrow.note = "fills every pixel with the grab number (ordinary stores) and stamps the counter; measured in this "
                "process, scenario " + scenario;

    standin_result x;
    standin_measure(a, run, a->exe, "producer", 1, &x);
    if (!x.ok) {
        bench_unmeasured(r, item, "producer with the capture stand-in" + tag, x.why);
        return;
    }

    const double wm = work.median;
    bench_stats fps_s = per_interval(x.parts, [](const interval& i) { return i.frames / i.secs; });
    bench_stats cpu_s = per_interval(x.parts, [](const interval& i) { return i.cpu_ms / i.frames; });
    bench_stats net_s = per_interval(x.parts, [wm](const interval& i) { return (i.cpu_ms - i.grabs * wm) / i.frames; });
    bench_stats main_s = per_interval(x.parts, [](const interval& i) { return i.main_ms / i.frames; });
    bench_stats cap_s = per_interval(x.parts, [](const interval& i) { return i.capture_ms / i.grabs; });
    bench_row& fr = bench_add(r, item, "published frames per second" + tag, "fps", fps_s,
                              "1 / three best copies", 1000.0 / three);
    fr.note = fmt("%.0f publications in %.2f s; stand-in grabs %.0f/s", x.frames, x.secs, x.grabs / x.secs);

    double per_frame = x.cpu_ms / x.frames;
    bench_row& cr = bench_add(r, item, "producer CPU per published frame" + tag, "ms", cpu_s,
                              "three best copies (item 1)", three);
    cr.note = fmt("%.0f ms CPU over %.2f s (/proc; GetProcessTimes says %.0f ms); %.3f grabs per publication",
                  x.cpu_ms, x.secs, x.cpu_win_ms, x.grabs / x.frames);

    double net = (x.cpu_ms - x.grabs * work.median) / x.frames;
    bench_row& nr = bench_add(r, item, "producer CPU per frame less stand-in" + tag, "ms", net_s,
                              "three best copies (item 1)", three);
    bench_target(&nr, "ratio <= 1.15", std::isfinite(nr.ratio) && nr.ratio <= 1.15);
    nr.note = fmt("per %.1f s sub-window: (CPU - grabs x %.3f ms stand-in work) / frames; whole window (%.0f ms - %.0f "
                  "x %.3f) / %.0f = %.3f ms; the wineserver spends %.3f ms per frame beside it",
                  INTERVAL_S, work.median, x.cpu_ms, x.grabs, work.median, x.frames, net, x.server_ms / x.frames);
    bench_add(r, item, "  same, against copies beside fill+copy" + tag, "ms", net_s,
              "three best copies, each beside a fill+copy thread", 3 * refs->contended_ms[run.si]);

    bench_row& mt = bench_add(r, item, "presenter thread CPU per publication" + tag, "ms",
                              main_s, "two best copies (item 1)", 2 * best);
    mt.note = fmt("take under frame_lock + publication + the loop; %.0f ms over the window", x.threads.main_ms);
    bench_row& ct = bench_add(r, item, "capture thread CPU per grab" + tag, "ms",
                              cap_s, "stand-in work + one best copy",
                              work.median + best);
    ct.note = fmt("grab + present_submit; %.0f ms over the window; the other %d threads %.0f ms", x.threads.capture_ms,
                  x.threads.threads - 2, x.threads.rest_ms);

    bench_stats pub = bench_summarize(x.pub_ms);
    bench_row& pr = bench_add(r, item, "grab -> publication timestamp" + tag, "ms", pub, "three best copies + 1 ms",
                              three + 1.0);
    pr.note = fmt("p99 %.3f, max %.3f ms; %d of %.0f publications sampled; %llu at or over 8 ms", pub.p99, pub.max,
                  pub.count, x.frames, (unsigned long long)x.late);
    if (run.si == 0) {
        bench_row& p99 = bench_add(r, item, "grab -> publication p99" + tag, "ms", bench_single(pub.p99),
                                   "three best copies + 1 ms", three + 1.0);
        bench_target(&p99, "ratio <= 1", pub.count > 0 && p99.ratio <= 1.0);
        bench_row& mx = bench_add(r, item, "grab -> publication max" + tag, "ms", bench_single(pub.max),
                                  "the presenter's 8 ms wait", 8.0);
        bench_target(&mx, "ratio < 1", pub.count > 0 && mx.ratio < 1.0);
    }

    bench_stats rd = bench_summarize(x.read_ms);
    bench_stats each = bench_summarize(x.read_each_ms);
    bench_row& rr = bench_add(r, item, "grab -> consumer read done" + tag, "ms", rd,
                              "one whole read + three best copies", each.median + three);
    rr.note = fmt("p99 %.3f, max %.3f ms; %d whole reads of %.2f ms each (ReadProcessMemory), frame rate %s during "
                  "the reads, %llu lapped, %llu with torn content",
                  rd.p99, rd.max, rd.count, each.median,
                  x.fps_reads == FPS_EVERY_FRAME ? "unlimited" : std::to_string(x.fps_reads).c_str(),
                  (unsigned long long)x.lapped, (unsigned long long)x.torn);

    // Memory: committed private memory against region + arena + 16 MiB; the
    // stand-in's frame buffer is the capture library's, counted apart.
    double besides = x.m1.commit_mib - REGION_MIB - ARENA_MIB - frame_mib;
    bench_row& mr = bench_add(r, item, "private memory besides region+arena" + tag, "MiB", bench_single(besides),
                              "limit", 16.0);
    bench_target(&mr, "ratio < 1", std::isfinite(besides) && besides < 16.0);
    mr.note = fmt("committed private %.1f MiB = %.0f region + %.1f arena + %.1f stand-in frame buffer + the rest, of "
                  "which an idle program under Wine has %.1f; working set %.1f MiB",
                  x.m1.commit_mib, REGION_MIB, ARENA_MIB, frame_mib, wine_floor_mib(), x.m1.working_mib);
    double growth = x.m1.commit_mib - x.m0.commit_mib;
    bench_row& gr = bench_add(r, item, "private memory growth after start" + tag, "MiB", bench_single(growth),
                              "limit", 1.0);
    bench_target(&gr, "figure <= 1 MiB", std::isfinite(growth) && growth <= 1.0);
    gr.note = fmt("committed private %.1f -> %.1f MiB, working set %.1f -> %.1f MiB over %.1f s", x.m0.commit_mib,
                  x.m1.commit_mib, x.m0.working_mib, x.m1.working_mib, x.mem_secs);

    std::string k = std::string("_") + run.label;
    r->figures.push_back({"standin_fps" + k, x.frames / x.secs});
    r->figures.push_back({"standin_grabs_per_s" + k, x.grabs / x.secs});
    r->figures.push_back({"standin_cpu_ms_per_frame" + k, per_frame});
    r->figures.push_back({"standin_net_cpu_ms_per_frame" + k, net});
    r->figures.push_back({"standin_wineserver_ms_per_frame" + k, x.server_ms / x.frames});
    r->figures.push_back({"standin_pub_latency_p99_ms" + k, pub.p99});
    r->figures.push_back({"standin_read_latency_p99_ms" + k, rd.p99});

    // The proposed frame copies against the product in the order product
    // (the run above), candidate, candidate, product, so that a steady drift
    // in the machine's load falls on both alike; the figures are pooled.
    if (a->candidate_exe.empty() || GetFileAttributesA(a->candidate_exe.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    standin_result y1, y2, x2;
    standin_measure(a, run, a->candidate_exe, "candidate", 0, &y1);
    standin_measure(a, run, a->candidate_exe, "candidate", 0, &y2);
    standin_measure(a, run, a->exe, "producer", 0, &x2);
    if (!y1.ok || !y2.ok || !x2.ok) {
        bench_unmeasured(r, "4x", "producer with the proposed copy" + tag, !y1.ok ? y1.why : !y2.ok ? y2.why : x2.why);
        return;
    }
    auto pooled_net = [&](const standin_result& u, const standin_result& v) {
        return (u.cpu_ms + v.cpu_ms - (u.grabs + v.grabs) * work.median) / (u.frames + v.frames);
    };
    auto pooled_fps = [](const standin_result& u, const standin_result& v) {
        return (u.frames + v.frames) / (u.secs + v.secs);
    };
    auto pooled_p99 = [](const standin_result& u, const standin_result& v) {
        std::vector<double> all = u.pub_ms;
        all.insert(all.end(), v.pub_ms.begin(), v.pub_ms.end());
        return bench_summarize(all).p99;
    };
    double xnet = pooled_net(x, x2), ynet = pooled_net(y1, y2);
    bench_row& yf = bench_add(r, "4x", "proposed copy: frames per second" + tag, "fps", bench_single(pooled_fps(y1, y2)),
                              "the product, same runs order", pooled_fps(x, x2));
    yf.note = fmt("deskring_candidate.exe against deskring.exe, two windows each; %.3f against %.3f grabs per "
                  "publication",
                  (y1.grabs + y2.grabs) / (y1.frames + y2.frames), (x.grabs + x2.grabs) / (x.frames + x2.frames));
    bench_row& yc = bench_add(r, "4x", "proposed copy: CPU per frame less stand-in" + tag, "ms", bench_single(ynet),
                              "the product, same runs order", xnet);
    yc.note = fmt("%.2f x three best copies against %.2f x; presenter thread %.3f against %.3f ms per publication",
                  ynet / three, xnet / three, (y1.threads.main_ms + y2.threads.main_ms) / (y1.frames + y2.frames),
                  (x.threads.main_ms + x2.threads.main_ms) / (x.frames + x2.frames));
    bench_add(r, "4x", "proposed copy: grab -> publication p99" + tag, "ms", bench_single(pooled_p99(y1, y2)),
              "the product, same runs order", pooled_p99(x, x2));
    r->figures.push_back({"candidate_fps" + k, pooled_fps(y1, y2)});
    r->figures.push_back({"candidate_net_cpu_ms_per_frame" + k, ynet});
    r->figures.push_back({"product_pooled_net_cpu_ms_per_frame" + k, xnet});
}

// The platform's part of a gdi frame: BitBlt of the 1920x1080 screen into a
// 32-bit top-down DIB section, as the gdi backend makes it, on this thread for
// `seconds`. CPU per copy of this thread and of the X server, in ms.
struct blt_floor {
    double frames, thread_ms, xvfb_ms;
};

blt_floor screen_copy_floor(const bench_e2e_args* a, double seconds) {
    blt_floor f;
    f.frames = f.thread_ms = f.xvfb_ms = NAN;
    HDC screen = GetDC(NULL);
    if (!screen) return f;
    HDC mem = CreateCompatibleDC(screen);
    struct {
        BITMAPINFOHEADER h;
        RGBQUAD colours[1];
    } bi;
    memset(&bi, 0, sizeof bi);
    bi.h.biSize = sizeof(BITMAPINFOHEADER);
    bi.h.biWidth = 1920;
    bi.h.biHeight = -1080;
    bi.h.biPlanes = 1;
    bi.h.biBitCount = 32;
    bi.h.biCompression = BI_RGB;
    void* bits = NULL;
    HBITMAP dib = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, NULL, 0);
    if (mem && dib) {
        HGDIOBJ old = SelectObject(mem, dib);
        for (int i = 0; i < 5; i++) BitBlt(mem, 0, 0, 1920, 1080, screen, 0, 0, SRCCOPY);
        GdiFlush();
        FILETIME c, e, k0, u0, k1, u1;
        GetThreadTimes(GetCurrentThread(), &c, &e, &k0, &u0);
        double x0 = unix_cpu_s(a->xvfb_pid), t0 = bench_now();
        double n = 0;
        while (bench_now() - t0 < seconds) {
            BitBlt(mem, 0, 0, 1920, 1080, screen, 0, 0, SRCCOPY);
            GdiFlush();
            n++;
        }
        GetThreadTimes(GetCurrentThread(), &c, &e, &k1, &u1);
        double x1 = unix_cpu_s(a->xvfb_pid);
        auto ticks = [](const FILETIME& t) { return (double)(((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime); };
        f.frames = n;
        f.thread_ms = (ticks(k1) + ticks(u1) - ticks(k0) - ticks(u0)) * 1e-4 / n;
        f.xvfb_ms = (x1 - x0) * 1e3 / n;
        SelectObject(mem, old);
    }
    if (dib) DeleteObject(dib);
    if (mem) DeleteDC(mem);
    ReleaseDC(NULL, screen);
    return f;
}

}  // namespace

void bench_e2e_standin(bench_report* r, const bench_copy_refs* refs, const bench_e2e_args* a) {
    if (a->exe.empty() || a->standin_dll.empty()) {
        bench_unmeasured(r, "4", "producer with the capture stand-in", "no --exe or --standin given");
        return;
    }
    if (GetFileAttributesA(a->standin_dll.c_str()) == INVALID_FILE_ATTRIBUTES) {
        bench_unmeasured(r, "4", "producer with the capture stand-in", "the stand-in is not installed: " + a->standin_dll);
        return;
    }
    const standin_run runs[2] = {{1920, 1080, "1920x1080", 0}, {3840, 2160, "3840x2160", 1}};
    for (const standin_run& run : runs) {
        if (!std::isfinite(refs->best_copy_ms[run.si])) {
            bench_unmeasured(r, "4", std::string("producer with the capture stand-in ") + run.label,
                             "no copy reference (items 1-3 not run)");
            continue;
        }
        run_standin(r, refs, a, run);
    }
}

// ---- item 5 -------------------------------------------------------------------------------------

void bench_e2e_gdi(bench_report* r, const bench_copy_refs* refs, const bench_e2e_args* a) {
    const std::string item = "5";
    if (a->exe.empty()) {
        bench_unmeasured(r, item, "gdi beside x11grab", "no --exe given");
        return;
    }
    std::map<std::string, std::string> peer = read_pairs(a->peer_file);
    double pf = pair_num(peer, "frames"), ps = pair_num(peer, "seconds");
    double pcpu = pair_num(peer, "cpu_s"), pxvfb = pair_num(peer, "xvfb_cpu_s");

    producer_proc p;
    std::string why;
    std::string log = a->work_dir + "\\bench-producer-gdi.log";
    if (producer_start(&p, a->exe, "1000", "gdi", NULL, log, &why) != 0 || producer_attach(&p, 20, &why) != 0) {
        bench_unmeasured(r, item, "gdi beside x11grab", why);
        producer_stop(&p);
        return;
    }
    producer_header h0;
    if (producer_set_fps(&p, FPS_EVERY_FRAME) != 0 || producer_wait_frames(&p, 10, 15) != 0 ||
        consumer_read_header(&p.acc, &h0) != CONSUMER_OK || h0.backend_id != BACKEND_GDI) {
        std::string text = read_log(p.log_path);
        bench_unmeasured(r, item, "gdi beside x11grab", "the gdi producer did not publish; log: " + text.substr(0, 300));
        producer_stop(&p);
        return;
    }
    Sleep(500);
    memory_sample m0 = process_memory(p.pi.hProcess);
    window_sample s0 = take_sample(&p, a, 0);
    std::vector<interval> parts;
    window_sample prev = s0, s1 = s0;
    int count = (int)(a->seconds / INTERVAL_S + 0.5);
    for (int i = 0; i < (count < 1 ? 1 : count); i++) {
        Sleep((DWORD)(INTERVAL_S * 1000));
        s1 = take_sample(&p, a, 0);
        parts.push_back(between(p.unix_pid, prev, s1));
        prev = s1;
    }
    memory_sample m1 = process_memory(p.pi.hProcess);
    uint32_t unix_pid = p.unix_pid;
    std::string tunables_now = unix_env(unix_pid, "GLIBC_TUNABLES");
    producer_stop(&p);

    double secs = s1.t - s0.t, frames = (double)(s1.frames - s0.frames);
    double cpu = (s1.cpu - s0.cpu) * 1e3 / frames;
    double xvfb = (s1.xvfb - s0.xvfb) * 1e3 / frames;
    double server = (s1.server - s0.server) * 1e3 / frames;
    double peer_cpu = pcpu * 1e3 / pf, peer_xvfb = pxvfb * 1e3 / pf;

    bench_stats fps_s = per_interval(parts, [](const interval& i) { return i.frames / i.secs; });
    bench_stats cpu_s = per_interval(parts, [](const interval& i) { return i.cpu_ms / i.frames; });
    bench_stats xvfb_s = per_interval(parts, [](const interval& i) { return i.xvfb_ms / i.frames; });
    bench_stats sum_s = per_interval(parts, [](const interval& i) { return (i.cpu_ms + i.xvfb_ms) / i.frames; });
    bench_stats cap_s = per_interval(parts, [](const interval& i) { return i.capture_ms / i.frames; });
    bench_stats main_s = per_interval(parts, [](const interval& i) { return i.main_ms / i.frames; });
    bench_row& fr = bench_add(r, item, "gdi frames per second 1920x1080", "fps", fps_s,
                              "x11grab frames per second", pf / ps);
    fr.note = fmt("%.0f frames in %.2f s (frame_count; every new frame published); x11grab %.0f frames in %.2f s",
                  frames, secs, pf, ps);
    bench_row& pc = bench_add(r, item, "gdi producer CPU per frame", "ms", cpu_s, "ffmpeg CPU per frame", peer_cpu);
    pc.note = fmt("whole window %.3f ms per frame", cpu);
    bench_row& xc = bench_add(r, item, "X server CPU per frame, gdi", "ms", xvfb_s, "X server per frame, x11grab",
                              peer_xvfb);
    xc.note = fmt("whole window %.3f ms per frame", xvfb);
    bench_row& sr = bench_add(r, item, "gdi producer + X server CPU per frame", "ms", sum_s,
                              "ffmpeg + X server per frame", peer_cpu + peer_xvfb);
    bench_target(&sr, "ratio <= 2", std::isfinite(sr.ratio) && sr.ratio <= 2.0);
    const std::string& tunables = tunables_now;
    sr.note = fmt("beside it the wineserver spends %.3f ms per gdi frame; producer memory: committed private %.1f -> "
                  "%.1f MiB, working set %.1f -> %.1f MiB; GLIBC_TUNABLES in the producer: %s",
                  server, m0.commit_mib, m1.commit_mib, m0.working_mib, m1.working_mib,
                  tunables.empty() ? "unset" : tunables.c_str());
    thread_split ts = split_threads(unix_pid, s0.threads, s1.threads);
    bench_row& ct = bench_add(r, item, "gdi capture thread CPU per frame", "ms", cap_s,
                              "ffmpeg CPU per frame", peer_cpu);
    ct.note = "BitBlt of the screen into the DIB section + present_submit";
    blt_floor fl = screen_copy_floor(a, a->seconds < 2 ? a->seconds : 2);
    bench_row& br = bench_add(r, item, "BitBlt alone + X server per frame", "ms", bench_single(fl.thread_ms + fl.xvfb_ms),
                              "ffmpeg + X server per frame", peer_cpu + peer_xvfb);
    br.note = fmt("the platform's screen copy in this process, %.0f copies: %.3f ms in the copying thread, %.3f ms in "
                  "the X server",
                  fl.frames, fl.thread_ms, fl.xvfb_ms);
    bench_row& mt = bench_add(r, item, "gdi presenter thread CPU per frame", "ms", main_s,
                              "two best copies (item 1)", 2 * refs->best_copy_ms[0]);
    mt.note = fmt("take + cursor poll and drawing + publication; the other %d threads %.3f ms per frame",
                  ts.threads - 2, ts.rest_ms / frames);
    if (!std::isfinite(pf)) r->notes.push_back("item 5: no x11grab figures in " + a->peer_file);
    if (peer.count("command")) r->notes.push_back("x11grab peer: " + peer["command"]);
    r->figures.push_back({"gdi_fps", frames / secs});
    r->figures.push_back({"gdi_cpu_ms_per_frame", cpu});
    r->figures.push_back({"gdi_xvfb_ms_per_frame", xvfb});
    r->figures.push_back({"gdi_wineserver_ms_per_frame", server});
    r->figures.push_back({"x11grab_fps", pf / ps});
    r->figures.push_back({"x11grab_cpu_ms_per_frame", peer_cpu});
    r->figures.push_back({"x11grab_xvfb_ms_per_frame", peer_xvfb});
}
