// deskring-peek: a consumer of a running deskring producer, for people and for
// scripts. It reads the producer header and the ring out of the producer's
// memory and writes the control block, through the consumer library.
//
// Output is key=value, one per line, on stdout; errors are one line on stderr
// beginning "peek: ". Exit status:
//   0 done, 1 read/write failure or frame not readable, 2 bad arguments,
//   3 no such process / cannot open it, 4 not a contract at that address,
//   5 the producer exited, 6 timed out (no acknowledgement, no frame).
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/backend_list.h"
#include "consumer/deskring_consumer.h"
#include "consumer/process_access.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_FAILURE_STRINGS
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

enum {
    EXIT_IO = 1,
    EXIT_USAGE = 2,
    EXIT_NO_PROCESS = 3,
    EXIT_NOT_CONTRACT = 4,
    EXIT_GONE = 5,
    EXIT_TIMEOUT = 6
};

static const char* USAGE =
    "usage: deskring-peek TARGET COMMAND [options]\n"
    "TARGET (the producer):\n"
    "  --pid N              its Windows process id\n"
    "  --pid-of NAME        find it by executable name (e.g. deskring.exe)\n"
    "  --addr ADDR          the region's base, the producer= address (hex)\n"
    "  --log FILE           take the address from the last \"region: contract ready\"\n"
    "                       line of FILE (- reads standard input)\n"
    "COMMAND:\n"
    "  status [--watch] [--interval-ms N] [--count N]\n"
    "                       every producer-header field, the measured publication\n"
    "                       and heartbeat rates over N ms (default 1000), the\n"
    "                       heartbeat's and the newest frame's age\n"
    "  snap FILE.png [--timeout-ms N] [--min-frame N]\n"
    "                       the newest complete frame as a PNG (waits for a frame\n"
    "                       numbered at least N, default 1)\n"
    "  control [--run|--pause|--stop] [--fps N] [--cursor on|off] [--request]\n"
    "          [--timeout-ms N] [--wait-request]\n"
    "                       writes the control block, waits for control_ack\n"
    "  mem                  private bytes, working set, handle count (no --addr needed)\n"
    "  pid                  the producer's process id (with --pid-of)\n";

// ---- small helpers ---------------------------------------------------------------

static int fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("peek: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return code;
}

static int parse_u64(const char* s, int base, uint64_t* out) {
    if (!s || !*s || *s == '-' || *s == '+' || *s == ' ') return 1;
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    if (!*s) return 1;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, base);
    if (errno || *end) return 1;
    *out = (uint64_t)v;
    return 0;
}

static int parse_u32(const char* s, uint32_t* out) {
    uint64_t v;
    if (parse_u64(s, 10, &v) || v > 0xFFFFFFFFull) return 1;
    *out = (uint32_t)v;
    return 0;
}

// The performance counter in nanoseconds, as the producer stamps its frames.
static uint64_t now_ns() {
    static double freq = 0;
    if (freq == 0) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        freq = (double)f.QuadPart;
    }
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return (uint64_t)((double)c.QuadPart * 1000000000.0 / freq);
}

static const char* status_name(uint32_t s) {
    switch (s) {
    case STATUS_NONE: return "none";
    case STATUS_RUNNING: return "running";
    case STATUS_PAUSED: return "paused";
    case STATUS_STOPPED: return "stopped";
    case STATUS_NO_BACKEND: return "no_backend";
    }
    return "unknown";
}

static const char* backend_name(uint32_t b) { return eyes_backend_name(b); }

static const char* error_name(uint32_t e) {
    switch (e) {
    case ERROR_NONE: return "none";
    case ERROR_FRAME_TOO_LARGE: return "frame_too_large";
    case ERROR_NO_BACKEND: return "no_backend";
    }
    return "unknown";
}

// ---- finding the producer ----------------------------------------------------------

