// deskring-peek: a consumer of a running deskring producer, for people and for
// scripts. It reads the producer header and the ring out of the producer's
// memory and writes the control block, through the consumer library's C
// interface (include/deskring/deskring.h). The same source builds for Windows (also
// run under Wine) and natively for Linux, where it reads a producer running
// under Wine on the same machine.
//
// Output is key=value, one per line, on stdout (stream: frames); errors are
// one line on stderr beginning "peek: ". Exit status: peek_exit in
// peek_args.h, the README's table.
//
// Threads: one, the main thread.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deskring/deskring.h"
#include "tools/peek/peek_args.h"
#include "tools/peek/peek_image.h"
#include "tools/peek/peek_nut.h"
#include "tools/peek/peek_os.h"
#include "tools/peek/peek_stream.h"

// ---- small helpers ---------------------------------------------------------------

static int fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fflush(stdout);
    fputs("peek: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return code;
}

// A failed library call once attached: the producer ended, or its memory
// could not be read or written, or nothing came in time. A producer that is
// exiting comes back GONE, not IO: the library gives a failed read of a
// process its moment to end.
static int lib_fail(const deskring* d, int rc, const char* what) {
    if (rc == DESKRING_GONE) return fail(PEEK_EXIT_GONE, "producer (pid %u) exited", deskring_pid(d));
    if (rc == DESKRING_TIMEOUT) return fail(PEEK_EXIT_TIMEOUT, "%s: %s", what, deskring_last_message());
    if (rc == DESKRING_BAD_CONTRACT)
        return fail(PEEK_EXIT_NOT_CONTRACT, "%s: the region no longer holds a sane contract (%s)", what,
                    deskring_last_message());
    // A guest's or a file's handle has no process to name.
    if (deskring_pid(d) == 0) return fail(PEEK_EXIT_IO, "%s failed: %s", what, deskring_last_message());
    return fail(PEEK_EXIT_IO, "%s in process %u failed: %s", what, deskring_pid(d), deskring_last_message());
}

// What a producer that runs but has published no frame at all is told by:
// its capture is failing from the start.
static const char* NOTHING_PUBLISHED =
    "the producer has published nothing since it started (frame_count 0): its log (standard error) says why, in "
    "an \"eyes(<backend>): capture failing for 1 s (...)\" line; under Wine it needs DISPLAY set to a running X "
    "server";

// ---- finding the producer ----------------------------------------------------------

// The process id: --pid, or the one process named --pid-of (the library's
// choice: on Linux, where a name lists the Wine processes of every prefix on
// the machine, those of this tool's own prefix when any has the name).
// 0: done.
static int resolve_pid(const peek_args& a, uint32_t* pid) {
    if (a.have_pid) {
        *pid = a.pid;
        return 0;
    }
    const char* name = a.pid_of.c_str();
    int rc = deskring_find_pid(name, pid);
    if (rc == DESKRING_OK) return 0;
    if (rc == DESKRING_NO_PROCESS || rc == DESKRING_AMBIGUOUS) {
        // The library's message names the candidates; with any listed, say
        // how to choose one.
        std::string msg = deskring_last_message();
        size_t listed = 0;
        if (deskring_list_pids(name, nullptr, 0, &listed) != DESKRING_OK) listed = 0;
        return fail(PEEK_EXIT_NO_PROCESS, "%s%s", msg.c_str(), listed ? "; give --pid PID to choose one" : "");
    }
    return fail(PEEK_EXIT_NO_PROCESS, "%s", deskring_last_message());
}

