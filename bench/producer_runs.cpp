// The whole producer: the real deskring.exe in a process of its own, started by
// this program with its standard error in a log file, attached to through the
// consumer library by process id and the "region: contract ready" line, and
// steered through the control block (the frame rate of the run: above
// 1,000,000,000, so that every new frame is published, or the 60 fps users run).
//
// CPU times: the producer's, the X server's and the wineserver's from /proc
// (bench/unix_proc.h): under Wine, GetProcessTimes on another process counts
// only a small part of its CPU.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/bench.h"
#include "bench/unix_proc.h"
#include "capture/nvfbc.h"
#include "deskring/deskring.h"
#include "presenter/presenter.h"
#include "shared_region/contract_names.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"

namespace {

const uint32_t FPS_EVERY_FRAME = 2000000000u;  // interval 0: every new frame is published
const double MIB = 1048576.0;
const double REGION_MIB = 100.0;               // the fallback region: 98 MiB + 2 MiB for alignment
const double ARENA_MIB = (double)PRESENT_ARENA_BYTES / 1048576.0;

// ---- the producer process ----------------------------------------------------------------

// What the measurement reads the producer's memory through, at the region's
// offsets: the kernel's file of it (/proc/PID/mem) where that opens, else the
// platform's process reader (ReadProcessMemory). The library reads headers
// through it as a caller's accessor; the stamps in a slot's pixels are read
// with it directly.
struct memory_reader {
    HANDLE file;     // /proc/PID/mem, INVALID_HANDLE_VALUE when not open
    HANDLE process;  // the producer
    uint64_t base;   // the region's address
};

int memory_read(void* ctx, uint64_t offset, void* dst, size_t n) {
    const memory_reader* m = static_cast<const memory_reader*>(ctx);
    const uint64_t at = m->base + offset;
    if (m->file != INVALID_HANDLE_VALUE) {
        OVERLAPPED ov;
        memset(&ov, 0, sizeof ov);
        ov.Offset = (DWORD)at;
        ov.OffsetHigh = (DWORD)(at >> 32);
        DWORD got = 0;
        return ReadFile(m->file, dst, (DWORD)n, &got, &ov) && got == n ? 0 : 1;
    }
    SIZE_T got = 0;
    return ReadProcessMemory(m->process, (LPCVOID)(uintptr_t)at, dst, n, &got) && got == n ? 0 : 1;
}

struct producer_proc {
    PROCESS_INFORMATION pi;
    uint32_t unix_pid;       // for its CPU time in /proc; 0 when not found
    std::string log_path;
    deskring* ctl;           // the library's process handle: control writes and their acknowledgement
    memory_reader mem;       // every read of the measurement
    deskring* reader;        // the library over mem: header reads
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
    p->mem.file = INVALID_HANDLE_VALUE;
    p->ctl = nullptr;
    p->reader = nullptr;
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
        p->unix_pid = proc_pid_by_tag(tag);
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
        uint64_t prod = 0;
        if (deskring_parse_log(text.c_str(), &prod) == DESKRING_OK) {
            if (deskring_attach_pid(p->pi.dwProcessId, prod, &p->ctl) != DESKRING_OK) {
                *why = std::string("cannot attach to the producer process: ") + deskring_last_message();
                return 1;
            }
            p->attached = 1;
            // The measurement reads through the kernel's file of the
            // process's memory where it opens: the kernel serves those reads
            // without the producer, where each of the process reader's is a
            // round trip through the wineserver that costs the producer CPU.
            p->mem.process = p->pi.hProcess;
            p->mem.base = prod;
            p->mem.file = p->unix_pid ? proc_mem_open(p->unix_pid) : INVALID_HANDLE_VALUE;
            producer_header h;
            if (p->mem.file != INVALID_HANDLE_VALUE && memory_read(&p->mem, 0, &h, sizeof h)) {
                CloseHandle(p->mem.file);
                p->mem.file = INVALID_HANDLE_VALUE;
            }
            deskring_accessor a;
            memset(&a, 0, sizeof a);
            a.ctx = &p->mem;
            a.read = memory_read;
            if (deskring_attach_accessor(&a, &p->reader) != DESKRING_OK) {
                *why = std::string("cannot read through the measurement's reader: ") + deskring_last_message();
                return 1;
            }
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
    if (p->attached) {
        deskring_detach(p->reader);
        deskring_detach(p->ctl);
        if (p->mem.file != INVALID_HANDLE_VALUE) CloseHandle(p->mem.file);
        p->reader = nullptr;
        p->ctl = nullptr;
        p->mem.file = INVALID_HANDLE_VALUE;
    }
    p->attached = 0;
    if (p->started) {
        TerminateProcess(p->pi.hProcess, 0);
        WaitForSingleObject(p->pi.hProcess, 5000);
        CloseHandle(p->pi.hThread);
        CloseHandle(p->pi.hProcess);
    }
    p->started = 0;
}

// Asks the producer for a frame rate through its control block and waits for
// the acknowledgement (the producer-side setter is region.h's producer_set_fps).
// 0: taken.
int producer_proc_ask_fps(producer_proc* p, uint32_t fps) {
    deskring_control c;
    memset(&c, 0, sizeof c);
    c.set = DESKRING_SET_FPS;
    c.fps = fps;
    return deskring_write_control(p->ctl, &c, 5000, nullptr) == DESKRING_OK ? 0 : 1;
}

// Waits until frame_count reaches `frames`. 0: reached.
int producer_wait_frames(producer_proc* p, uint64_t frames, double wait_s) {
    double until = bench_now() + wait_s;
    for (;;) {
        producer_header h;
        if (deskring_read_header(p->reader, &h) == DESKRING_OK && h.frame_count >= frames) return 0;
        if (bench_now() > until || WaitForSingleObject(p->pi.hProcess, 0) == WAIT_OBJECT_0) return 1;
        Sleep(10);
    }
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
    double xvfb;         // X server, /proc
    double server;       // wineserver, /proc
    uint64_t frames;     // frame_count
    uint32_t grab;       // grab number in the newest slot (stand-in frames), 0 if unknown
    uint64_t work;       // the stand-in's own work through that grab, counter ticks (work_pixels)
    int ok;
    proc_threads threads;  // the producer's threads, /proc
};

// What the stand-in stamped into a frame (tests/e2e/fake_nvfbc/fake_nvfbc.h,
// scenario with work_pixels=1): pixels 0-1 the counter when the frame was
// complete, 2-3 its own work so far, every other pixel the grab number.
struct standin_stamp {
    int64_t counter;
    uint64_t work_ticks;
    uint32_t grab;
};

// The stamp in a slot's first pixels, read under its counter. 1: frame_number,
// timestamp and the pixels belong together.
int read_stamp(memory_reader* m, const producer_header& h, uint32_t slot, standin_stamp* out) {
    uint32_t px[5];
    if (memory_read(m, DESKRING_CONTRACT_RING_OFFSET + ((uint64_t)slot << DESKRING_CONTRACT_SLOT_SHIFT), px, sizeof px)) return 0;
    uint32_t q2 = 0;
    if (memory_read(m, offsetof(producer_header, slot_seq) + 4ull * slot, &q2, 4)) return 0;
    if (q2 != h.slot_seq[slot]) return 0;
    out->counter = (int64_t)(((uint64_t)px[1] << 32) | px[0]);
    out->work_ticks = ((uint64_t)px[3] << 32) | px[2];
    out->grab = px[4];
    return 1;
}

window_sample take_sample(producer_proc* p, const bench_e2e_args* a, int stamped) {
    window_sample s;
    memset(&s, 0, sizeof s);
    producer_header h;
    s.ok = deskring_read_header(p->reader, &h) == DESKRING_OK;
    s.t = bench_now();
    s.cpu = proc_cpu_s(p->unix_pid);
    s.xvfb = proc_cpu_s(a->xvfb_pid);
    s.server = proc_cpu_s(a->wineserver_pid);
    proc_read_threads(p->unix_pid, &s.threads);
    if (!s.ok) return s;
    s.frames = h.frame_count;
    // The newest slot may be rewritten while its stamp is read: read again.
    for (int attempt = 0; stamped && attempt < 8 && !s.grab; attempt++) {
        if (attempt > 0 && deskring_read_header(p->reader, &h) != DESKRING_OK) break;
        if (h.latest_slot >= DESKRING_CONTRACT_SLOT_COUNT || (h.slot_seq[h.latest_slot] & 1u)) continue;
        standin_stamp st;
        if (read_stamp(&p->mem, h, h.latest_slot, &st)) {
            s.grab = st.grab;
            s.work = st.work_ticks;
        }
    }
    return s;
}

// The counters' change between two samples: one interval of a window.
struct interval {
    double secs, frames, grabs, cpu_ms, xvfb_ms, main_ms, capture_ms;
    double work_ms;  // the stand-in's own work in the producer over the grabs (NaN: unknown)
};

interval between(uint32_t unix_pid, const window_sample& a, const window_sample& b) {
    interval i;
    i.secs = b.t - a.t;
    i.frames = (double)(b.frames - a.frames);
    i.grabs = (a.grab && b.grab) ? (double)(b.grab - a.grab) : NAN;
    i.work_ms = (a.grab && b.grab) ? (double)(b.work - a.work) * 1e3 / (double)bench_frequency() : NAN;
    i.cpu_ms = (b.cpu - a.cpu) * 1e3;
    i.xvfb_ms = (b.xvfb - a.xvfb) * 1e3;
    thread_split t = proc_split_threads(unix_pid, a.threads, b.threads);
    i.main_ms = t.main_ms;
    i.capture_ms = t.capture_ms;
    return i;
}

// Sub-windows over which the per-frame figures are repeated.
const double INTERVAL_S = 0.5;
// Time between two reads of the observed runs.
const DWORD OBSERVE_MS = 50;

// One value per interval, from `f`; intervals without frames are left out.
template <typename F>
bench_stats per_interval(const std::vector<interval>& v, F f) {
    std::vector<double> x;
    for (const interval& i : v)
        if (i.frames > 0) x.push_back(f(i));
    return bench_summarize(x);
}

// ---- the stand-in's own work ------------------------------------------------------------

// The two copies a published frame costs, each made as the producer makes
// it after a grab at a paced rate (standin_grab_ms): the hand-in copy out of
// the stand-in's frame buffer, just filled with ordinary stores, into one of
// two capture buffers, and the publication copy of that buffer, just
// written with streaming stores, into one of three slots; both with the
// product's copy. A reference the producer can meet: unlike a best copy in
// tight rounds or one repeated from the same source after a wait, neither
// source is served from a cache it was not in.
struct paced_copies {
    std::vector<double> hand_in_ms, publish_ms;
};

// Grabs through the stand-in in this process, as the backend calls it, and
// returns the time per grab in ms (the stand-in fills the frame and stamps it).
// With `idle_ms` the thread sleeps that long before each grab, as a grab at a
// source rate finds the memory after the capture thread's wait. With
// `copies`, each grab is followed by the producer's two copies of it, timed.
bench_stats standin_grab_ms(const std::string& dll, const char* scenario, uint32_t w, uint32_t h, int grabs,
                            DWORD idle_ms, std::string* why, paced_copies* copies = NULL) {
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
    // Two capture buffers and three slots, as the producer has them.
    const size_t n = (size_t)w * h * 4;
    uint8_t* bufs = NULL;
    if (copies) bufs = static_cast<uint8_t*>(VirtualAlloc(NULL, 5 * n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!s || !buffer) {
        *why = "the stand-in did not open a session";
    } else if (copies && !bufs) {
        *why = "no memory for the copies' buffers";
    } else {
        for (int i = -6; i < grabs; i++) {
            nvfbc_grab_info info;
            nvfbc_grab_rec g;
            memset(&info, 0, sizeof info);
            memset(&g, 0, sizeof g);
            g.version = NVFBC_GRAB_VERSION;
            g.flags = NVFBC_GRAB_FLAGS;
            g.wait_ms = NVFBC_GRAB_WAIT_MS;
            g.info = &info;
            if (idle_ms) Sleep(idle_ms);
            double t0 = bench_now();
            int32_t rc = s->methods->grab(s, &g);
            double t1 = bench_now();
            if (rc != 0 || info.width != w || info.height != h) {
                *why = "a stand-in grab failed (" + std::to_string(rc) + ") or gave another size";
                t.clear();
                break;
            }
            if (i >= 0) t.push_back((t1 - t0) * 1e3);
            if (!copies) continue;
            uint8_t* capture = bufs + (size_t)((i + 6) % 2) * n;
            uint8_t* slot = bufs + (size_t)(2 + (i + 6) % 3) * n;
            double c0 = bench_now();
            frame_copy_stream(capture, buffer, n);
            store_fence();
            double c1 = bench_now();
            frame_copy_stream(slot, capture, n);
            store_fence();
            double c2 = bench_now();
            if (i < 0) continue;
            copies->hand_in_ms.push_back((c1 - c0) * 1e3);
            copies->publish_ms.push_back((c2 - c1) * 1e3);
        }
    }
    if (bufs) VirtualFree(bufs, 0, MEM_RELEASE);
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

// ---- the producer with the capture stand-in --------------------------------------------------

struct standin_run {
    uint32_t w, h;
    const char* label;
    int si;   // index into bench_copy_refs
};

// The source rate and the presenter's frame rate of a run.
struct standin_mode {
    uint32_t grab_rate;   // the stand-in's grabs per second; 0: as fast as it can
    uint32_t fps;         // written to the control block
    const char* name;     // "full speed", "60 grabs/s at 60 fps", ...
    const char* key;      // for the JSON figures
};

// What one end-to-end run of the producer with the stand-in measured.
struct standin_result {
    int ok;
    std::string why;           // when not ok
    double secs, frames, grabs;
    double work_ms;            // the stand-in's own work in the producer over those grabs (NaN: unknown)
    double cpu_ms, server_ms, xvfb_ms;
    thread_split threads;
    std::vector<double> pub_ms;
    uint64_t late;             // publications 8 ms or more after their grab
    const char* reader;        // what the measurement read the producer's memory through
    std::vector<interval> parts;       // the unobserved sub-windows of the window
    std::vector<interval> seen_parts;  // the observed ones, between them
    memory_sample m0, m1;
    double mem_secs;
};

// Starts deskring.exe with the stand-in at the mode's grab rate, sets the
// mode's frame rate, then measures for the window: rate and CPU from samples
// every INTERVAL_S. The sub-windows take turns: in the unobserved ones
// nothing but those samples reads the producer; in the observed ones the
// header and the newest slot's stamp are also read every OBSERVE_MS (grab to
// publication). Alternating in one run keeps the two kinds under the same
// load and memory placement, so their difference is the observer's cost.
void standin_measure(const bench_e2e_args* a, const standin_run& run, const standin_mode& mode, standin_result* out) {
    out->ok = 0;
    out->late = 0;
    out->reader = "the process reader";
    std::string scenario = bench_fmt("width=%u,height=%u,rate=%u,work_pixels=1", run.w, run.h, mode.grab_rate);
    producer_proc p;
    std::string log = a->work_dir + "\\bench-producer-nvfbc-" + run.label + "-" + mode.key + ".log";
    if (producer_start(&p, a->exe, "30", "nvfbc", scenario.c_str(), log, &out->why) != 0 ||
        producer_attach(&p, 20, &out->why) != 0) {
        producer_stop(&p);
        return;
    }
    producer_header h0;
    if (producer_proc_ask_fps(&p, mode.fps) != 0 || producer_wait_frames(&p, 30, 10) != 0 ||
        deskring_read_header(p.reader, &h0) != DESKRING_OK || h0.backend_id != BACKEND_NVFBC) {
        out->why = "the producer did not publish stand-in frames; log: " + read_log(p.log_path).substr(0, 300);
        producer_stop(&p);
        return;
    }
    Sleep(500);

    out->m0 = process_memory(p.pi.hProcess);
    window_sample s0 = take_sample(&p, a, 1);
    uint64_t seen = 0;
    // Each kind of sub-window gets the whole measuring window.
    double end = s0.t + 2 * a->seconds;
    window_sample last_sample = s0;
    double next_sample = s0.t + INTERVAL_S;
    std::vector<interval> parts;
    while (bench_now() < end) {
        if (bench_now() >= next_sample && bench_now() < end - INTERVAL_S / 2) {
            window_sample si = take_sample(&p, a, 1);
            parts.push_back(between(p.unix_pid, last_sample, si));
            last_sample = si;
            next_sample += INTERVAL_S;
        }
        int observing = parts.size() % 2 == 1;
        if (!observing) {
            Sleep(10);
            continue;
        }
        // Sparse reads: the header and the newest slot's stamp every
        // OBSERVE_MS, through the reader producer_attach chose (the kernel's
        // file of the producer's memory, else the platform's process reader,
        // whose reads go through the wineserver); the unobserved sub-windows
        // show what they cost the producer.
        producer_header h;
        if (deskring_read_header(p.reader, &h) != DESKRING_OK) break;
        uint32_t s = h.latest_slot;
        if (s < DESKRING_CONTRACT_SLOT_COUNT && !(h.slot_seq[s] & 1u) && h.slots[s].frame_number > seen) {
            standin_stamp st;
            if (read_stamp(&p.mem, h, s, &st)) {
                seen = h.slots[s].frame_number;
                double ms = ((double)h.slots[s].timestamp_ns - (double)bench_counter_ns(st.counter)) / 1e6;
                out->pub_ms.push_back(ms);
                if (ms >= 8.0) out->late++;
            }
        }
        Sleep(OBSERVE_MS);
    }
    window_sample s1 = take_sample(&p, a, 1);
    parts.push_back(between(p.unix_pid, last_sample, s1));
    for (size_t k = 0; k < parts.size(); k++) (k % 2 ? out->seen_parts : out->parts).push_back(parts[k]);
    out->secs = s1.t - s0.t;
    out->frames = (double)(s1.frames - s0.frames);
    out->grabs = (s0.grab && s1.grab) ? (double)(s1.grab - s0.grab) : NAN;
    out->work_ms = (s0.grab && s1.grab) ? (double)(s1.work - s0.work) * 1e3 / (double)bench_frequency() : NAN;
    out->cpu_ms = (s1.cpu - s0.cpu) * 1e3;
    out->server_ms = (s1.server - s0.server) * 1e3;
    out->xvfb_ms = (s1.xvfb - s0.xvfb) * 1e3;
    out->threads = proc_split_threads(p.unix_pid, s0.threads, s1.threads);

    out->m1 = process_memory(p.pi.hProcess);
    out->mem_secs = bench_now() - s0.t;
    producer_stop(&p);
    out->reader = p.mem.file != INVALID_HANDLE_VALUE ? "/proc/PID/mem" : "the process reader";
    out->ok = out->frames > 0;
    if (!out->ok) out->why = "no publications in the window";
}

// The copies the design makes per published frame in a run: one hand-in copy
// per grab handed in and one publication (the presenter takes the frame by
// exchanging buffers).
double copies_per_frame(const standin_result& x) { return x.grabs / x.frames + 1; }

// The stand-in's own work in the producer over an interval: what it stamped
// (the time inside its grab calls less their sleeps, as the producer's
// capture thread ran them), else grabs x `inproc_ms` measured in this process.
double work_in(const interval& i, double inproc_ms) {
    return std::isfinite(i.work_ms) ? i.work_ms : i.grabs * inproc_ms;
}

// Producer CPU per published frame less the stand-in's own work, per
// sub-window, against the copies made per published frame at the best copy
// bandwidth of this run: the target row of every mode. The stand-in's work
// is what it stamped into its frames as it ran in the producer: the same
// fill measured in this process finds its frame buffer in the caches, where
// in the producer the capture thread's copies between two grabs have pushed
// it out (at 1920x1080 the fill costs up to four times as much there).
bench_row& net_cpu_row(bench_report* r, const standin_result& x, double inproc_ms, double best, const std::string& tag) {
    bench_stats net_s = per_interval(x.parts, [inproc_ms](const interval& i) {
        return (i.cpu_ms - work_in(i, inproc_ms)) / i.frames;
    });
    double copies = copies_per_frame(x);
    bench_row& nr = bench_add(r, "producer", "producer CPU per frame less stand-in" + tag, "ms", net_s,
                              bench_fmt("%.2f best copies (copies made)", copies), copies * best);
    bench_target(&nr, "ratio <= 1.15", std::isfinite(nr.ratio) && nr.ratio <= 1.15);
    double work = std::isfinite(x.work_ms) ? x.work_ms : x.grabs * inproc_ms;
    double net = (x.cpu_ms - work) / x.frames;
    nr.note = bench_fmt("per %.1f s sub-window: (CPU - the stand-in's work in the producer) / frames; whole window "
                        "(%.0f ms - %.0f ms) / %.0f = %.3f ms; the stand-in's work %s %.3f ms per grab (in this "
                        "process %.3f ms); %.2f grabs per publication; the wineserver spends %.3f ms per frame "
                        "beside it",
                        INTERVAL_S, x.cpu_ms, work, x.frames, net,
                        std::isfinite(x.work_ms) ? "as stamped in the producer" : "(not stamped: in this process)",
                        work / x.grabs, inproc_ms, x.grabs / x.frames, x.server_ms / x.frames);
    return nr;
}

// The run at full speed: rate, CPU, the threads, grab to publication, memory.
void full_speed_rows(bench_report* r, double best, const standin_run& run, double work_ms, const standin_result& x) {
    std::string tag = std::string(" ") + run.label;
    double frame_mib = (double)run.w * run.h * 4 / MIB;
    double two = 2 * best;
    bench_stats fps_s = per_interval(x.parts, [](const interval& i) { return i.frames / i.secs; });
    bench_stats cpu_s = per_interval(x.parts, [](const interval& i) { return i.cpu_ms / i.frames; });
    bench_stats main_s = per_interval(x.parts, [](const interval& i) { return i.main_ms / i.frames; });
    bench_stats cap_s = per_interval(x.parts, [](const interval& i) { return i.capture_ms / i.grabs; });
    bench_row& fr = bench_add(r, "producer", "published frames per second" + tag, "fps", fps_s,
                              "1 / two best copies", 1000.0 / two);
    fr.note = bench_fmt("%.0f publications in %.2f s; stand-in grabs %.0f/s", x.frames, x.secs, x.grabs / x.secs);

    bench_row& cr = bench_add(r, "producer", "producer CPU per published frame" + tag, "ms", cpu_s,
                              "two best copies", two);
    cr.note = bench_fmt("%.0f ms CPU over %.2f s (/proc); %.3f grabs per publication", x.cpu_ms, x.secs,
                        x.grabs / x.frames);
    net_cpu_row(r, x, work_ms, best, tag);

    bench_row& mt = bench_add(r, "producer", "presenter thread CPU per publication" + tag, "ms", main_s,
                              "one best copy", best);
    mt.note = bench_fmt("exchange under frame_lock + publication + the loop; %.0f ms over the window", x.threads.main_ms);
    double in_producer = std::isfinite(x.work_ms) ? x.work_ms / x.grabs : work_ms;
    bench_row& ct = bench_add(r, "producer", "capture thread CPU per grab" + tag, "ms", cap_s,
                              "stand-in work in the producer + one best copy", in_producer + best);
    ct.note = bench_fmt("grab + present_submit; %.0f ms over the window; the other %d threads %.0f ms",
                        x.threads.capture_ms, x.threads.threads - 2, x.threads.rest_ms);

    bench_stats pub = bench_summarize(x.pub_ms);
    bench_row& pr = bench_add(r, "producer", "grab -> publication timestamp" + tag, "ms", pub,
                              "two best copies + 1 ms", two + 1.0);
    pr.note = bench_fmt("p99 %.3f, max %.3f ms; %d of %.0f publications sampled; %llu at or over 8 ms", pub.p99,
                        pub.max, pub.count, x.frames, (unsigned long long)x.late);
    if (run.si == 0) {
        bench_row& p99 = bench_add(r, "producer", "grab -> publication p99" + tag, "ms", bench_single(pub.p99),
                                   "two best copies + 1 ms", two + 1.0);
        bench_target(&p99, "ratio <= 1", pub.count > 0 && p99.ratio <= 1.0);
        bench_row& mx = bench_add(r, "producer", "grab -> publication max" + tag, "ms", bench_single(pub.max),
                                  "the presenter's 8 ms wait", 8.0);
        bench_target(&mx, "ratio < 1", pub.count > 0 && mx.ratio < 1.0);
    }

    // Memory: committed private memory against region + arena + 16 MiB; the
    // stand-in's frame buffer is the capture library's, counted apart.
    double besides = x.m1.commit_mib - REGION_MIB - ARENA_MIB - frame_mib;
    bench_row& mr = bench_add(r, "producer", "private memory besides region+arena" + tag, "MiB", bench_single(besides),
                              "limit", 16.0);
    bench_target(&mr, "ratio < 1", std::isfinite(besides) && besides < 16.0);
    mr.note = bench_fmt("committed private %.1f MiB = %.0f region + %.1f arena + %.1f stand-in frame buffer + the rest, "
                        "of which an idle program under Wine has %.1f; working set %.1f MiB",
                        x.m1.commit_mib, REGION_MIB, ARENA_MIB, frame_mib, wine_floor_mib(), x.m1.working_mib);
    double growth = x.m1.commit_mib - x.m0.commit_mib;
    bench_row& gr = bench_add(r, "producer", "private memory growth after start" + tag, "MiB", bench_single(growth),
                              "limit", 1.0);
    bench_target(&gr, "figure <= 1 MiB", std::isfinite(growth) && growth <= 1.0);
    gr.note = bench_fmt("committed private %.1f -> %.1f MiB, working set %.1f -> %.1f MiB over %.1f s", x.m0.commit_mib,
                        x.m1.commit_mib, x.m0.working_mib, x.m1.working_mib, x.mem_secs);

    std::string k = std::string("_") + run.label;
    r->figures.push_back({"standin_pub_latency_p99_ms" + k, pub.p99});
}

// A run at a source rate users run: its publication rate and the CPU target.
void rate_rows(bench_report* r, double best, double after_wait_ms, double paced_ms, const standin_run& run,
               const standin_mode& mode, double work_ms, const standin_result& x) {
    std::string tag = std::string(" ") + run.label + ", " + mode.name;
    bench_stats fps_s = per_interval(x.parts, [](const interval& i) { return i.frames / i.secs; });
    double expected = mode.grab_rate < mode.fps ? mode.grab_rate : mode.fps;
    bench_row& fr = bench_add(r, "producer", "published frames per second" + tag, "fps", fps_s,
                              "the lower of grab rate and frame rate", expected);
    fr.note = bench_fmt("%.0f publications in %.2f s; stand-in grabs %.1f/s", x.frames, x.secs, x.grabs / x.secs);
    bench_row& nr = net_cpu_row(r, x, work_ms, best, tag);
    // The same copies as a paced pipeline makes them: each after a grab of
    // the stand-in at fps 60, out of the memory as the producer finds it
    // (paced_copies). The target: the two copies a publication needs
    // (hand-in, publication), whatever the images handed in per publication.
    bench_row& aw = bench_add(r, "producer", "  same, against two copies after a wait" + tag, "ms", nr.figure,
                              "hand-in + publication copy, paced", paced_ms);
    bench_target(&aw, "ratio <= 1.15", std::isfinite(aw.ratio) && aw.ratio <= 1.15);
    aw.note = bench_fmt("the producer's two copies (frame_copy_stream) after a stand-in grab every 16 ms, in this process: "
                        "%.3f ms; beside it one best copy after the presenter's wait out of a source in the caches "
                        "%.3f ms (x 2 = %.3f), in tight rounds %.3f ms; %.2f copies made per publication",
                        paced_ms, after_wait_ms, 2 * after_wait_ms, best, copies_per_frame(x));
    // Where the CPU goes: the presenter thread against its one copy, the
    // capture thread against the stand-in's work and the hand-in copy.
    bench_stats main_s = per_interval(x.parts, [](const interval& i) { return i.main_ms / i.frames; });
    bench_stats cap_s = per_interval(x.parts, [](const interval& i) { return i.capture_ms / i.grabs; });
    bench_row& mt = bench_add(r, "producer", "  presenter thread CPU per publication" + tag, "ms", main_s,
                              "one best copy", best);
    mt.note = bench_fmt("%.0f ms over the window, %.0f ms in the other %d threads", x.threads.main_ms,
                        x.threads.rest_ms, x.threads.threads - 2);
    double in_producer = std::isfinite(x.work_ms) ? x.work_ms / x.grabs : work_ms;
    bench_add(r, "producer", "  capture thread CPU per grab" + tag, "ms", cap_s,
              "stand-in work in the producer + one best copy", in_producer + best);
}

void run_standin(bench_report* r, const bench_copy_refs* refs, const bench_e2e_args* a, const standin_run& run) {
    std::string tag = std::string(" ") + run.label;
    double best = refs->best_copy_ms[run.si];

    // The stand-in's own work per grab does not depend on its rate: measured
    // unpaced.
    std::string scenario = bench_fmt("width=%u,height=%u,rate=0", run.w, run.h);
    std::string why;
    bench_stats work = standin_grab_ms(a->standin_dll, scenario.c_str(), run.w, run.h, run.si == 0 ? 200 : 80, 0, &why);
    if (work.count == 0) {
        bench_unmeasured(r, "producer", "producer with the capture stand-in" + tag, why);
        return;
    }
    bench_row& wrow = bench_add(r, "producer", "stand-in work per grab" + tag, "ms", work, "best copy of the frame", best);
    wrow.note = "fills every pixel with the grab number (ordinary stores) and stamps the counter; measured in this "
                "process, scenario " + scenario;
    // The producer's two copies of a frame as it makes them at fps 60.
    paced_copies pc;
    standin_grab_ms(a->standin_dll, scenario.c_str(), run.w, run.h, 40, 16, &why, &pc);
    bench_stats hand_in = bench_summarize(pc.hand_in_ms), publish = bench_summarize(pc.publish_ms);
    double paced_ms = hand_in.median + publish.median;
    bench_row& hrow = bench_add(r, "producer", "hand-in copy after a grab, paced" + tag, "ms", hand_in,
                                "best copy of the frame", best);
    hrow.note = "the stand-in's frame buffer, just filled, into one of two capture buffers (frame_copy_stream), a grab "
                "every 16 ms, in this process";
    bench_row& prow = bench_add(r, "producer", "publication copy after a hand-in, paced" + tag, "ms", publish,
                                "best copy of the frame", best);
    prow.note = "that capture buffer, just written with streaming stores, into one of three slots (frame_copy_stream)";
    r->figures.push_back({"paced_copies_ms_" + std::string(run.label), paced_ms});

    const standin_mode modes[] = {{0, FPS_EVERY_FRAME, "full speed", "full"},
                                  {60, 60, "60 grabs/s at 60 fps", "60_60"},
                                  {144, 60, "144 grabs/s at 60 fps", "144_60"}};
    for (const standin_mode& mode : modes) {
        standin_result x;
        int full = mode.grab_rate == 0;
        standin_measure(a, run, mode, &x);
        if (!x.ok) {
            bench_unmeasured(r, "producer", std::string("producer with the capture stand-in") + tag + ", " + mode.name,
                             x.why);
            continue;
        }
        std::string mtag = tag + ", " + mode.name;
        // The sums over each kind of sub-window: a sub-window holds some 25
        // frames at 60 fps, too few for a 3 % question one by one.
        auto per_frame = [](const std::vector<interval>& v) {
            double cpu = 0, frames = 0;
            for (const interval& i : v) {
                cpu += i.cpu_ms;
                frames += i.frames;
            }
            return frames > 0 ? cpu / frames : NAN;
        };
        double quiet_ms = per_frame(x.parts), seen_ms = per_frame(x.seen_parts);
        bench_stats cpu_x = per_interval(x.parts, [](const interval& i) { return i.cpu_ms / i.frames; });
        bench_row& gross = bench_add(r, "producer", "producer CPU per published frame, unobserved" + mtag, "ms",
                                     bench_single(quiet_ms), "one best copy", best);
        if (mode.grab_rate == 60 && mode.fps == 60) {
            double limit = run.si == 0 ? 3.6 : 2.6;
            bench_target(&gross, bench_fmt("ratio <= %.1f", limit), std::isfinite(gross.ratio) && gross.ratio <= limit);
        }
        gross.note = bench_fmt("summed over the %zu unobserved %.1f s sub-windows (one by one: median %.3f, %.3f..%.3f); "
                               "the whole window %.0f ms CPU over %.2f s for %.0f publications (/proc); %.2f grabs per "
                               "publication; the wineserver %.3f ms per frame",
                               x.parts.size(), INTERVAL_S, cpu_x.median, cpu_x.p10, cpu_x.p90, x.cpu_ms, x.secs,
                               x.frames, x.grabs / x.frames, x.server_ms / x.frames);
        bench_row& obs = bench_add(r, "producer", "  observed against unobserved" + mtag, "ms", bench_single(seen_ms),
                                   "unobserved", quiet_ms);
        bench_target(&obs, "ratio <= 1.03", std::isfinite(obs.ratio) && obs.ratio <= 1.03);
        obs.note = bench_fmt("CPU per frame summed over the observed sub-windows (%zu), in which the header and the "
                             "newest slot's stamp are read every %u ms through %s (%d grab-to-publication "
                             "samples), and over the unobserved ones between them (%zu)",
                             x.seen_parts.size(), (unsigned)OBSERVE_MS, x.reader, (int)x.pub_ms.size(),
                             x.parts.size());
        r->figures.push_back({"standin_gross_cpu_ratio_" + std::string(run.label) + "_" + mode.key, gross.ratio});
        r->figures.push_back({"standin_observer_ratio_" + std::string(run.label) + "_" + mode.key, obs.ratio});
        // At a source rate the stand-in's own work is measured after the
        // same idle time between grabs.
        double work_ms = work.median;
        if (!full) {
            bench_stats idle = standin_grab_ms(a->standin_dll, scenario.c_str(), run.w, run.h, 40, 1000 / mode.grab_rate,
                                               &why);
            bench_row& irow = bench_add(r, "producer", "stand-in work per grab" + tag + ", " + mode.name, "ms", idle,
                                        "the same, grabbing back to back", work.median);
            irow.note = bench_fmt("each grab after a sleep of %u ms, as at %u grabs/s", 1000 / mode.grab_rate,
                                  mode.grab_rate);
            if (idle.count > 0) work_ms = idle.median;
        }
        if (full) full_speed_rows(r, best, run, work_ms, x);
        else rate_rows(r, best, refs->after_wait_ms[run.si], paced_ms, run, mode, work_ms, x);
        std::string k = std::string("_") + run.label + "_" + mode.key;
        double net = (x.cpu_ms - (std::isfinite(x.work_ms) ? x.work_ms : x.grabs * work_ms)) / x.frames;
        r->figures.push_back({"standin_fps" + k, x.frames / x.secs});
        r->figures.push_back({"standin_grabs_per_s" + k, x.grabs / x.secs});
        r->figures.push_back({"standin_cpu_ms_per_frame" + k, x.cpu_ms / x.frames});
        r->figures.push_back({"standin_net_cpu_ms_per_frame" + k, net});
        r->figures.push_back({"standin_copies_per_frame" + k, copies_per_frame(x)});
        r->figures.push_back({"standin_net_cpu_ratio" + k, net / (copies_per_frame(x) * best)});
    }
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
        double x0 = proc_cpu_s(a->xvfb_pid), t0 = bench_now();
        double n = 0;
        while (bench_now() - t0 < seconds) {
            BitBlt(mem, 0, 0, 1920, 1080, screen, 0, 0, SRCCOPY);
            GdiFlush();
            n++;
        }
        GetThreadTimes(GetCurrentThread(), &c, &e, &k1, &u1);
        double x1 = proc_cpu_s(a->xvfb_pid);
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

// What a run of the gdi producer measured.
struct gdi_result {
    int ok;
    std::string why;
    window_sample s0, s1;
    std::vector<interval> parts;
    memory_sample m0, m1;
    thread_split threads;
    std::string tunables;   // GLIBC_TUNABLES in the producer
};

// The gdi producer publishing every new frame, measured in sub-windows.
void gdi_measure(const bench_e2e_args* a, gdi_result* out) {
    out->ok = 0;
    producer_proc p;
    std::string log = a->work_dir + "\\bench-producer-gdi.log";
    if (producer_start(&p, a->exe, "1000", "gdi", NULL, log, &out->why) != 0 || producer_attach(&p, 20, &out->why) != 0) {
        producer_stop(&p);
        return;
    }
    producer_header h0;
    if (producer_proc_ask_fps(&p, FPS_EVERY_FRAME) != 0 || producer_wait_frames(&p, 10, 15) != 0 ||
        deskring_read_header(p.reader, &h0) != DESKRING_OK || h0.backend_id != BACKEND_GDI) {
        out->why = "the gdi producer did not publish; log: " + read_log(p.log_path).substr(0, 300);
        producer_stop(&p);
        return;
    }
    Sleep(500);
    out->m0 = process_memory(p.pi.hProcess);
    out->s0 = take_sample(&p, a, 0);
    window_sample prev = out->s0;
    out->s1 = out->s0;
    int count = (int)(a->seconds / INTERVAL_S + 0.5);
    for (int i = 0; i < (count < 1 ? 1 : count); i++) {
        Sleep((DWORD)(INTERVAL_S * 1000));
        out->s1 = take_sample(&p, a, 0);
        out->parts.push_back(between(p.unix_pid, prev, out->s1));
        prev = out->s1;
    }
    out->m1 = process_memory(p.pi.hProcess);
    out->threads = proc_split_threads(p.unix_pid, out->s0.threads, out->s1.threads);
    out->tunables = proc_env(p.unix_pid, "GLIBC_TUNABLES");
    producer_stop(&p);
    out->ok = out->s1.frames > out->s0.frames;
    if (!out->ok) out->why = "no publications in the window";
}

// The x11grab figures the script measured on the same display.
struct peer_figures {
    double frames, seconds, cpu_ms, xvfb_ms;  // per frame: cpu_ms, xvfb_ms
    std::string command;
};

peer_figures read_peer(const std::string& path) {
    std::map<std::string, std::string> m = read_pairs(path);
    peer_figures f;
    f.frames = pair_num(m, "frames");
    f.seconds = pair_num(m, "seconds");
    f.cpu_ms = pair_num(m, "cpu_s") * 1e3 / f.frames;
    f.xvfb_ms = pair_num(m, "xvfb_cpu_s") * 1e3 / f.frames;
    f.command = m.count("command") ? m["command"] : "";
    return f;
}

void gdi_rows(bench_report* r, double best, double copy_after_wait, const gdi_result& g, const blt_floor& fl,
              const peer_figures& peer) {
    double secs = g.s1.t - g.s0.t, frames = (double)(g.s1.frames - g.s0.frames);
    double cpu = (g.s1.cpu - g.s0.cpu) * 1e3 / frames;
    double xvfb = (g.s1.xvfb - g.s0.xvfb) * 1e3 / frames;
    double server = (g.s1.server - g.s0.server) * 1e3 / frames;
    bench_stats fps_s = per_interval(g.parts, [](const interval& i) { return i.frames / i.secs; });
    bench_stats cpu_s = per_interval(g.parts, [](const interval& i) { return i.cpu_ms / i.frames; });
    bench_stats xvfb_s = per_interval(g.parts, [](const interval& i) { return i.xvfb_ms / i.frames; });
    bench_stats sum_s = per_interval(g.parts, [](const interval& i) { return (i.cpu_ms + i.xvfb_ms) / i.frames; });
    bench_stats cap_s = per_interval(g.parts, [](const interval& i) { return i.capture_ms / i.frames; });
    bench_stats main_s = per_interval(g.parts, [](const interval& i) { return i.main_ms / i.frames; });
    double blt = fl.thread_ms + fl.xvfb_ms;

    bench_row& fr = bench_add(r, "gdi", "gdi frames per second 1920x1080", "fps", fps_s, "x11grab frames per second",
                              peer.frames / peer.seconds);
    fr.note = bench_fmt("%.0f frames in %.2f s (frame_count; every new frame published); x11grab %.0f frames in %.2f s",
                        frames, secs, peer.frames, peer.seconds);
    bench_row& br = bench_add(r, "gdi", "BitBlt alone + X server per frame", "ms", bench_single(blt),
                              "ffmpeg + X server per frame", peer.cpu_ms + peer.xvfb_ms);
    br.note = bench_fmt("the platform's screen copy in this process, %.0f copies: %.3f ms in the copying thread, %.3f ms "
                        "in the X server",
                        fl.frames, fl.thread_ms, fl.xvfb_ms);
    // The target: the section is lent, so the producer's cost over the
    // platform's own screen copy is the publication's one copy, at most 15%
    // over the same copy made after a wait as the presenter waits (its source
    // out of the caches, as the section is after the X server wrote it).
    bench_row& sr = bench_add(r, "gdi", "gdi producer + X server CPU per frame", "ms", sum_s,
                              "BitBlt alone + X + 1.15 x one copy after a wait", blt + 1.15 * copy_after_wait);
    bench_target(&sr, "ratio <= 1", std::isfinite(sr.ratio) && sr.ratio <= 1.0);
    sr.note = bench_fmt("whole window %.3f + %.3f ms; BitBlt alone + X %.3f ms, one copy after a wait %.3f ms (best "
                        "copy in tight rounds %.3f ms); beside it the wineserver spends %.3f ms per gdi frame; "
                        "GLIBC_TUNABLES in the producer: %s",
                        cpu, xvfb, blt, copy_after_wait, best, server, g.tunables.empty() ? "unset" : g.tunables.c_str());
    bench_row& pe = bench_add(r, "gdi", "  against the peer: ffmpeg x11grab + X server", "ms", sum_s,
                              "ffmpeg + X server per frame", peer.cpu_ms + peer.xvfb_ms);
    pe.note = "no target: under Wine the screen copy alone costs more than the native grabber's whole frame";
    bench_add(r, "gdi", "gdi producer CPU per frame", "ms", cpu_s, "ffmpeg CPU per frame", peer.cpu_ms);
    bench_add(r, "gdi", "X server CPU per frame, gdi", "ms", xvfb_s, "X server per frame, x11grab", peer.xvfb_ms);
    bench_row& ct = bench_add(r, "gdi", "gdi capture thread CPU per frame", "ms", cap_s, "BitBlt alone", fl.thread_ms);
    ct.note = "BitBlt of the screen into the DIB section + present_lend";
    bench_row& mt = bench_add(r, "gdi", "gdi presenter thread CPU per frame", "ms", main_s, "one best copy", best);
    mt.note = bench_fmt("exchange + cursor poll and drawing + publication; the other %d threads %.3f ms per frame; producer "
                        "memory: committed private %.1f -> %.1f MiB",
                        g.threads.threads - 2, g.threads.rest_ms / frames, g.m0.commit_mib, g.m1.commit_mib);

    r->figures.push_back({"gdi_fps", frames / secs});
    r->figures.push_back({"gdi_cpu_ms_per_frame", cpu});
    r->figures.push_back({"gdi_xvfb_ms_per_frame", xvfb});
    r->figures.push_back({"gdi_wineserver_ms_per_frame", server});
    r->figures.push_back({"gdi_bitblt_floor_ms_per_frame", blt});
    r->figures.push_back({"x11grab_fps", peer.frames / peer.seconds});
    r->figures.push_back({"x11grab_cpu_ms_per_frame", peer.cpu_ms});
    r->figures.push_back({"x11grab_xvfb_ms_per_frame", peer.xvfb_ms});
}

}  // namespace

// ---- the rate a consumer asks for ------------------------------------------------------

// The publications of one window, the header read about every millisecond.
struct rate_window {
    double secs, frames, grabs;
    // The first and the last publication seen (number, timestamp): the rate
    // between them does not depend on where in an interval the window's
    // samples fall, which at 30 fps over 3 s moves frames / secs by 1 %.
    uint64_t first_number, first_ts, last_number, last_ts;
    double cpu_s, xvfb_s;            // producer and X server CPU over the window
    std::vector<double> gaps_ms;     // between publications one number apart (their timestamps)
    std::vector<double> latency_ms;  // grab (the stand-in's stamp) to publication
};

// The nearest-rank percentile q (0..1) of samples.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t k = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[k < v.size() ? k : v.size() - 1];
}

void measure_rate_window(producer_proc* p, const bench_e2e_args* a, double seconds, int stamped, rate_window* w) {
    window_sample s0 = take_sample(p, a, stamped);
    uint64_t last_number = 0, last_ts = 0;
    w->first_number = w->first_ts = 0;
    double end = s0.t + seconds;
    while (bench_now() < end) {
        producer_header h;
        if (deskring_read_header(p->reader, &h) != DESKRING_OK) break;
        uint32_t s = h.latest_slot;
        if (s < DESKRING_CONTRACT_SLOT_COUNT && !(h.slot_seq[s] & 1u) && h.slots[s].frame_number > last_number) {
            uint64_t n = h.slots[s].frame_number, ts = h.slots[s].timestamp_ns;
            if (last_number && n == last_number + 1) w->gaps_ms.push_back((double)(ts - last_ts) / 1e6);
            standin_stamp st;
            if (stamped && read_stamp(&p->mem, h, s, &st))
                w->latency_ms.push_back(((double)ts - (double)bench_counter_ns(st.counter)) / 1e6);
            if (!w->first_number) {
                w->first_number = n;
                w->first_ts = ts;
            }
            last_number = n;
            last_ts = ts;
        }
        Sleep(1);
    }
    w->last_number = last_number;
    w->last_ts = last_ts;
    window_sample s1 = take_sample(p, a, stamped);
    w->secs = s1.t - s0.t;
    w->frames = (double)(s1.frames - s0.frames);
    w->cpu_s = s1.cpu - s0.cpu;
    w->xvfb_s = s1.xvfb - s0.xvfb;
    w->grabs = (s0.grab && s1.grab) ? (double)(s1.grab - s0.grab) : NAN;
}

// Publications per second from the first to the last seen in the window, by
// their timestamps; the window's count when fewer than two were seen.
double published_rate(const rate_window& w) {
    if (w.last_number > w.first_number && w.last_ts > w.first_ts)
        return (double)(w.last_number - w.first_number) * 1e9 / (double)(w.last_ts - w.first_ts);
    return w.frames / w.secs;
}

// A row whose target is a ratio between lo and hi.
void ratio_between(bench_row* row, double lo, double hi) {
    bench_target(row, bench_fmt("%.2f <= ratio <= %.2f", lo, hi),
                 std::isfinite(row->ratio) && row->ratio >= lo && row->ratio <= hi);
}

// The stand-in at 1920x1080 delivering 30, 60, 144 and 240 images a second
// (paced to a deadline by the stand-in itself), each with fps 30, 60, 120
// and 144 set through the control block on a producer started at 30: the
// published rate, the images handed in per publication, and at 60/s the
// evenness of the intervals and the time from grab to publication.
void rate_table(bench_report* r, const bench_e2e_args* a) {
    const uint32_t sources[] = {30, 60, 144, 240};
    const uint32_t rates[] = {30, 60, 120, 144};
    for (uint32_t src : sources) {
        // The stand-in paced to its due times by a spin: the intervals are the producer's, not a sleep's.
        std::string scenario = bench_fmt("width=1920,height=1080,rate=%u,spin=1", src);
        std::string why;
        producer_proc p;
        std::string log = a->work_dir + bench_fmt("\\bench-producer-rate-%u.log", src);
        if (producer_start(&p, a->exe, "30", "nvfbc", scenario.c_str(), log, &why) != 0 ||
            producer_attach(&p, 20, &why) != 0 || producer_wait_frames(&p, 10, 10) != 0) {
            bench_unmeasured(r, "rate", bench_fmt("source %u/s", src), why.empty() ? "no frames" : why);
            producer_stop(&p);
            continue;
        }
        for (uint32_t fps : rates) {
            std::string tag = bench_fmt(", source %u/s at fps %u, 1920x1080", src, fps);
            if (producer_proc_ask_fps(&p, fps) != 0) {
                bench_unmeasured(r, "rate", "published frames per second" + tag, "fps not acknowledged");
                continue;
            }
            Sleep(300);
            rate_window w;
            measure_rate_window(&p, a, a->seconds, 1, &w);
            double expected = src < fps ? src : fps;
            bench_row& pr = bench_add(r, "rate", "published frames per second" + tag, "fps", bench_single(published_rate(w)),
                                      "min(fps, source rate)", expected);
            ratio_between(&pr, 0.99, 1.01);
            pr.note = bench_fmt("frames %llu to %llu over their timestamps; the window's counts: %.0f publications in "
                                "%.2f s (%.2f/s), %.0f images handed in",
                                (unsigned long long)w.first_number, (unsigned long long)w.last_number, w.frames, w.secs,
                                w.frames / w.secs, w.grabs);
            std::string k = bench_fmt("_%u_%u", src, fps);
            r->figures.push_back({"rate_published_ratio" + k, pr.ratio});
            if (src >= fps) {
                bench_row& ir = bench_add(r, "rate", "images handed in per publication" + tag, "images",
                                          bench_single(w.grabs / w.frames), "one image", 1.0);
                bench_target(&ir, "ratio <= 1.05", std::isfinite(ir.ratio) && ir.ratio <= 1.05);
                r->figures.push_back({"rate_images_per_publication" + k, ir.figure.median});
            }
            if (src == 60 && fps == 60) {
                double p1 = percentile(w.gaps_ms, 0.01), p99 = percentile(w.gaps_ms, 0.99);
                bench_row& lo = bench_add(r, "rate", "interval between publications p1" + tag, "ms", bench_single(p1),
                                          "limit", 14.7);
                bench_target(&lo, "ratio >= 1", std::isfinite(lo.ratio) && lo.ratio >= 1.0);
                bench_row& hi = bench_add(r, "rate", "interval between publications p99" + tag, "ms", bench_single(p99),
                                          "limit", 18.7);
                bench_target(&hi, "ratio <= 1", std::isfinite(hi.ratio) && hi.ratio <= 1.0);
                hi.note = lo.note = bench_fmt("%zu intervals of publications one number apart, from their timestamps",
                                              w.gaps_ms.size());
                r->figures.push_back({"rate_gap_p1_ms" + k, p1});
                r->figures.push_back({"rate_gap_p99_ms" + k, p99});
            }
            if (fps == 60 && (src == 60 || src == 144)) {
                double p50 = percentile(w.latency_ms, 0.5), p99 = percentile(w.latency_ms, 0.99);
                if (src == 60) {
                    bench_row& l50 = bench_add(r, "rate", "image handed in to published p50" + tag, "ms",
                                               bench_single(p50), "limit", 2.0);
                    bench_target(&l50, "ratio <= 1", std::isfinite(l50.ratio) && l50.ratio <= 1.0);
                }
                bench_row& l99 = bench_add(r, "rate", "image handed in to published p99" + tag, "ms", bench_single(p99),
                                           "limit", src == 60 ? 10.0 : 8.0);
                bench_target(&l99, "ratio <= 1", std::isfinite(l99.ratio) && l99.ratio <= 1.0);
                l99.note = bench_fmt("%zu publications, the stand-in's grab stamp to the slot's timestamp; p50 %.2f ms",
                                     w.latency_ms.size(), p50);
                r->figures.push_back({"rate_latency_p50_ms" + k, p50});
                r->figures.push_back({"rate_latency_p99_ms" + k, p99});
            }
        }
        producer_stop(&p);
    }
}

// gdi on a producer started at the default rate, fps set through the control
// block to 30 and to 60: the published rate against the rate asked for, and
// the producer's and the X server's CPU per publication against the
// platform's screen copy and one copy after a wait.
void gdi_rate_rows(bench_report* r, const bench_e2e_args* a, double blt, double copy_after_wait) {
    producer_proc p;
    std::string why;
    std::string log = a->work_dir + "\\bench-producer-gdi-rate.log";
    if (producer_start(&p, a->exe, "", "gdi", NULL, log, &why) != 0 || producer_attach(&p, 20, &why) != 0 ||
        producer_wait_frames(&p, 10, 15) != 0) {
        bench_unmeasured(r, "gdi", "gdi at the rate asked for", why.empty() ? "no frames" : why);
        producer_stop(&p);
        return;
    }
    for (uint32_t fps : {30u, 60u}) {
        std::string tag = bench_fmt(" at fps %u (started at 30)", fps);
        if (producer_proc_ask_fps(&p, fps) != 0) {
            bench_unmeasured(r, "gdi", "gdi published frames per second" + tag, "fps not acknowledged");
            continue;
        }
        Sleep(300);
        rate_window w;
        measure_rate_window(&p, a, a->seconds, 0, &w);
        bench_row& gr = bench_add(r, "gdi", "gdi published frames per second" + tag, "fps",
                                  bench_single(published_rate(w)), "fps asked for", fps);
        bench_target(&gr, "ratio >= 0.97", std::isfinite(gr.ratio) && gr.ratio >= 0.97);
        gr.note = bench_fmt("%.0f publications in %.2f s of the display's copies", w.frames, w.secs);
        r->figures.push_back({bench_fmt("gdi_published_ratio_%u", fps), gr.ratio});
        double per = (w.cpu_s + w.xvfb_s) * 1e3 / w.frames;
        bench_row& cr = bench_add(r, "gdi", "gdi producer + X server CPU per publication" + tag, "ms", bench_single(per),
                                  "BitBlt alone + X + 1.15 x one copy after a wait", blt + 1.15 * copy_after_wait);
        bench_target(&cr, "ratio <= 1", std::isfinite(cr.ratio) && cr.ratio <= 1.0);
        cr.note = bench_fmt("producer %.3f + X server %.3f ms per publication (the presenter's wake-ups between "
                            "publications included); BitBlt alone + X %.3f ms, one copy after a wait %.3f ms",
                            w.cpu_s * 1e3 / w.frames, w.xvfb_s * 1e3 / w.frames, blt, copy_after_wait);
        r->figures.push_back({bench_fmt("gdi_cpu_ms_per_publication_%u", fps), per});
    }
    producer_stop(&p);
}

void bench_producer_standin(bench_report* r, const bench_copy_refs* refs, const bench_e2e_args* a) {
    if (a->exe.empty() || a->standin_dll.empty()) {
        bench_unmeasured(r, "producer", "producer with the capture stand-in", "no --exe or --standin given");
        return;
    }
    if (GetFileAttributesA(a->standin_dll.c_str()) == INVALID_FILE_ATTRIBUTES) {
        bench_unmeasured(r, "producer", "producer with the capture stand-in",
                         "the stand-in is not installed: " + a->standin_dll);
        return;
    }
    const standin_run runs[2] = {{1920, 1080, "1920x1080", 0}, {3840, 2160, "3840x2160", 1}};
    for (const standin_run& run : runs) {
        if (!std::isfinite(refs->best_copy_ms[run.si])) {
            bench_unmeasured(r, "producer", std::string("producer with the capture stand-in ") + run.label,
                             "no copy reference");
            continue;
        }
        run_standin(r, refs, a, run);
    }
    rate_table(r, a);
}

void bench_producer_gdi(bench_report* r, const bench_copy_refs* refs, const bench_e2e_args* a) {
    if (a->exe.empty()) {
        bench_unmeasured(r, "gdi", "gdi beside x11grab", "no --exe given");
        return;
    }
    peer_figures peer = read_peer(a->peer_file);
    gdi_result g;
    gdi_measure(a, &g);
    if (!g.ok) {
        bench_unmeasured(r, "gdi", "gdi beside x11grab", g.why);
        return;
    }
    // The platform's own copy, measured right after, in the same run.
    blt_floor fl = screen_copy_floor(a, a->seconds < 2 ? a->seconds : 2);
    gdi_rows(r, refs->best_copy_ms[0], refs->stream_after_wait_ms[0], g, fl, peer);
    if (!std::isfinite(peer.frames)) r->notes.push_back("gdi: no x11grab figures in " + a->peer_file);
    if (!peer.command.empty()) r->notes.push_back("x11grab peer: " + peer.command);
    gdi_rate_rows(r, a, fl.thread_ms + fl.xvfb_ms, refs->stream_after_wait_ms[0]);
}