// Process ids with this executable name (without regard to case), this process
// excepted.
static std::vector<uint32_t> pids_named(const char* name) {
    std::vector<uint32_t> out;
    wchar_t wide[MAX_PATH];
    if (!MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, MAX_PATH)) return out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W pe;
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
        if (pe.th32ProcessID == GetCurrentProcessId()) continue;
        if (_wcsicmp(pe.szExeFile, wide) == 0) out.push_back((uint32_t)pe.th32ProcessID);
    }
    CloseHandle(snap);
    return out;
}

// The base address from a log's contract line: the last one of a file (a log
// may hold several runs), the first complete one on standard input (which may
// be a live stream that never ends). 0: found.
static int address_from_log(const char* path, uint64_t* base) {
    const char* key = "region: contract ready (";
    bool from_stdin = strcmp(path, "-") == 0;
    FILE* f = from_stdin ? stdin : fopen(path, "rb");
    if (!f) return fail(EXIT_USAGE, "cannot open %s", path);
    std::string text;
    char buf[4096];
    if (from_stdin) {
        while (fgets(buf, sizeof buf, f)) {
            if (strstr(buf, key)) {  // line by line: the first contract line
                text = buf;
                break;
            }
        }
    } else {
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
            if (text.size() > (64u << 20)) break;  // a log is never that long; stop reading junk
        }
    }
    if (!from_stdin) fclose(f);
    size_t last = text.rfind(key);
    uint64_t p = 0, c = 0, r = 0;
    if (last == std::string::npos || consumer_parse_ready_line(text.c_str() + last, &p, &c, &r) != 0)
        return fail(EXIT_NOT_CONTRACT, "no \"region: contract ready\" line in %s", from_stdin ? "standard input" : path);
    *base = p;
    return 0;
}

struct target {
    uint32_t pid = 0;
    bool have_pid = false;
    const char* pid_of = nullptr;
    uint64_t base = 0;
    bool have_base = false;
    const char* log = nullptr;
};

// Resolves the process id (--pid or --pid-of). 0: done.
static int resolve_pid(target* t) {
    if (t->have_pid) return 0;
    if (!t->pid_of) return fail(EXIT_USAGE, "no producer given: --pid N or --pid-of NAME");
    std::vector<uint32_t> found = pids_named(t->pid_of);
    if (found.empty()) return fail(EXIT_NO_PROCESS, "no process named %s", t->pid_of);
    if (found.size() > 1) {
        std::string list;
        for (uint32_t p : found) list += " " + std::to_string(p);
        return fail(EXIT_NO_PROCESS, "several processes named %s:%s; give --pid", t->pid_of, list.c_str());
    }
    t->pid = found[0];
    t->have_pid = true;
    return 0;
}

static int open_process(target* t, consumer_process* cp) {
    unsigned long err = 0;
    if (consumer_process_open(cp, t->pid, t->base, &err) != 0)
        return fail(EXIT_NO_PROCESS, "cannot open process %u (error %lu)", t->pid, err);
    return 0;
}

// What a failed read means: the producer ended (a process that is going away
// loses its memory a moment before it counts as ended, so give it that
// moment), or the address is not mapped there. `attached`: the contract was
// already read at this address, so it cannot be the address that is wrong.
static int read_failure(const consumer_process* cp, bool attached = true) {
    if (WaitForSingleObject((HANDLE)cp->process, attached ? 2000 : 250) == WAIT_OBJECT_0 ||
        !consumer_process_alive(cp))
        return fail(EXIT_GONE, "producer (pid %u) exited", cp->pid);
    if (attached) return fail(EXIT_IO, "reads from process %u failed", cp->pid);
    return fail(EXIT_NOT_CONTRACT, "0x%llx in process %u is not a contract: memory not readable",
                (unsigned long long)cp->base, cp->pid);
}