// The base address from a log's contract line: the last one of a file (a log
// may hold several runs; the library reads it to its end), the first complete
// one on standard input (which may be a live stream that never ends). 0: found.
static int address_from_log(const char* path, uint64_t* base) {
    if (strcmp(path, "-") == 0) {
        char line[4096];
        while (fgets(line, sizeof line, stdin)) {
            if (!strstr(line, "region: contract ready (")) continue;  // line by line: the first contract line
            if (deskring_parse_log(line, base) == DESKRING_OK) return 0;
            break;
        }
        return fail(PEEK_EXIT_NOT_CONTRACT, "no \"region: contract ready\" line in standard input");
    }
    // The library refuses anything but a regular file before opening it (a
    // FIFO's open would wait for a writer for ever) and says why an open
    // failed (no descriptor left, no permission).
    int rc = deskring_read_log(path, 0, base);
    if (rc == DESKRING_OK) return 0;
    if (rc == DESKRING_INVALID_ARGUMENT) return fail(PEEK_EXIT_USAGE, "--log: %s", deskring_last_message());
    if (rc != DESKRING_TIMEOUT) return fail(PEEK_EXIT_IO, "--log: %s", deskring_last_message());
    FILE* f = fopen(path, "rb");  // a regular file, or nothing: the open does not wait
    if (!f) return fail(PEEK_EXIT_USAGE, "cannot open %s: %s", path, strerror(errno));
    fclose(f);
    return fail(PEEK_EXIT_NOT_CONTRACT, "no \"region: contract ready\" line in %s", path);
}

// Opens a producer inside a virtual machine through its RAM file.
static int attach_guest(const peek_args& a, deskring** out) {
    const char* path = a.guest_ram.c_str();
    FILE* f = fopen(path, "rb");
    if (!f) return fail(PEEK_EXIT_USAGE, "cannot open %s: %s", path, strerror(errno));
    fclose(f);
    deskring_guest_options o;
    memset(&o, 0, sizeof o);
    o.machine = a.machine.c_str();
    o.ram_size = a.ram_size;
    o.cr3 = a.cr3;
    o.gva = a.gva;
    // Written only to steer the producer: reading needs read access alone.
    o.writable = a.command == PEEK_CONTROL;
    int rc = deskring_attach_guest(path, &o, out);
    switch (rc) {
    case DESKRING_OK: return 0;
    case DESKRING_NOT_FOUND:
        return fail(PEEK_EXIT_NO_REGION, "no deskring region in the guest memory of %s: %s", path,
                    deskring_last_message());
    case DESKRING_AMBIGUOUS:
        return fail(PEEK_EXIT_SEVERAL, "several deskring regions in the guest memory of %s: %s; give --cr3 or --gva",
                    path, deskring_last_message());
    case DESKRING_INVALID_ARGUMENT:
    case DESKRING_IO:
        return fail(PEEK_EXIT_USAGE, "%s does not hold that guest RAM: %s", path, deskring_last_message());
    }
    return fail(PEEK_EXIT_IO, "cannot read %s: %s", path, deskring_last_message());
}

// Opens the producer: its process, and the region at the address given
// (--addr, --log) or the one found in its memory; or a virtual machine's
// (--guest-ram). 0: done, *out attached.
static int attach(const peek_args& a, deskring** out) {
    if (!a.guest_ram.empty()) return attach_guest(a, out);
    uint32_t pid = 0;
    int r = resolve_pid(a, &pid);
    if (r) return r;
    uint64_t base = 0;
    bool given = false;
    if (a.have_addr) {
        base = a.addr;
        given = true;
    } else if (!a.log.empty()) {
        r = address_from_log(a.log.c_str(), &base);
        if (r) return r;
        given = true;
    }
    if (given && (base == 0 || (base & (DESKRING_CONTRACT_ALIGN - 1)) != 0))
        return fail(PEEK_EXIT_NOT_CONTRACT, "0x%llx is not a contract: not 2 MiB aligned", (unsigned long long)base);
    // A producer still starting has its process but not yet its region (it
    // is being allocated and written): searched for again until the
    // command's --timeout-ms has passed.
    const uint64_t deadline = peek_os.now_ns() + (uint64_t)a.timeout_ms * 1000000ull;
    int rc;
    for (;;) {
        rc = deskring_attach_pid(pid, given ? base : 0, out);
        if (rc != DESKRING_NOT_FOUND || given || peek_os.now_ns() >= deadline) break;
        peek_os.sleep_ms(50);
    }
    switch (rc) {
    case DESKRING_OK: return 0;
    case DESKRING_NO_PROCESS:
        if (a.have_pid)
            return fail(PEEK_EXIT_NO_PROCESS, "cannot open process %u: %s (%s)", pid, deskring_strerror(rc),
                        peek_os.pid_space);
        return fail(PEEK_EXIT_NO_PROCESS, "cannot open process %u: %s", pid, deskring_strerror(rc));
    case DESKRING_DENIED:
        return fail(PEEK_EXIT_NO_PROCESS, "cannot open process %u: %s", pid, deskring_last_message());
    case DESKRING_GONE: return fail(PEEK_EXIT_GONE, "producer (pid %u) exited", pid);
    case DESKRING_NOT_FOUND:
        return fail(PEEK_EXIT_NO_REGION, "no deskring region in process %u within %u ms (is it a running deskring "
                    "producer?)", pid, a.timeout_ms);
    case DESKRING_AMBIGUOUS:
        return fail(PEEK_EXIT_SEVERAL, "several deskring regions in process %u: %s; give --addr", pid,
                    deskring_last_message());
    case DESKRING_BAD_CONTRACT:
        // The library's message says the same; once is enough.
        return fail(PEEK_EXIT_NOT_CONTRACT, "0x%llx in process %u is not a contract of version %u",
                    (unsigned long long)base, pid, (unsigned)DESKRING_CONTRACT_VERSION);
    case DESKRING_IO:
        if (given)
            return fail(PEEK_EXIT_NOT_CONTRACT, "0x%llx in process %u is not a contract: memory not readable (%s)",
                        (unsigned long long)base, pid, deskring_last_message());
        return fail(PEEK_EXIT_IO, "reading process %u failed: %s", pid, deskring_last_message());
    }
    return fail(PEEK_EXIT_IO, "cannot attach to process %u: %s", pid, deskring_last_message());
}