// Opens the producer and checks that the address holds a contract. 0: done.
static int attach(target* t, consumer_process* cp, consumer_access* a) {
    int r = resolve_pid(t);
    if (r) return r;
    if (!t->have_base && t->log) {
        r = address_from_log(t->log, &t->base);
        if (r) return r;
        t->have_base = true;
    }
    if (!t->have_base) return fail(EXIT_USAGE, "no region address given: --addr ADDR or --log FILE");
    if (t->base == 0 || (t->base & (CONTRACT_ALIGN - 1)) != 0)
        return fail(EXIT_NOT_CONTRACT, "0x%llx is not a contract: not 2 MiB aligned", (unsigned long long)t->base);
    r = open_process(t, cp);
    if (r) return r;
    *a = consumer_process_access(cp);
    producer_header h;
    int rc = consumer_read_header(a, &h);
    if (rc == CONSUMER_IO) return read_failure(cp, false);
    if (rc == CONSUMER_BAD_CONTRACT)
        return fail(EXIT_NOT_CONTRACT, "0x%llx in process %u is not a contract: contract_version %u, expected %u",
                    (unsigned long long)t->base, t->pid, h.contract_version, CONTRACT_VERSION);
    return 0;
}

// ---- status ------------------------------------------------------------------------

static void print_header(const producer_header& h) {
    printf("contract_version=%u\n", h.contract_version);
    printf("latest_slot=%u\n", h.latest_slot);
    printf("frame_count=%llu\n", (unsigned long long)h.frame_count);
    for (int i = 0; i < 3; i++) printf("slot_seq%d=%u\n", i, h.slot_seq[i]);
    for (int i = 0; i < 3; i++) {
        const slot_desc& d = h.slots[i];
        printf("slot%d_width=%u\nslot%d_height=%u\nslot%d_stride=%u\n", i, d.width, i, d.height, i, d.stride);
        printf("slot%d_frame_number=%llu\nslot%d_timestamp_ns=%llu\n", i, (unsigned long long)d.frame_number, i,
               (unsigned long long)d.timestamp_ns);
    }
    printf("heartbeat=%llu\n", (unsigned long long)h.heartbeat);
    printf("start_count=%u\n", h.start_count);
    printf("status=%u\nstatus_name=%s\n", h.status, status_name(h.status));
    printf("backend_id=%u\nbackend_name=%s\n", h.backend_id, backend_name(h.backend_id));
    printf("error=%u\nerror_name=%s\n", h.error, error_name(h.error));
    printf("fps=%u\n", h.fps);
    printf("control_ack=%u\n", h.control_ack);
    printf("request_ack=%u\n", h.request_ack);
}

// Watches the header for window_ms, polling it, and prints it with what was
// measured: publications and heartbeats per second over the window, how long
// ago the heartbeat last moved, how old the newest frame is.
static int status_sample(consumer_process* cp, const consumer_access* a, uint32_t window_ms) {
    producer_header first, h;
    if (consumer_read_header(a, &first) != CONSUMER_OK) return read_failure(cp);
    uint64_t t0 = now_ns();
    uint64_t beat = first.heartbeat;
    uint64_t beat_seen_ns = 0;  // when the heartbeat was last seen to move; 0: not in this window
    uint64_t end = t0 + (uint64_t)window_ms * 1000000ull;
    h = first;
    for (;;) {
        uint64_t t = now_ns();
        if (t >= end) break;
        Sleep(10);
        if (consumer_read_header(a, &h) != CONSUMER_OK) return read_failure(cp);
        if (h.heartbeat != beat) {
            beat = h.heartbeat;
            beat_seen_ns = now_ns();
        }
    }
    uint64_t t1 = now_ns();
    double secs = (double)(t1 - t0) / 1e9;
    print_header(h);
    printf("window_ms=%llu\n", (unsigned long long)((t1 - t0) / 1000000ull));
    printf("publish_rate=%.2f\n", secs > 0 ? (double)(h.frame_count - first.frame_count) / secs : 0.0);
    printf("heartbeat_rate=%.2f\n", secs > 0 ? (double)(h.heartbeat - first.heartbeat) / secs : 0.0);
    if (beat_seen_ns) {
        printf("heartbeat_alive=1\nheartbeat_age_ms=%llu\n", (unsigned long long)((t1 - beat_seen_ns) / 1000000ull));
    } else {
        // Not seen to move: older than the whole window.
        printf("heartbeat_alive=0\nheartbeat_age_ms=%llu\n", (unsigned long long)((t1 - t0) / 1000000ull));
    }
    if (h.latest_slot < CONTRACT_SLOT_COUNT) {
        uint64_t ts = h.slots[h.latest_slot].timestamp_ns;
        long long age = (long long)(t1 - ts) / 1000000ll;
        printf("frame_age_ms=%lld\n", age);
    } else {
        printf("frame_age_ms=-1\n");
    }
    fflush(stdout);
    return 0;
}

static int cmd_status(target* t, int argc, char** argv) {
    bool watch = false;
    uint32_t interval = 1000, count = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--watch") == 0) {
            watch = true;
        } else if (strcmp(argv[i], "--interval-ms") == 0 && i + 1 < argc) {
            if (parse_u32(argv[++i], &interval) || interval == 0 || interval > 3600000)
                return fail(EXIT_USAGE, "--interval-ms wants 1..3600000");
        } else if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            if (parse_u32(argv[++i], &count)) return fail(EXIT_USAGE, "--count wants a number");
        } else {
            return fail(EXIT_USAGE, "status: unknown option %s", argv[i]);
        }
    }
    consumer_process cp;
    consumer_access a;
    int r = attach(t, &cp, &a);
    if (r) return r;
    printf("pid=%u\nregion=0x%llx\n", t->pid, (unsigned long long)t->base);
    uint32_t done = 0;
    do {
        if (done) printf("\n");
        r = status_sample(&cp, &a, interval);
        done++;
    } while (r == 0 && watch && (count == 0 || done < count));
    consumer_process_close(&cp);
    return r;
}

// ---- snap ----------------------------------------------------------------------------

static int cmd_snap(target* t, int argc, char** argv) {
    const char* file = nullptr;
    uint32_t timeout = 5000;
    uint64_t min_frame = 1;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) {
            if (parse_u32(argv[++i], &timeout)) return fail(EXIT_USAGE, "--timeout-ms wants a number");
        } else if (strcmp(argv[i], "--min-frame") == 0 && i + 1 < argc) {
            if (parse_u64(argv[++i], 10, &min_frame)) return fail(EXIT_USAGE, "--min-frame wants a number");
        } else if (argv[i][0] == '-' && argv[i][1] != 0) {
            return fail(EXIT_USAGE, "snap: unknown option %s", argv[i]);
        } else if (!file) {
            file = argv[i];
        } else {
            return fail(EXIT_USAGE, "snap: one file only");
        }
    }
    if (!file) return fail(EXIT_USAGE, "snap: no file given");

    consumer_process cp;
    consumer_access a;
    int r = attach(t, &cp, &a);
    if (r) return r;

    std::vector<uint8_t> bgrx((size_t)CONTRACT_SLOT_BYTES);
    consumer_frame fr;
    uint64_t deadline = now_ns() + (uint64_t)timeout * 1000000ull;
    int rc;
    for (;;) {
        rc = consumer_read_frame(&a, &fr, bgrx.data(), bgrx.size(), 8);
        if (rc == CONSUMER_OK && fr.desc.frame_number >= min_frame) break;
        if (rc == CONSUMER_IO) return read_failure(&cp);
        if (rc == CONSUMER_BAD_CONTRACT) return fail(EXIT_NOT_CONTRACT, "the newest slot holds no sane frame");
        if (rc == CONSUMER_TOO_SMALL) return fail(EXIT_IO, "frame larger than a slot");
        if (now_ns() >= deadline) {
            if (!consumer_process_alive(&cp)) return fail(EXIT_GONE, "producer (pid %u) exited", cp.pid);
            if (rc == CONSUMER_OK)
                return fail(EXIT_TIMEOUT, "no frame numbered %llu or later within %u ms (newest %llu)",
                            (unsigned long long)min_frame, timeout, (unsigned long long)fr.desc.frame_number);
            return fail(EXIT_TIMEOUT, rc == CONSUMER_NO_FRAME ? "no frame published within %u ms"
                                                              : "every read met a slot being written for %u ms",
                        timeout);
        }
        Sleep(rc == CONSUMER_BUSY ? 1 : 20);
    }
    consumer_process_close(&cp);

    const slot_desc& d = fr.desc;
    if (d.width == 0 || d.height == 0) return fail(EXIT_IO, "empty frame %ux%u", d.width, d.height);
    // BGRX rows to packed RGB rows.
    std::vector<uint8_t> rgb((size_t)d.width * d.height * 3);
    for (uint32_t y = 0; y < d.height; y++) {
        const uint8_t* s = bgrx.data() + (size_t)y * d.stride;
        uint8_t* o = rgb.data() + (size_t)y * d.width * 3;
        for (uint32_t x = 0; x < d.width; x++, s += 4, o += 3) {
            o[0] = s[2];
            o[1] = s[1];
            o[2] = s[0];
        }
    }
    if (!stbi_write_png(file, (int)d.width, (int)d.height, 3, rgb.data(), (int)(d.width * 3)))
        return fail(EXIT_IO, "cannot write %s", file);
    printf("file=%s\nslot=%u\nseq=%u\nwidth=%u\nheight=%u\nstride=%u\nframe_number=%llu\ntimestamp_ns=%llu\n", file,
           fr.slot, fr.seq, d.width, d.height, d.stride, (unsigned long long)d.frame_number,
           (unsigned long long)d.timestamp_ns);
    return 0;
}