// ---- status ------------------------------------------------------------------------

// printf into *o.
static void outf(std::string* o, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) o->append(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

// The names of the bits set in a header's capture_flags, comma-separated
// ("none" for 0); a bit no name is known for as its hex value.
static std::string capture_flag_names(uint32_t flags) {
    if (flags == 0) return "none";
    std::string out;
    for (uint32_t i = 0; i < 32; i++) {
        uint32_t bit = 1u << i;
        if (!(flags & bit)) continue;
        if (!out.empty()) out += ",";
        const char* name = deskring_capture_flag_name(bit);
        if (strcmp(name, "unknown") != 0) {
            out += name;
        } else {
            char hex[16];
            snprintf(hex, sizeof hex, "0x%x", bit);
            out += hex;
        }
    }
    return out;
}

static void print_header(std::string* o, const deskring_producer_header& h, double publish_rate) {
    outf(o, "contract_version=%u\n", h.contract_version);
    outf(o, "latest_slot=%u\n", h.latest_slot);
    outf(o, "frame_count=%llu\n", (unsigned long long)h.frame_count);
    for (int i = 0; i < 3; i++) outf(o, "slot_seq%d=%u\n", i, h.slot_seq[i]);
    for (int i = 0; i < 3; i++) {
        const deskring_slot_desc& d = h.slots[i];
        outf(o, "slot%d_width=%u\nslot%d_height=%u\nslot%d_stride=%u\n", i, d.width, i, d.height, i, d.stride);
        outf(o, "slot%d_frame_number=%llu\nslot%d_timestamp_ns=%llu\n", i, (unsigned long long)d.frame_number, i,
               (unsigned long long)d.timestamp_ns);
    }
    outf(o, "heartbeat=%llu\n", (unsigned long long)h.heartbeat);
    outf(o, "start_count=%u\n", h.start_count);
    outf(o, "status=%u\nstatus_name=%s\n", h.status, deskring_status_name(h.status));
    outf(o, "backend_id=%u\nbackend_name=%s\n", h.backend_id, deskring_backend_name(h.backend_id));
    outf(o, "error=%u\nerror_name=%s\n", h.error, deskring_error_name(h.error));
    // The rate asked for, and the rate delivered over the window beside it.
    outf(o, "fps=%u\n", h.fps);
    outf(o, "publish_rate=%.2f\n", publish_rate);
    outf(o, "control_ack=%u\n", h.control_ack);
    outf(o, "request_ack=%u\n", h.request_ack);
    outf(o, "capture_flags=%u\ncapture_flags_names=%s\n", h.capture_flags, capture_flag_names(h.capture_flags).c_str());
}

// Watches the header for window_ms, polling it, and prints it with what was
// measured: publications and heartbeats per second over the window, how long
// ago the heartbeat last moved, how old the newest frame is.
static int status_sample(std::string* o, deskring* d, uint32_t window_ms) {
    deskring_producer_header first, h;
    int rc = deskring_read_header(d, &first);
    if (rc != DESKRING_OK) return lib_fail(d, rc, "reading the producer header");
    uint64_t t0 = peek_os.now_ns();
    uint64_t beat = first.heartbeat;
    uint64_t beat_seen_ns = 0;  // when the heartbeat was last seen to move; 0: not in this window
    uint64_t end = t0 + (uint64_t)window_ms * 1000000ull;
    h = first;
    for (;;) {
        uint64_t t = peek_os.now_ns();
        if (t >= end) break;
        peek_os.sleep_ms(10);
        rc = deskring_read_header(d, &h);
        if (rc != DESKRING_OK) return lib_fail(d, rc, "reading the producer header");
        if (h.heartbeat != beat) {
            beat = h.heartbeat;
            beat_seen_ns = peek_os.now_ns();
        }
    }
    uint64_t t1 = peek_os.now_ns();
    double secs = (double)(t1 - t0) / 1e9;
    print_header(o, h, secs > 0 ? (double)(h.frame_count - first.frame_count) / secs : 0.0);
    outf(o, "window_ms=%llu\n", (unsigned long long)((t1 - t0) / 1000000ull));
    outf(o, "heartbeat_rate=%.2f\n", secs > 0 ? (double)(h.heartbeat - first.heartbeat) / secs : 0.0);
    if (beat_seen_ns) {
        outf(o, "heartbeat_alive=1\nheartbeat_age_ms=%llu\n", (unsigned long long)((t1 - beat_seen_ns) / 1000000ull));
    } else {
        // Not seen to move: older than the whole window.
        outf(o, "heartbeat_alive=0\nheartbeat_age_ms=%llu\n", (unsigned long long)((t1 - t0) / 1000000ull));
    }
    if (h.latest_slot < DESKRING_CONTRACT_SLOT_COUNT) {
        uint64_t ts = h.slots[h.latest_slot].timestamp_ns;
        long long age = (long long)(t1 - ts) / 1000000ll;
        outf(o, "frame_age_ms=%lld\n", age);
    } else {
        outf(o, "frame_age_ms=-1\n");
    }
    return 0;
}

static int cmd_status(const peek_args& a) {
    deskring* d = nullptr;
    int r = attach(a, &d);
    if (r) return r;
    std::string text;
    fflush(stdout);
    uint32_t done = 0;
    do {
        if (done) text += "\n";
        // Each sample whole: which producer and region it is of, then the header.
        outf(&text, "pid=%u\nregion=0x%llx\n", deskring_pid(d), (unsigned long long)deskring_base(d));
        r = status_sample(&text, d, a.interval_ms);
        done++;
        if (r) {
            peek_os.stdout_write(text.data(), text.size());  // what was known before the failure
            break;
        }
        // Each sample leaves at once, whole; a reader that went away (`| head`)
        // has what it wanted.
        int w = peek_os.stdout_write(text.data(), text.size());
        text.clear();
        if (w == PEEK_WRITE_CLOSED) break;
        if (w != PEEK_WRITE_OK) {
            r = fail(PEEK_EXIT_IO, "writing to standard output failed");
            break;
        }
    } while (a.watch && (a.count == 0 || done < a.count));
    deskring_detach(d);
    return r;
}

// ---- snap ----------------------------------------------------------------------------

static int cmd_snap(const peek_args& a) {
    int format = peek_image_format_of(a.file.c_str());
    if (format == PEEK_IMAGE_NONE) return fail(PEEK_EXIT_USAGE, "snap: %s names no image format", a.file.c_str());
    // Before any wait: only a regular file, or a new one in a folder that is
    // there (a FIFO would block the write for ever, a device take the image
    // and keep nothing).
    std::string why;
    if (peek_os.output_check(a.file.c_str(), &why) != 0)
        return fail(PEEK_EXIT_USAGE, "snap: cannot write %s: %s", a.file.c_str(), why.c_str());
    deskring* d = nullptr;
    int r = attach(a, &d);
    if (r) return r;
    std::vector<uint8_t> pixels((size_t)DESKRING_CONTRACT_SLOT_BYTES);
    deskring_frame_info fr;
    uint64_t after = a.min_frame > 0 ? a.min_frame - 1 : 0;
    // A number not published yet is waited for; numbers that went back while
    // waiting (the producer restarted) are no frame to save: the wait goes on
    // for the time left, as the restarted producer counts up again.
    const uint64_t deadline = peek_os.now_ns() + (uint64_t)a.timeout_ms * 1000000ull;
    int rc;
    for (;;) {
        const uint64_t now = peek_os.now_ns();
        const uint32_t left = now < deadline ? (uint32_t)((deadline - now + 999999ull) / 1000000ull) : 0;
        rc = deskring_read_next_frame(d, after, left, pixels.data(), pixels.size(), &fr);
        if (rc != DESKRING_WENT_BACK) break;
    }
    if (rc == DESKRING_TIMEOUT || rc == DESKRING_NO_FRAME || rc == DESKRING_BUSY) {
        deskring_producer_header h;
        int hr = deskring_read_header(d, &h);
        if (hr == DESKRING_GONE) r = lib_fail(d, hr, "snap");
        else if (rc == DESKRING_BUSY)
            r = fail(PEEK_EXIT_TIMEOUT, "every read met a slot being written for %u ms", a.timeout_ms);
        else if (hr == DESKRING_OK && h.frame_count == 0)
            r = fail(PEEK_EXIT_TIMEOUT, "no frame within %u ms: %s", a.timeout_ms, NOTHING_PUBLISHED);
        else
            r = fail(PEEK_EXIT_TIMEOUT, "no frame numbered %llu or later within %u ms (newest %llu)",
                     (unsigned long long)a.min_frame, a.timeout_ms,
                     (unsigned long long)(hr == DESKRING_OK ? h.frame_count : 0));
        deskring_detach(d);
        return r;
    }
    if (rc == DESKRING_BAD_CONTRACT) r = fail(PEEK_EXIT_NOT_CONTRACT, "the newest slot holds no sane frame");
    else if (rc != DESKRING_OK) r = lib_fail(d, rc, "reading a frame");
    deskring_detach(d);
    if (r) return r;
    if (peek_image_write(a.file.c_str(), format, pixels.data(), fr.width, fr.height, fr.stride, &why) != 0) {
        // A regular file (checked above) that holds part of an image at best.
        remove(a.file.c_str());
        return fail(PEEK_EXIT_IO, "snap: cannot write %s: %s (nothing kept)", a.file.c_str(), why.c_str());
    }
    printf("file=%s\nslot=%u\nseq=%u\nwidth=%u\nheight=%u\nstride=%u\nframe_number=%llu\ntimestamp_ns=%llu\n",
           a.file.c_str(), fr.slot, fr.seq, fr.width, fr.height, fr.stride, (unsigned long long)fr.frame_number,
           (unsigned long long)fr.timestamp_ns);
    return 0;
}

// ---- control ----------------------------------------------------------------------------

static int control_run(deskring* d, const peek_args& a) {
    deskring_control c;
    memset(&c, 0, sizeof c);
    if (a.run != PEEK_RUN_UNSET) {
        c.set |= DESKRING_SET_COMMAND;
        c.command = a.run == PEEK_RUN_RUN ? DESKRING_CONTRACT_COMMAND_RUN : a.run == PEEK_RUN_PAUSE ? DESKRING_CONTRACT_COMMAND_PAUSE : DESKRING_CONTRACT_COMMAND_STOP;
    }
    if (a.have_fps) {
        c.set |= DESKRING_SET_FPS;
        c.fps = a.fps;
    }
    if (a.have_cursor) {
        c.set |= DESKRING_SET_CURSOR;
        c.cursor = a.cursor;
    }
    int rc;
    if (a.request) {
        // A fresh token: one the producer has not served yet.
        rc = deskring_new_request(d, &c.request);
        if (rc != DESKRING_OK) return lib_fail(d, rc, "reading the control block");
        c.set |= DESKRING_SET_REQUEST;
    }
    uint32_t seq = 0;
    rc = deskring_write_control(d, &c, 0, &seq);
    if (rc != DESKRING_OK) return lib_fail(d, rc, "writing the control block");
    printf("seq=%u\n", seq);
    if (c.set & DESKRING_SET_COMMAND) printf("command=%u\ncommand_name=%s\n", c.command, deskring_command_name(c.command));
    if (c.set & DESKRING_SET_FPS) printf("fps=%u\n", c.fps);
    if (c.set & DESKRING_SET_CURSOR) printf("cursor=%u\n", c.cursor);
    if (a.request) printf("request=%u\n", c.request);

    uint64_t start = peek_os.now_ns();
    deskring_producer_header before;
    const int br = deskring_read_header(d, &before);
    rc = deskring_wait_ack(d, seq, a.timeout_ms);
    if (rc != DESKRING_OK && rc != DESKRING_TIMEOUT) return lib_fail(d, rc, "waiting for control_ack");
    deskring_producer_header h;
    int hr = deskring_read_header(d, &h);
    if (hr != DESKRING_OK) return lib_fail(d, hr, "reading the producer header");
    if (rc == DESKRING_TIMEOUT) {
        printf("acked=0\ncontrol_ack=%u\n", h.control_ack);
        if (!deskring_alive(d)) return fail(PEEK_EXIT_GONE, "producer (pid %u) exited", deskring_pid(d));
        // A heartbeat that stood still through the wait: the producer is
        // frozen (suspended, in a debugger), not refusing.
        const bool frozen = br == DESKRING_OK && before.heartbeat == h.heartbeat && a.timeout_ms >= 750;
        return fail(PEEK_EXIT_TIMEOUT, "no acknowledgement of seq %u within %u ms (control_ack %u)%s; the values stay "
                    "written and take effect when it resumes", seq, a.timeout_ms, h.control_ack,
                    frozen ? ": the producer is frozen, its heartbeat did not move" : "");
    }
    printf("acked=1\ncontrol_ack=%u\nack_ms=%llu\n", h.control_ack,
           (unsigned long long)((peek_os.now_ns() - start) / 1000000ull));
    if (a.wait_request) {
        uint64_t deadline = start + (uint64_t)a.timeout_ms * 1000000ull;
        while (h.request_ack != c.request && peek_os.now_ns() < deadline) {
            peek_os.sleep_ms(2);
            hr = deskring_read_header(d, &h);
            if (hr != DESKRING_OK) return lib_fail(d, hr, "reading the producer header");
        }
        printf("request_ack=%u\n", h.request_ack);
        if (h.request_ack != c.request)
            return fail(PEEK_EXIT_TIMEOUT, "request %u not served within %u ms (a paused or stopped producer serves "
                        "it only after --run)", c.request, a.timeout_ms);
    }
    printf("status=%u\nstatus_name=%s\nstart_count=%u\n", h.status, deskring_status_name(h.status), h.start_count);
    return 0;
}

static int cmd_control(const peek_args& a) {
    deskring* d = nullptr;
    int r = attach(a, &d);
    if (r) return r;
    r = control_run(d, a);
    deskring_detach(d);
    return r;
}

// ---- stream -------------------------------------------------------------------------------

static int stdout_sink_write(void* ctx, const void* data, size_t n) {
    (void)ctx;
    return peek_os.stdout_write(data, n);
}

// --format nut: each frame handed to the NUT writer, which is opened at the
// first one (its size is the stream's) and writes to standard output.
struct nut_sink {
    peek_stream* s;
    peek_stream_sink out;  // standard output
    peek_nut* nut;
    std::string why;       // why the writer could not be opened
};

static int nut_sink_write(void* ctx, const void* data, size_t n) {
    nut_sink* c = static_cast<nut_sink*>(ctx);
    if (!c->nut) {
        int rc = peek_nut_open(&c->out, c->s->width, c->s->height, c->s->fps, &c->nut, &c->why);
        if (rc == PEEK_WRITE_CLOSED) return rc;
        if (rc != 0) return PEEK_WRITE_FAILED;
    }
    return peek_nut_write(c->nut, data, n, c->s->writing.timestamp_ns);
}

// How long a live producer's heartbeat may stand still before the producer
// counts as frozen (it beats about every 250 ms).
static const uint64_t FROZEN_NS = 750000000ull;

static int cmd_stream(const peek_args& a) {
    if (a.nut && !peek_nut_available()) {
        std::string why;
        peek_nut* none = nullptr;
        peek_nut_open(nullptr, 0, 0, 0, &none, &why);
        return fail(PEEK_EXIT_USAGE, "stream --format nut: %s", why.c_str());
    }
    // Frames are no text: into a terminal they would only garble it.
    if (peek_os.stdout_is_terminal())
        return fail(PEEK_EXIT_USAGE, "stream writes video, and standard output is a terminal: pipe it into ffmpeg "
                    "or ffplay, or redirect it to a file");
    deskring* d = nullptr;
    int r = attach(a, &d);
    if (r) return r;
    fflush(stdout);
    peek_stream s;
    peek_stream_sink sink = {stdout_sink_write, nullptr};
    nut_sink nut = {&s, sink, nullptr, std::string()};
    if (a.nut) {
        s.nut = true;
        sink = peek_stream_sink{nut_sink_write, &nut};
    }
    uint64_t start = peek_os.now_ns();
    uint64_t first_deadline = start + (uint64_t)a.timeout_ms * 1000000ull;
    uint64_t end = a.seconds > 0 ? start + (uint64_t)(a.seconds * 1e9) : 0;
    // After the first frame, --timeout-ms bounds each wait while the
    // producer is frozen (its heartbeat stands still): a live producer that
    // publishes nothing (paused, stopped, an unchanging desktop) is waited for.
    // The wait for the next frame counts from the last frame written or the
    // last move of the heartbeat, whichever came later.
    uint64_t beat = 0, waiting_since = start, beat_seen = start;
    bool reader_gone = false;
    r = 0;
    for (;;) {
        if (a.count && s.frames >= a.count) break;
        uint64_t now = peek_os.now_ns();
        if (end && now >= end) break;
        if (s.frames == 0 && now >= first_deadline) {
            deskring_producer_header h;
            if (deskring_read_header(d, &h) == DESKRING_OK && h.frame_count == 0)
                r = fail(PEEK_EXIT_TIMEOUT, "no frame within %u ms: %s", a.timeout_ms, NOTHING_PUBLISHED);
            else
                r = fail(PEEK_EXIT_TIMEOUT, "no frame within %u ms", a.timeout_ms);
            break;
        }
        // Short waits, so that --seconds ends on time.
        uint32_t wait = 100;
        if (end && end - now < 100000000ull) wait = (uint32_t)((end - now) / 1000000ull) + 1;
        int code = 0;
        int st = peek_stream_step(d, &s, wait, &sink, stderr, a.stats ? stderr : nullptr, &code);
        if (st == PEEK_STEP_WROTE) {
            waiting_since = peek_os.now_ns();
            continue;
        }
        if (st == PEEK_STEP_IDLE && s.frames > 0) {
            deskring_producer_header h;
            now = peek_os.now_ns();
            if (deskring_read_header(d, &h) == DESKRING_OK && h.heartbeat != beat) {
                beat = h.heartbeat;
                beat_seen = waiting_since = now;
            }
            if (now - beat_seen >= FROZEN_NS && now - waiting_since >= (uint64_t)a.timeout_ms * 1000000ull) {
                r = fail(PEEK_EXIT_TIMEOUT, "no frame within %u ms after frame %llu: the producer is frozen, its "
                         "heartbeat has not moved for %llu ms (stream ended after %llu frames)", a.timeout_ms,
                         (unsigned long long)s.last_frame, (unsigned long long)((now - beat_seen) / 1000000ull),
                         (unsigned long long)s.frames);
                break;
            }
        }
        if (st == PEEK_STEP_IDLE) continue;
        if (st == PEEK_STEP_CLOSED) {  // the reader has all it wanted
            reader_gone = true;
            break;
        }
        if (st == PEEK_STEP_SIZE_CHANGED) {
            r = fail(PEEK_EXIT_SIZE_CHANGED,
                     "frame %llu is %ux%u, the stream is %ux%u: stream ended after %llu frames (start a new one for "
                     "the new size)",
                     (unsigned long long)s.changed.frame_number, s.changed.width, s.changed.height, s.width, s.height,
                     (unsigned long long)s.frames);
            break;
        }
        if (st == PEEK_STEP_WRITE_FAILED) {
            if (!nut.why.empty()) r = fail(PEEK_EXIT_IO, "stream --format nut: %s", nut.why.c_str());
            else r = fail(PEEK_EXIT_IO, "writing to standard output failed");
            break;
        }
        r = code == DESKRING_BAD_CONTRACT ? fail(PEEK_EXIT_NOT_CONTRACT, "the newest slot holds no sane frame")
                                          : lib_fail(d, code, "reading a frame");
        break;
    }
    // A NUT stream ends with its trailer, also after a size change (what was
    // written stays a complete file); a reader that went away gets nothing more.
    if (peek_nut_close(nut.nut, !reader_gone) == PEEK_WRITE_FAILED && r == 0)
        r = fail(PEEK_EXIT_IO, "writing to standard output failed");
    deskring_detach(d);
    return r;
}

// ---- mem, pid --------------------------------------------------------------------------

static int cmd_mem(const peek_args& a) {
    uint32_t pid = 0;
    int r = resolve_pid(a, &pid);
    if (r) return r;
    std::vector<peek_field> fields, unread;
    std::string error;
    int rc = peek_os.process_mem(pid, &fields, &unread, &error);
    if (rc == PEEK_MEM_NO_PROCESS)
        return fail(PEEK_EXIT_NO_PROCESS, "%s%s%s%s", error.c_str(), a.have_pid ? " (" : "",
                    a.have_pid ? peek_os.pid_space : "", a.have_pid ? ")" : "");
    if (rc == PEEK_MEM_GONE) return fail(PEEK_EXIT_GONE, "%s", error.c_str());
    // The figures not read, each with its reason, in one line.
    std::string missed;
    for (const peek_field& f : unread) missed += (missed.empty() ? "" : "; ") + f.key + " (" + f.value + ")";
    if (rc != PEEK_MEM_OK) return fail(PEEK_EXIT_IO, "%s: %s", error.c_str(), missed.c_str());
    for (const peek_field& f : fields) printf("%s=%s\n", f.key.c_str(), f.value.c_str());
    if (!missed.empty()) {
        fflush(stdout);
        fprintf(stderr, "peek: mem: not read: %s\n", missed.c_str());
    }
    return 0;
}

static int cmd_pid(const peek_args& a) {
    uint32_t pid = 0;
    int r = resolve_pid(a, &pid);
    if (r) return r;
    printf("pid=%u\n", pid);
    return 0;
}

// ---- main --------------------------------------------------------------------------------

int main(int argc, char** argv) {
    // Lines end in a bare newline, as scripts reading key=value expect, and
    // frames leave as they are.
    peek_os.stdout_binary();
    peek_args a;
    std::string text;
    int p = peek_args_parse(argc, argv, &a, &text);
    if (p == PEEK_PARSE_HELP) {
        fputs(text.c_str(), stdout);
        return PEEK_EXIT_DONE;
    }
    if (p != PEEK_PARSE_RUN) return fail(PEEK_EXIT_USAGE, "%s", text.c_str());
    int r = PEEK_EXIT_USAGE;
    switch (a.command) {
    case PEEK_STATUS: r = cmd_status(a); break;
    case PEEK_SNAP: r = cmd_snap(a); break;
    case PEEK_CONTROL: r = cmd_control(a); break;
    case PEEK_STREAM: r = cmd_stream(a); break;
    case PEEK_MEM: r = cmd_mem(a); break;
    case PEEK_PID: r = cmd_pid(a); break;
    case PEEK_NONE: break;
    }
    fflush(stdout);
    return r;
}