// ---- control ----------------------------------------------------------------------------

static int cmd_control(target* t, int argc, char** argv) {
    consumer_control c;
    memset(&c, 0, sizeof c);
    uint32_t timeout = 3000;
    bool request = false, wait_request = false;
    for (int i = 0; i < argc; i++) {
        const char* o = argv[i];
        uint32_t cmd = 99;
        if (strcmp(o, "--run") == 0) cmd = COMMAND_RUN;
        else if (strcmp(o, "--pause") == 0) cmd = COMMAND_PAUSE;
        else if (strcmp(o, "--stop") == 0) cmd = COMMAND_STOP;
        if (cmd != 99) {
            if (c.set & CONSUMER_SET_COMMAND) return fail(EXIT_USAGE, "one of --run, --pause, --stop only");
            c.set |= CONSUMER_SET_COMMAND;
            c.command = cmd;
        } else if (strcmp(o, "--fps") == 0 && i + 1 < argc) {
            if (parse_u32(argv[++i], &c.fps)) return fail(EXIT_USAGE, "--fps wants 0 (the default) or a frame rate");
            c.set |= CONSUMER_SET_FPS;
        } else if (strcmp(o, "--cursor") == 0 && i + 1 < argc) {
            const char* v = argv[++i];
            if (strcmp(v, "on") == 0 || strcmp(v, "1") == 0) c.cursor = 1;
            else if (strcmp(v, "off") == 0 || strcmp(v, "0") == 0) c.cursor = 0;
            else return fail(EXIT_USAGE, "--cursor wants on or off");
            c.set |= CONSUMER_SET_CURSOR;
        } else if (strcmp(o, "--request") == 0) {
            request = true;
        } else if (strcmp(o, "--wait-request") == 0) {
            request = wait_request = true;
        } else if (strcmp(o, "--timeout-ms") == 0 && i + 1 < argc) {
            if (parse_u32(argv[++i], &timeout)) return fail(EXIT_USAGE, "--timeout-ms wants a number");
        } else {
            return fail(EXIT_USAGE, "control: unknown option %s", o);
        }
    }
    if (!c.set && !request) return fail(EXIT_USAGE, "control: nothing to change");

    consumer_process cp;
    consumer_access a;
    int r = attach(t, &cp, &a);
    if (r) return r;

    if (request) {
        // A fresh token: one the producer has not served yet.
        control_block cb;
        producer_header h;
        if (consumer_read_control(&a, &cb) != CONSUMER_OK || consumer_read_header(&a, &h) != CONSUMER_OK)
            return read_failure(&cp);
        c.request = cb.request + 1u;
        if (c.request == h.request_ack) c.request++;
        c.set |= CONSUMER_SET_REQUEST;
    }
    uint32_t seq = 0;
    if (consumer_write_control(&a, &c, &seq) != CONSUMER_OK) return read_failure(&cp);
    printf("seq=%u\n", seq);
    if (c.set & CONSUMER_SET_COMMAND) printf("command=%u\n", c.command);
    if (c.set & CONSUMER_SET_FPS) printf("fps=%u\n", c.fps);
    if (c.set & CONSUMER_SET_CURSOR) printf("cursor=%u\n", c.cursor);
    if (request) printf("request=%u\n", c.request);

    uint64_t start = now_ns();
    int rc = consumer_wait_ack(&a, seq, timeout);
    if (rc == CONSUMER_IO) return read_failure(&cp);
    producer_header h;
    if (consumer_read_header(&a, &h) != CONSUMER_OK) return read_failure(&cp);
    if (rc != CONSUMER_OK) {
        printf("acked=0\ncontrol_ack=%u\n", h.control_ack);
        fflush(stdout);
        if (!consumer_process_alive(&cp)) return fail(EXIT_GONE, "producer (pid %u) exited", cp.pid);
        return fail(EXIT_TIMEOUT, "no acknowledgement of seq %u within %u ms (control_ack %u)", seq, timeout,
                    h.control_ack);
    }
    printf("acked=1\ncontrol_ack=%u\nack_ms=%llu\n", h.control_ack,
           (unsigned long long)((now_ns() - start) / 1000000ull));
    if (wait_request) {
        uint64_t deadline = start + (uint64_t)timeout * 1000000ull;
        while (h.request_ack != c.request && now_ns() < deadline) {
            Sleep(2);
            if (consumer_read_header(&a, &h) != CONSUMER_OK) return read_failure(&cp);
        }
        printf("request_ack=%u\n", h.request_ack);
        if (h.request_ack != c.request) {
            fflush(stdout);
            return fail(EXIT_TIMEOUT, "request %u not served within %u ms", c.request, timeout);
        }
    }
    printf("status=%u\nstatus_name=%s\nstart_count=%u\n", h.status, status_name(h.status), h.start_count);
    consumer_process_close(&cp);
    return 0;
}

// ---- mem, pid --------------------------------------------------------------------------

// The handle count from the system's process list, for platforms whose
// per-process query answers 0 (Wine). 0: not found.
static unsigned long handles_from_process_list(uint32_t pid) {
    typedef LONG(WINAPI * query_fn)(ULONG, PVOID, ULONG, PULONG);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    query_fn query = ntdll ? (query_fn)(void*)GetProcAddress(ntdll, "NtQuerySystemInformation") : nullptr;
    if (!query) return 0;
    // SystemProcessInformation (class 5): a chain of SYSTEM_PROCESS_INFORMATION
    // records, each giving the offset of the next.
    const size_t id_at = offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId);
    const size_t count_at = offsetof(SYSTEM_PROCESS_INFORMATION, HandleCount);
    std::vector<uint8_t> buf(1u << 20);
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
            if (at + sizeof(SYSTEM_PROCESS_INFORMATION) > buf.size()) return 0;
            ULONG next, handles;
            uintptr_t id;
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

static int cmd_mem(target* t, int argc, char** argv) {
    if (argc) return fail(EXIT_USAGE, "mem: unknown option %s", argv[0]);
    int r = resolve_pid(t);
    if (r) return r;
    consumer_process cp;
    r = open_process(t, &cp);
    if (r) return r;
    PROCESS_MEMORY_COUNTERS_EX pm;
    memset(&pm, 0, sizeof pm);
    pm.cb = sizeof pm;
    DWORD handles = 0;
    HANDLE h = (HANDLE)cp.process;
    BOOL ok_mem = GetProcessMemoryInfo(h, (PROCESS_MEMORY_COUNTERS*)&pm, sizeof pm);
    BOOL ok_handles = GetProcessHandleCount(h, &handles);
    if (!consumer_process_alive(&cp)) return fail(EXIT_GONE, "producer (pid %u) exited", t->pid);
    if (!ok_mem) return fail(EXIT_IO, "cannot query process %u (error %lu)", t->pid, GetLastError());
    // A process always holds handles: 0 means the platform did not count them.
    const char* handle_source = "process";
    unsigned long handle_count = ok_handles ? (unsigned long)handles : 0;
    if (handle_count == 0) {
        handle_count = handles_from_process_list(t->pid);
        handle_source = "process_list";
    }
    // The commit charge; platforms that leave PrivateUsage empty report the
    // same figure as PagefileUsage.
    unsigned long long priv = pm.PrivateUsage ? pm.PrivateUsage : pm.PagefileUsage;
    printf("pid=%u\n", t->pid);
    printf("private_bytes=%llu\n", priv);
    printf("working_set=%llu\n", (unsigned long long)pm.WorkingSetSize);
    printf("peak_working_set=%llu\n", (unsigned long long)pm.PeakWorkingSetSize);
    printf("pagefile_bytes=%llu\n", (unsigned long long)pm.PagefileUsage);
    printf("handle_count=%lu\n", handle_count);
    printf("handle_count_source=%s\n", handle_source);
    consumer_process_close(&cp);
    return 0;
}

static int cmd_pid(target* t, int argc, char** argv) {
    if (argc) return fail(EXIT_USAGE, "pid: unknown option %s", argv[0]);
    int r = resolve_pid(t);
    if (r) return r;
    printf("pid=%u\n", t->pid);
    return 0;
}

// ---- main --------------------------------------------------------------------------------

int main(int argc, char** argv) {
    // Lines end in a bare newline, as scripts reading key=value expect.
    _setmode(_fileno(stdout), _O_BINARY);
    target t;
    const char* command = nullptr;
    std::vector<char*> rest;  // the command's own arguments
    for (int i = 1; i < argc; i++) {
        const char* o = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(o, "--help") == 0 || strcmp(o, "-h") == 0) {
            fputs(USAGE, stdout);
            return 0;
        } else if (strcmp(o, "--pid") == 0) {
            if (!has_value || parse_u32(argv[++i], &t.pid)) return fail(EXIT_USAGE, "--pid wants a process id");
            t.have_pid = true;
        } else if (strcmp(o, "--pid-of") == 0) {
            if (!has_value || !*argv[i + 1]) return fail(EXIT_USAGE, "--pid-of wants an executable name");
            t.pid_of = argv[++i];
        } else if (strcmp(o, "--addr") == 0) {
            if (!has_value || parse_u64(argv[++i], 16, &t.base)) return fail(EXIT_USAGE, "--addr wants a hex address");
            t.have_base = true;
        } else if (strcmp(o, "--log") == 0) {
            if (!has_value) return fail(EXIT_USAGE, "--log wants a file");
            t.log = argv[++i];
        } else if (!command && o[0] != '-') {
            command = o;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!command) {
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    int n = (int)rest.size();
    char** v = rest.data();
    if (strcmp(command, "status") == 0) return cmd_status(&t, n, v);
    if (strcmp(command, "snap") == 0) return cmd_snap(&t, n, v);
    if (strcmp(command, "control") == 0) return cmd_control(&t, n, v);
    if (strcmp(command, "mem") == 0) return cmd_mem(&t, n, v);
    if (strcmp(command, "pid") == 0) return cmd_pid(&t, n, v);
    return fail(EXIT_USAGE, "unknown command %s (status, snap, control, mem, pid)", command);
}
