// The C interface: a handle around one accessor, over the C++ core in
// consumer/deskring_consumer.cpp (the protocol lives only there).
#include "deskring/deskring.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <new>

#include "consumer/deskring_consumer.h"
#include "consumer/deskring_os.h"
#include "consumer/discover.h"
#include "consumer/file_access.h"
#include "consumer/guest_reader.h"
#include "consumer/process_access.h"

enum handle_kind { KIND_PROCESS, KIND_MEMORY, KIND_FILE, KIND_ACCESSOR, KIND_GUEST };

struct deskring {
    handle_kind kind;
    consumer_access a;       // what the core reads and writes through
    int writable;
    uint64_t base;
    consumer_process proc;   // KIND_PROCESS
    consumer_local local;    // KIND_MEMORY
    consumer_file file;      // KIND_FILE
    deskring_accessor user;  // KIND_ACCESSOR
    guest_reader* guest;     // KIND_GUEST
    deskring_guest_memory guest_user;  // KIND_GUEST through the caller's callbacks
    // The highest frame number this handle has read (frame_count, a frame's
    // number): the producer's count only grows, so a count below it means
    // the numbers went back (a producer restarted at the same place counts
    // from 1 again, or the higher number was one another consumer wrote into
    // the header and the producer has since stored its own). A number above
    // the count is only a frame not published yet. Reading threads share it.
    std::atomic<uint64_t> highest;
    uint32_t highest_generation;  // KIND_GUEST: the region `highest` belongs to
};


// ---- messages ----------------------------------------------------------------------

static thread_local char last_message[1024];

// with_os: the noted system call after the text; with_code: the code's own
// text before it.
static int vfail(int code, int with_os, int with_code, const char* fmt, va_list ap) {
    int n = with_code ? snprintf(last_message, sizeof last_message, "%s: ", deskring_strerror(code)) : 0;
    if (n < 0 || (size_t)n >= sizeof last_message) n = 0;
    int m = vsnprintf(last_message + n, sizeof last_message - (size_t)n, fmt, ap);
    if (m > 0) n += m;
    if (with_os && consumer_os_detail()[0] && (size_t)n < sizeof last_message)
        snprintf(last_message + n, sizeof last_message - (size_t)n, ": %s", consumer_os_detail());
    return code;
}

static int fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfail(code, 0, 1, fmt, ap);
    va_end(ap);
    return code;
}

// As fail, with the system call that caused the failure (consumer_os_note),
// when the operation noted one: "access denied: pid 1234: open
// /proc/1234/mem: Permission denied (13)". Callers clear the note before the
// operation.
static int fail_os(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfail(code, 1, 1, fmt, ap);
    va_end(ap);
    return code;
}

// As fail_os, the message without the code's own text in front (where that
// text would mislead: a missing file is no missing region).
static int fail_plain_os(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfail(code, 1, 0, fmt, ap);
    va_end(ap);
    return code;
}

// Records a plain code (no detail) when it is a failure; passes it on.
static int note(int code) {
    if (code != DESKRING_OK) snprintf(last_message, sizeof last_message, "%s", deskring_strerror(code));
    return code;
}

const char* deskring_strerror(int code) {
    switch (code) {
    case DESKRING_OK: return "ok";
    case DESKRING_NO_FRAME: return "no frame published yet";
    case DESKRING_BUSY: return "every attempt met the slot being written";
    case DESKRING_TOO_SMALL: return "buffer too small for the frame";
    case DESKRING_IO: return "the region could not be read or written";
    case DESKRING_BAD_CONTRACT: return "not a contract of version 1";
    case DESKRING_GONE: return "the producer has exited";
    case DESKRING_TIMEOUT: return "timed out";
    case DESKRING_NO_PROCESS: return "no such process";
    case DESKRING_NOT_FOUND: return "no region found";
    case DESKRING_AMBIGUOUS: return "more than one candidate";
    case DESKRING_INVALID_ARGUMENT: return "invalid argument";
    case DESKRING_DENIED: return "access denied";
    case DESKRING_NO_MEMORY: return "out of memory";
    case DESKRING_UNSUPPORTED: return "not supported on this platform";
    case DESKRING_WENT_BACK: return "the producer's frame numbers went back";
    default: return "unknown result code";
    }
}

const char* deskring_last_message(void) { return last_message; }

unsigned deskring_version_number(void) { return DESKRING_VERSION_NUMBER; }

// ---- names of the contract's values ----------------------------------------------------

#define NAME_CASE(value, NAME, name, meaning) \
    case value: return #name;

const char* deskring_status_name(uint32_t status) {
    switch (status) {
        DESKRING_CONTRACT_STATUS_LIST(NAME_CASE)
    default: return "unknown";
    }
}

const char* deskring_error_name(uint32_t error) {
    switch (error) {
        DESKRING_CONTRACT_ERROR_LIST(NAME_CASE)
    default: return "unknown";
    }
}

const char* deskring_command_name(uint32_t command) {
    switch (command) {
        DESKRING_CONTRACT_COMMAND_LIST(NAME_CASE)
    default: return "unknown";
    }
}

const char* deskring_backend_name(uint32_t backend_id) {
    switch (backend_id) {
    case DESKRING_CONTRACT_BACKEND_NONE: return "none";
        DESKRING_CONTRACT_BACKEND_LIST(NAME_CASE)
    default: return "unknown";
    }
}

const char* deskring_capture_flag_name(uint32_t flag) {
    switch (flag) {
        DESKRING_CONTRACT_CAPTURE_FLAG_LIST(NAME_CASE)
    default: return "unknown";
    }
}

#undef NAME_CASE

// ---- accessor adapters ---------------------------------------------------------------

static int user_read(void* ctx, uint64_t off, void* dst, size_t n) {
    deskring_accessor* u = static_cast<deskring_accessor*>(ctx);
    return u->read(u->ctx, off, dst, n) ? 1 : 0;
}
static int user_write(void* ctx, uint64_t off, const void* src, size_t n) {
    deskring_accessor* u = static_cast<deskring_accessor*>(ctx);
    return u->write(u->ctx, off, src, n) ? 1 : 0;
}

int deskring_alive(const deskring* d) {
    if (!d) return 0;
    switch (d->kind) {
    case KIND_PROCESS: return deskring_os.process_alive(&d->proc) ? 1 : 0;
    case KIND_ACCESSOR: return d->user.alive ? (d->user.alive(d->user.ctx) ? 1 : 0) : 1;
    case KIND_GUEST: return d->guest_user.alive ? (d->guest_user.alive(d->guest_user.ctx) ? 1 : 0) : 1;
    default: return 1;
    }
}

// An accessor failure becomes GONE when the producer has ended, at once for
// every kind of handle.
static int io_or_gone_now(const deskring* d, int code) {
    if (code == DESKRING_IO && !deskring_alive(d)) return DESKRING_GONE;
    return code;
}

// The same, and a process that still counts as running is given a moment to
// end first: under Wine a read of an exiting producer fails a moment before
// the process counts as ended. The wait is bounded both by the clock and by
// the number of looks (a clock that does not move cannot make it endless).
static int io_or_gone(const deskring* d, int code) {
    code = io_or_gone_now(d, code);
    if (code != DESKRING_IO || d->kind != KIND_PROCESS) return code;
    const uint64_t start = deskring_os.now_ms();
    for (uint32_t look = 0; look < DESKRING_EXIT_WAIT_MS / DESKRING_EXIT_POLL_MS; look++) {
        deskring_os.sleep_ms(DESKRING_EXIT_POLL_MS);
        if (!deskring_alive(d)) return DESKRING_GONE;
        if (deskring_os.now_ms() - start >= DESKRING_EXIT_WAIT_MS) break;
    }
    return DESKRING_IO;
}

// The header read and checked: the core's code (IO not yet told from GONE).
static int read_checked_header(deskring* d, deskring_producer_header* out) {
    int rc = DESKRING_OK;
    // A descriptor can be caught half rewritten when the frame size changes
    // (its counter read even just before the producer made it odd): a
    // failed check is looked at twice more before it is believed.
    for (int attempt = 0; attempt < 3; attempt++) {
        rc = consumer_read_header(&d->a, out);
        if (rc == DESKRING_OK) rc = consumer_check_header(out);
        if (rc != DESKRING_BAD_CONTRACT) break;
    }
    return rc;
}

// Zeroed, then constructed in place (the atomic); every member is trivially
// destructible, so free() releases it.
static deskring* handle_new(handle_kind kind) {
    void* m = calloc(1, sizeof(deskring));
    if (!m) return nullptr;
    deskring* d = new (m) deskring();
    d->kind = kind;
    return d;
}

// The highest frame number this handle has read; a guest handle that found a
// new region (a producer restarted in the guest) starts again from 0. Loaded
// before the count it is compared with is read: any number another thread
// stored here came from a read made before that one.
static uint64_t highest_seen(deskring* d) {
    if (d->kind == KIND_GUEST && d->guest->generation != d->highest_generation) {
        d->highest_generation = d->guest->generation;  // a guest handle serves one thread at a time
        d->highest.store(0, std::memory_order_relaxed);
    }
    return d->highest.load(std::memory_order_acquire);
}

// A frame number read: kept when it is the highest so far.
static void saw_number(deskring* d, uint64_t n) {
    uint64_t h = d->highest.load(std::memory_order_relaxed);
    while (n > h && !d->highest.compare_exchange_weak(h, n, std::memory_order_acq_rel)) {
    }
}

// ---- guest handles -------------------------------------------------------------------
// A guest handle reads through a map of the region's physical pages, which
// the guest can invalidate at any time (a producer restarted in the guest):
// every call first makes sure a map is held (guest_ready), and a result read
// through the map is believed only once the map is seen to still hold.

// The failure of a search: with each candidate's root and header when there
// were several, the cap the search met, and what the counts suggest.
static int guest_failed(const deskring* d, int rc) {
    const guest_reader* g = d->guest;
    const guest_stats& st = g->stats;
    char capped[160] = "";
    if (st.capped)
        snprintf(capped, sizeof capped, "; the search stopped at its cap on %s, so a region may be hidden", st.capped);
    if (rc == DESKRING_AMBIGUOUS) {
        char list[768];
        size_t at = 0;
        list[0] = 0;
        for (size_t i = 0; i < st.found && i < GUEST_MAX_FOUND && at + 96 < sizeof list; i++)
            at += (size_t)snprintf(list + at, sizeof list - at, "%sroot (cr3) 0x%llx, address 0x%llx, header at 0x%llx",
                                   i ? "; " : "", (unsigned long long)st.found_cr3[i],
                                   (unsigned long long)st.found_gva[i], (unsigned long long)st.found_gpa[i]);
        return fail(rc, "%zu contract regions in guest memory: %s (give the root as cr3, or the address as gva, to "
                    "choose one)%s", st.found, list, capped);
    }
    if (rc == DESKRING_NOT_FOUND && g->pending)
        return fail(rc, "still searching guest memory (%llu MiB read so far, pass %llu); the search goes on at the "
                    "next call", (unsigned long long)(st.bytes_read >> 20), (unsigned long long)st.passes);
    if (rc == DESKRING_NOT_FOUND) {
        // Headers that no user-mode table maps: most often RAM read with
        // the wrong layout (the high part of a large guest at the wrong
        // file offsets).
        const char* hint = st.header_pages > 0 && st.linked_headers == 0 && g->file.is_open
                               ? "; none of them is mapped by a user-mode page table: if the guest is not the "
                                 "machine type given (pc or q35), its RAM lies otherwise in the file"
                               : "";
        return fail(rc, "no contract region in guest memory (%llu header pages seen, %llu MiB read)%s%s",
                    (unsigned long long)st.header_pages, (unsigned long long)(st.bytes_read >> 20), hint, capped);
    }
    if (rc == DESKRING_IO && g->shrunk)
        return fail(rc, "the guest RAM file shrank to %llu bytes (%llu when opened)", (unsigned long long)g->shrunk_to,
                    (unsigned long long)g->file.length);
    return fail(rc, "searching guest memory");
}

// Calls with no timeout of their own give a search this long before they
// answer NOT_FOUND (the search goes on at the next call).
static const uint32_t GUEST_SEARCH_SLICE_MS = 100;

// A map to read through, a search given until deadline_ms to find one.
static int guest_ready_by(deskring* d, uint64_t deadline_ms) {
    if (d->kind != KIND_GUEST) return DESKRING_OK;
    int rc = guest_reader_ready(d->guest, deskring_os.now_ms, deadline_ms);
    return rc == DESKRING_OK ? rc : guest_failed(d, rc);
}

static int guest_ready(deskring* d) {
    if (d->kind != KIND_GUEST) return DESKRING_OK;
    return guest_ready_by(d, deskring_os.now_ms() + GUEST_SEARCH_SLICE_MS);
}

// After a result read through the map: 1 when the map turned out stale (it
// is dropped; the caller makes sure of a new one and reads again).
// ok_result: the result came through the map (its header's and bytes
// [off, off + len) entries are checked); otherwise the read failed and the
// whole map is checked.
static int guest_stale(deskring* d, int ok_result, uint64_t off, uint64_t len) {
    if (d->kind != KIND_GUEST) return 0;
    if (ok_result) return guest_reader_confirm(d->guest, off, len);
    return guest_reader_check(d->guest, deskring_os.now_ms());
}

// ---- attach / detach -------------------------------------------------------------------

// The result of a scan that found n regions (the first min(n, 16) in found).
static int one_region(uint32_t pid, const uint64_t* found, size_t n, uint64_t* base) {
    if (n == 0) return fail(DESKRING_NOT_FOUND, "no contract region in pid %u", pid);
    if (n > 1) {
        char list[512];
        size_t at = 0;
        list[0] = 0;
        for (size_t i = 0; i < n && i < 16 && at < sizeof list - 24; i++)
            at += (size_t)snprintf(list + at, sizeof list - at, "%s0x%llx", i ? " " : "",
                                   (unsigned long long)found[i]);
        return fail(DESKRING_AMBIGUOUS, "%zu contract regions in pid %u: %s%s", n, pid, list, n > 16 ? " ..." : "");
    }
    *base = found[0];
    return DESKRING_OK;
}

static int attach_process(uint32_t pid, uint64_t base, deskring** out) {
    if (!out) return fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (pid == 0) return fail(DESKRING_INVALID_ARGUMENT, "pid 0");
    deskring* d = handle_new(KIND_PROCESS);
    if (!d) return fail(DESKRING_NO_MEMORY, "handle");
    consumer_os_clear();
    int rc = consumer_process_attach(&d->proc, pid, base);
    if (rc != DESKRING_OK) {
        free(d);
        return fail_os(rc, "pid %u", pid);
    }
    const bool scanned = base == 0;
    if (scanned) {
        // No address given: the one region the scan finds.
        uint64_t found[16];
        discover_result r;
        consumer_os_clear();
        rc = discover_regions(&d->proc, found, 16, &r);
        if (rc == DESKRING_OK) rc = one_region(pid, found, r.count, &base);
        else fail_os(rc, "scanning the memory of pid %u", pid);
        if (rc != DESKRING_OK) {
            deskring_detach(d);
            return rc;
        }
        d->proc.base = base;
    } else if (base % DESKRING_CONTRACT_ALIGN != 0) {
        deskring_detach(d);
        return fail(DESKRING_BAD_CONTRACT, "no contract at 0x%llx in pid %u: not 2 MiB aligned",
                    (unsigned long long)base, pid);
    }
    d->a = consumer_process_access(&d->proc);
    d->writable = 1;
    d->base = base;
    deskring_producer_header h;
    rc = read_checked_header(d, &h);
    // An address given that cannot be read is no contract (told at once); a
    // region the scan has just found that cannot be read is one whose
    // process is ending, which is given its moment to end.
    rc = scanned ? io_or_gone(d, rc) : io_or_gone_now(d, rc);
    if (rc != DESKRING_OK) {
        deskring_detach(d);
        if (rc == DESKRING_GONE) return fail(rc, "pid %u", pid);
        return fail(DESKRING_BAD_CONTRACT, "no contract at 0x%llx in pid %u", (unsigned long long)base, pid);
    }
    *out = d;
    return DESKRING_OK;
}

int deskring_attach_pid(uint32_t pid, uint64_t base, deskring** out) { return attach_process(pid, base, out); }

int deskring_attach_name(const char* exe_name, uint64_t base, deskring** out) {
    if (!out) return fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    uint32_t pid = 0;
    int rc = deskring_find_pid(exe_name, &pid);
    if (rc != DESKRING_OK) return rc;
    return attach_process(pid, base, out);
}

int deskring_attach_memory(void* base, uint64_t size, deskring** out) {
    if (!out) return fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!base || size < sizeof(deskring_producer_header)) return fail(DESKRING_INVALID_ARGUMENT, "memory smaller than a header");
    deskring* d = handle_new(KIND_MEMORY);
    if (!d) return fail(DESKRING_NO_MEMORY, "handle");
    d->local.base = static_cast<uint8_t*>(base);
    d->local.size = size;
    d->a = consumer_local_access(&d->local);
    d->writable = 1;
    d->base = (uint64_t)(uintptr_t)base;
    *out = d;
    return DESKRING_OK;
}

int deskring_attach_file(const char* path, uint64_t offset, int writable, deskring** out) {
    if (!out) return fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!path || !*path) return fail(DESKRING_INVALID_ARGUMENT, "no file name");
    if (offset > (uint64_t)INT64_MAX)
        return fail(DESKRING_INVALID_ARGUMENT, "%s: offset %llu is beyond the largest a file can have", path,
                    (unsigned long long)offset);
    deskring* d = handle_new(KIND_FILE);
    if (!d) return fail(DESKRING_NO_MEMORY, "handle");
    consumer_os_clear();
    int rc = consumer_file_open(&d->file, path, offset, writable ? 1 : 0);
    if (rc != DESKRING_OK) {
        const char* why = d->file.why;
        free(d);
        // A missing file is said as such, not as the code's "no region found".
        if (rc == DESKRING_NOT_FOUND && why) return fail_plain_os(rc, "no such file: %s", path);
        if (why) return fail_os(rc, "%s at offset %llu: %s", path, (unsigned long long)offset, why);
        return fail_os(rc, "%s at offset %llu", path, (unsigned long long)offset);
    }
    d->a = consumer_file_access(&d->file);
    d->writable = writable ? 1 : 0;
    d->base = offset;
    *out = d;
    return DESKRING_OK;
}

int deskring_attach_accessor(const deskring_accessor* accessor, deskring** out) {
    if (!out) return fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!accessor || !accessor->read) return fail(DESKRING_INVALID_ARGUMENT, "accessor without a read callback");
    deskring* d = handle_new(KIND_ACCESSOR);
    if (!d) return fail(DESKRING_NO_MEMORY, "handle");
    d->user = *accessor;
    d->a.ctx = &d->user;
    d->a.read = user_read;
    d->a.write = accessor->write ? user_write : nullptr;
    d->writable = accessor->write != nullptr;
    *out = d;
    return DESKRING_OK;
}

// Guest RAM's ranges from the options: the caller's list, or a machine
// type's layout of ram_size bytes (file_length when 0).
static int guest_ranges_of(const deskring_guest_options* o, uint64_t file_length, guest_range* out, size_t* n) {
    if (o && o->ranges) {
        if (o->range_count == 0 || o->range_count > GUEST_MAX_RANGES)
            return fail(DESKRING_INVALID_ARGUMENT, "%zu ranges (1 to %zu)", o->range_count, GUEST_MAX_RANGES);
        for (size_t i = 0; i < o->range_count; i++) {
            out[i].gpa = o->ranges[i].gpa;
            out[i].size = o->ranges[i].size;
            out[i].file_offset = o->ranges[i].file_offset;
        }
        *n = o->range_count;
        return DESKRING_OK;
    }
    const char* machine = o && o->machine ? o->machine : "pc";
    const uint64_t ram = o && o->ram_size ? o->ram_size : file_length;
    *n = guest_machine_ranges(machine, ram & ~(GUEST_PAGE_BYTES - 1), out);
    if (*n == 0) return fail(DESKRING_INVALID_ARGUMENT, "machine \"%s\" with %llu bytes of RAM", machine,
                             (unsigned long long)ram);
    return DESKRING_OK;
}

// The handle around a reader whose phys is set: the first search.
static int guest_attach(deskring* d, const deskring_guest_options* o, deskring** out) {
    guest_reader* g = d->guest;
    g->hint.cr3 = o ? o->cr3 : 0;
    g->hint.gva = o ? o->gva : 0;
    int rc = guest_reader_init(g);
    if (rc == DESKRING_OK) {
        rc = guest_reader_search(g, deskring_os.now_ms, 0);
        if (rc != DESKRING_OK) guest_failed(d, rc);
    } else {
        fail(rc, "guest maps");
    }
    if (rc != DESKRING_OK) {
        deskring_detach(d);
        return rc;
    }
    d->a = guest_view_access(&g->view);
    *out = d;
    return DESKRING_OK;
}

static deskring* guest_handle_new(void) {
    deskring* d = handle_new(KIND_GUEST);
    if (!d) return nullptr;
    d->guest = static_cast<guest_reader*>(calloc(1, sizeof(guest_reader)));
    if (!d->guest) {
        free(d);
        return nullptr;
    }
    return d;
}

int deskring_attach_guest(const char* path, const deskring_guest_options* options, deskring** out) {
    if (!out) return fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!path || !*path) return fail(DESKRING_INVALID_ARGUMENT, "no file name");
    deskring* d = guest_handle_new();
    if (!d) return fail(DESKRING_NO_MEMORY, "handle");
    guest_reader* g = d->guest;
    const int writable = options && options->writable ? 1 : 0;
    int rc = guest_file_open(&g->file, path, writable);
    if (rc != DESKRING_OK) {
        deskring_detach(d);
        return fail(rc, "%s", path);
    }
    guest_range ranges[GUEST_MAX_RANGES];
    size_t n = 0;
    rc = guest_ranges_of(options, g->file.length, ranges, &n);
    if (rc != DESKRING_OK) {
        deskring_detach(d);
        return rc;
    }
    const char* why = nullptr;
    rc = guest_file_set_ranges(&g->file, ranges, n, &why);
    if (rc != DESKRING_OK) {
        // The message is made before the handle (and the file's length with
        // it) is released.
        fail(rc, "guest RAM ranges of %s (%llu bytes): %s", path, (unsigned long long)g->file.length,
             why ? why : "refused");
        deskring_detach(d);
        return rc;
    }
    g->phys = &g->file.phys;
    d->writable = writable;
    return guest_attach(d, options, out);
}

static int guest_user_read(void* ctx, uint64_t gpa, void* dst, size_t n) {
    deskring_guest_memory* u = static_cast<deskring_guest_memory*>(ctx);
    return u->read(u->ctx, gpa, dst, n) ? 1 : 0;
}
static int guest_user_write(void* ctx, uint64_t gpa, const void* src, size_t n) {
    deskring_guest_memory* u = static_cast<deskring_guest_memory*>(ctx);
    return u->write(u->ctx, gpa, src, n) ? 1 : 0;
}

int deskring_attach_guest_memory(const deskring_guest_memory* memory, const deskring_guest_options* options,
                                 deskring** out) {
    if (!out) return fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!memory || !memory->read) return fail(DESKRING_INVALID_ARGUMENT, "guest memory without a read callback");
    if (!options || (!options->ranges && options->ram_size == 0))
        return fail(DESKRING_INVALID_ARGUMENT, "guest memory without its ranges or RAM size");
    deskring* d = guest_handle_new();
    if (!d) return fail(DESKRING_NO_MEMORY, "handle");
    guest_reader* g = d->guest;
    d->guest_user = *memory;
    guest_range ranges[GUEST_MAX_RANGES];
    size_t n = 0;
    int rc = guest_ranges_of(options, 0, ranges, &n);
    if (rc != DESKRING_OK) {
        deskring_detach(d);
        return rc;
    }
    for (size_t i = 0; i < n; i++) g->callbacks.ranges[i] = ranges[i];
    g->callbacks.range_count = n;
    g->callbacks.ctx = &d->guest_user;
    g->callbacks.read = guest_user_read;
    g->callbacks.write = memory->write ? guest_user_write : nullptr;
    g->phys = &g->callbacks;
    d->writable = memory->write && options->writable ? 1 : 0;
    return guest_attach(d, options, out);
}

int deskring_guest_info_get(const deskring* d, deskring_guest_info* out) {
    if (!d || !out || d->kind != KIND_GUEST) return fail(DESKRING_INVALID_ARGUMENT, "not a guest handle");
    const guest_reader* g = d->guest;
    memset(out, 0, sizeof *out);
    out->generation = g->generation;
    out->bytes_read = g->stats.bytes_read;
    out->bytes_skipped = g->stats.bytes_skipped;
    out->header_pages = g->stats.header_pages;
    out->user_entries = g->stats.user_entries;
    if (!g->have_map) return fail(DESKRING_NOT_FOUND, "no region held in guest memory");
    out->cr3 = g->map->cr3;
    out->gva = g->map->gva;
    out->header_gpa = g->map->header_gpa;
    out->large_pages = g->map->large_pages;
    return DESKRING_OK;
}

void deskring_detach(deskring* d) {
    if (!d) return;
    if (d->kind == KIND_GUEST && d->guest) {
        guest_reader_free(d->guest);
        free(d->guest);
    }
    if (d->kind == KIND_PROCESS) consumer_process_close(&d->proc);
    if (d->kind == KIND_FILE) consumer_file_close(&d->file);
    free(d);
}

uint32_t deskring_pid(const deskring* d) { return d && d->kind == KIND_PROCESS ? d->proc.pid : 0; }
uint64_t deskring_base(const deskring* d) {
    if (d && d->kind == KIND_GUEST) return d->guest->have_map ? d->guest->map->gva : 0;
    return d ? d->base : 0;
}

// ---- header ------------------------------------------------------------------------------

int deskring_check_header(const deskring_producer_header* h) {
    if (!h) return DESKRING_INVALID_ARGUMENT;
    return consumer_check_header(h);
}

int deskring_read_header(deskring* d, deskring_producer_header* out) {
    if (!d || !out) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    int rc = guest_ready(d);
    if (rc != DESKRING_OK) return rc;
    rc = read_checked_header(d, out);
    if (rc != DESKRING_OK && guest_stale(d, 0, 0, 0)) {
        if ((rc = guest_ready(d)) != DESKRING_OK) return rc;
        rc = read_checked_header(d, out);
    }
    return note(io_or_gone(d, rc));
}

// ---- frames ---------------------------------------------------------------------------------

// Retries of one read when the slot is odd or changes under the copy.
static const int READ_ATTEMPTS = 8;

static void frame_info_from(const consumer_frame* f, deskring_frame_info* info) {
    info->width = f->desc.width;
    info->height = f->desc.height;
    info->stride = f->desc.stride;
    info->slot = f->slot;
    info->frame_number = f->desc.frame_number;
    info->timestamp_ns = f->desc.timestamp_ns;
    info->seq = f->seq;
    info->reserved = 0;
}

int deskring_read_frame(deskring* d, void* pixels, size_t capacity, deskring_frame_info* info) {
    if (!d || (!pixels && capacity)) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    consumer_frame f;
    memset(&f, 0, sizeof f);
    int rc = guest_ready(d);
    if (rc != DESKRING_OK) return rc;
    // A guest handle reads again once through a new map when the frame (or
    // the failure) came through a map that no longer holds.
    for (int pass = 0;; pass++) {
        rc = consumer_read_frame(&d->a, &f, pixels, capacity, READ_ATTEMPTS);
        const int through_map = rc == DESKRING_OK || rc == DESKRING_TOO_SMALL;
        const uint64_t off = DESKRING_CONTRACT_RING_OFFSET + (uint64_t)f.slot * DESKRING_CONTRACT_SLOT_BYTES;
        const uint64_t len = rc == DESKRING_OK ? (uint64_t)f.desc.height * f.desc.stride : 0;
        if ((!through_map && rc != DESKRING_BAD_CONTRACT && rc != DESKRING_IO) ||
            !guest_stale(d, through_map, off, len))
            break;
        if ((rc = guest_ready(d)) != DESKRING_OK) return rc;
        if (pass == 1) return fail(DESKRING_NOT_FOUND, "the region moved in guest memory while it was read");
    }
    if (rc == DESKRING_OK || rc == DESKRING_TOO_SMALL) {
        saw_number(d, f.desc.frame_number);
        if (info) frame_info_from(&f, info);
    }
    return note(io_or_gone(d, rc));
}

int deskring_read_update(deskring* d, const deskring_frame_info* have, void* pixels, size_t capacity,
                         deskring_frame_info* info, deskring_update* update) {
    if (!d || (!pixels && capacity)) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    consumer_frame f;
    memset(&f, 0, sizeof f);
    deskring_update own;
    deskring_update* up = update ? update : &own;
    deskring_slot_desc held;
    memset(&held, 0, sizeof held);
    if (have) {
        held.width = have->width;
        held.height = have->height;
        held.stride = have->stride;
        held.frame_number = have->frame_number;
        held.timestamp_ns = have->timestamp_ns;
    }
    int rc = guest_ready(d);
    if (rc != DESKRING_OK) return rc;
    const deskring_slot_desc* from = have ? &held : nullptr;
    for (int pass = 0;; pass++) {
        rc = consumer_read_update(&d->a, from, &f, pixels, capacity, READ_ATTEMPTS, up);
        const int through_map = rc == DESKRING_OK || rc == DESKRING_TOO_SMALL;
        const uint64_t off = DESKRING_CONTRACT_RING_OFFSET + (uint64_t)f.slot * DESKRING_CONTRACT_SLOT_BYTES;
        const uint64_t len = rc == DESKRING_OK ? (uint64_t)f.desc.height * f.desc.stride : 0;
        if (!through_map && rc != DESKRING_BAD_CONTRACT && rc != DESKRING_IO) break;
        // The records came through the map too: guest_reader_confirm checks
        // the region's head, which holds them, with every read.
        if (!guest_stale(d, through_map, off, len)) break;
        if ((rc = guest_ready(d)) != DESKRING_OK) return rc;
        if (pass == 1) return fail(DESKRING_NOT_FOUND, "the region moved in guest memory while it was read");
        from = nullptr;  // the buffer may hold bytes of the old map's pages
    }
    if (rc == DESKRING_OK || rc == DESKRING_TOO_SMALL) {
        saw_number(d, f.desc.frame_number);
        if (info) frame_info_from(&f, info);
    }
    return note(io_or_gone(d, rc));
}

int deskring_read_next_frame(deskring* d, uint64_t after, uint32_t timeout_ms, void* pixels, size_t capacity,
                             deskring_frame_info* info) {
    if (!d || (!pixels && capacity)) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    const uint64_t start = deskring_os.now_ms();
    // Whether frames newer than `after` were there to read and every read of
    // them met its slot being rewritten: then the answer is BUSY (the reader
    // is lapped), not TIMEOUT (nothing newer came).
    int reads = 0, busy = 0;
    uint64_t published = 0;
    uint32_t generation = d->kind == KIND_GUEST ? d->guest->generation : 0;
    // Bounded by the clock and by the number of 1 ms looks.
    for (uint32_t look = 0;; look++) {
        // A guest handle waits while no region is found (a producer starting
        // in the guest), its search given the time left; a new region
        // restarts the frame numbers.
        int ready = guest_ready_by(d, start + timeout_ms);
        if (ready != DESKRING_OK && ready != DESKRING_NOT_FOUND) return ready;
        if (d->kind == KIND_GUEST && d->guest->generation != generation) {
            generation = d->guest->generation;
            after = 0;
        }
        // Cheap test first: frame_count says whether anything newer exists,
        // without copying a frame.
        uint64_t count = 0;
        const uint64_t highest = highest_seen(d);
        if (ready == DESKRING_OK &&
            d->a.read(d->a.ctx, offsetof(deskring_producer_header, frame_count), &count, sizeof count)) {
            // A guest map that failed is checked whole: dropped, the next
            // look says why (a shortened file) or finds the region again.
            if (!guest_stale(d, 0, 0, 0)) return note(io_or_gone(d, DESKRING_IO));
            ready = DESKRING_NOT_FOUND;
        }
        if (ready == DESKRING_OK && count < highest && d->kind == KIND_GUEST) {
            // In a guest, a producer that started again on the pages of the
            // one before is read through the old process's tables, which
            // nothing clears: its frame numbers start again while the map
            // still holds. The region is searched for anew (the live tables),
            // and the new region's numbers count from there.
            guest_reader_forget(d->guest);
            ready = DESKRING_NOT_FOUND;
        }
        if (ready == DESKRING_OK && count < highest) {
            // Below a number this handle has read: that run of numbers is
            // over. From here on the producer's count is the highest seen,
            // so the caller resumes from it and is told once.
            d->highest.store(count, std::memory_order_release);
            if (info) {
                memset(info, 0, sizeof *info);
                info->frame_number = count;
            }
            return fail(DESKRING_WENT_BACK, "frame_count is %llu, below %llu read before (waiting for a frame after "
                        "%llu): the producer restarted, or a number another consumer wrote into the header was read",
                        (unsigned long long)count, (unsigned long long)highest, (unsigned long long)after);
        }
        if (ready == DESKRING_OK) saw_number(d, count);
        if (ready == DESKRING_OK && count > after) {
            deskring_frame_info got;
            int rc = deskring_read_frame(d, pixels, capacity, &got);
            if (d->kind == KIND_GUEST && d->guest->generation != generation) continue;
            if (rc == DESKRING_OK && got.frame_number > after) {
                if (info) *info = got;
                return DESKRING_OK;
            }
            if (rc == DESKRING_TOO_SMALL && got.frame_number > after) {
                if (info) *info = got;
                return rc;
            }
            if (rc != DESKRING_OK && rc != DESKRING_BUSY && rc != DESKRING_NO_FRAME &&
                !(rc == DESKRING_NOT_FOUND && d->kind == KIND_GUEST))
                return rc;
            reads++;
            if (rc == DESKRING_BUSY) busy++;
            published = count;
        }
        if (deskring_os.now_ms() - start >= timeout_ms || look >= timeout_ms) {
            if (reads > 0 && busy == reads)
                return fail(DESKRING_BUSY, "frame %llu is published, but all %d reads within %u ms met its slot "
                            "being rewritten", (unsigned long long)published, reads, timeout_ms);
            return fail(DESKRING_TIMEOUT, "no frame after %llu within %u ms", (unsigned long long)after, timeout_ms);
        }
        deskring_os.sleep_ms(1);
    }
}

// ---- control ----------------------------------------------------------------------------------

int deskring_wait_ack(deskring* d, uint32_t seq, uint32_t timeout_ms) {
    if (!d) return fail(DESKRING_INVALID_ARGUMENT, "null handle");
    int ready = guest_ready(d);
    if (ready != DESKRING_OK) return ready;
    int rc = consumer_wait_ack(&d->a, seq, timeout_ms);
    if (rc == DESKRING_TIMEOUT)
        return fail(rc, "control seq %u not acknowledged within %u ms", seq, timeout_ms);
    return note(io_or_gone(d, rc));
}

int deskring_write_control(deskring* d, const deskring_control* c, uint32_t ack_timeout_ms, uint32_t* seq_out) {
    if (!d || !c) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    if (!d->writable) return fail(DESKRING_INVALID_ARGUMENT, "read-only handle");
    const uint32_t known = DESKRING_SET_COMMAND | DESKRING_SET_FPS | DESKRING_SET_CURSOR | DESKRING_SET_REQUEST;
    if (c->set & ~known) return fail(DESKRING_INVALID_ARGUMENT, "unknown control bits 0x%x", c->set & ~known);
    // Only commands the contract defines: another value would leave the
    // producer in a state no documented command names. Nothing is written.
    if ((c->set & DESKRING_SET_COMMAND) && c->command >= (uint32_t)DESKRING_CONTRACT_COMMAND_COUNT)
        return fail(DESKRING_INVALID_ARGUMENT, "command %u is not one the contract defines (0 stop, 1 run, 2 pause)",
                    c->command);
    uint32_t seq = 0;
    // Into a guest only through a map seen to hold just now: a stale one
    // would write into pages the guest has given to something else.
    int rc = guest_ready(d);
    if (rc == DESKRING_OK && guest_stale(d, 1, 0, 0)) rc = guest_ready(d);
    if (rc != DESKRING_OK) return rc;
    rc = consumer_write_control(&d->a, c, &seq);
    if (rc != DESKRING_OK) return note(io_or_gone(d, rc));
    if (seq_out) *seq_out = seq;
    if (ack_timeout_ms == 0) return DESKRING_OK;
    return deskring_wait_ack(d, seq, ack_timeout_ms);
}

int deskring_read_control(deskring* d, deskring_control_block* out) {
    if (!d || !out) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    int ready = guest_ready(d);
    if (ready != DESKRING_OK) return ready;
    return note(io_or_gone(d, consumer_read_control(&d->a, out)));
}

int deskring_new_request(deskring* d, uint32_t* token) {
    if (!d || !token) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    int ready = guest_ready(d);
    if (ready != DESKRING_OK) return ready;
    deskring_control_block cb;
    uint32_t ack = 0;
    int rc = consumer_read_control(&d->a, &cb);
    if (rc == DESKRING_OK && d->a.read(d->a.ctx, offsetof(deskring_producer_header, request_ack), &ack, sizeof ack))
        rc = DESKRING_IO;
    if (rc != DESKRING_OK) return note(io_or_gone(d, rc));
    uint32_t t = (cb.request > ack ? cb.request : ack) + 1u;
    while (t == 0 || t == ack || t == cb.request) t++;
    *token = t;
    return DESKRING_OK;
}

int deskring_request_frame(deskring* d, uint32_t timeout_ms, void* pixels, size_t capacity,
                           deskring_frame_info* info) {
    if (!d || (!pixels && capacity)) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    if (!d->writable) return fail(DESKRING_INVALID_ARGUMENT, "read-only handle");
    uint32_t token = 0;
    int rc = deskring_new_request(d, &token);
    if (rc != DESKRING_OK) return rc;
    deskring_control c;
    memset(&c, 0, sizeof c);
    c.set = DESKRING_SET_REQUEST;
    c.request = token;
    rc = deskring_write_control(d, &c, 0, nullptr);
    if (rc != DESKRING_OK) return rc;
    const uint64_t start = deskring_os.now_ms();
    for (uint32_t look = 0;; look++) {
        uint32_t ack = 0;
        if (d->a.read(d->a.ctx, offsetof(deskring_producer_header, request_ack), &ack, sizeof ack))
            return note(io_or_gone(d, DESKRING_IO));
        // request_ack is stored after the frame for the request was published
        // (frame_count and latest_slot first), so the newest frame from here
        // on is that frame or a newer one.
        if (ack == token) return deskring_read_frame(d, pixels, capacity, info);
        if (deskring_os.now_ms() - start >= timeout_ms || look >= timeout_ms)
            return fail(DESKRING_TIMEOUT, "request %u not served within %u ms", token, timeout_ms);
        deskring_os.sleep_ms(1);
    }
}

// ---- discovery -------------------------------------------------------------------------------

struct pid_list {
    uint32_t* pids;
    size_t cap;
    size_t count;
};

static void add_pid(void* ctx, uint32_t pid) {
    pid_list* l = static_cast<pid_list*>(ctx);
    if (l->count < l->cap) l->pids[l->count] = pid;
    l->count++;
}

int deskring_list_pids(const char* name, uint32_t* pids, size_t cap, size_t* count) {
    if (!name || !*name || !count || (!pids && cap)) return fail(DESKRING_INVALID_ARGUMENT, "no process name");
    pid_list l = {pids, cap, 0};
    consumer_os_clear();
    int rc = consumer_process_each_pid(name, add_pid, &l);
    if (rc != DESKRING_OK) return fail_os(rc, "listing processes named %s", name);
    *count = l.count;
    return DESKRING_OK;
}

// Every pid by that name, in a list that grows as needed.
struct pid_all {
    uint32_t* pids;
    size_t count, cap;
    int failed;
};

static void add_pid_all(void* ctx, uint32_t pid) {
    pid_all* l = static_cast<pid_all*>(ctx);
    if (l->failed) return;
    if (l->count == l->cap) {
        size_t cap = l->cap ? l->cap * 2 : 16;
        uint32_t* p = static_cast<uint32_t*>(realloc(l->pids, cap * sizeof *p));
        if (!p) {
            l->failed = 1;
            return;
        }
        l->pids = p;
        l->cap = cap;
    }
    l->pids[l->count++] = pid;
}

// The pids of a list, space-separated (at most 16, then " ..."), into out.
static void pid_words(const uint32_t* pids, size_t n, char* out, size_t cap) {
    size_t at = 0;
    out[0] = 0;
    for (size_t i = 0; i < n && i < 16 && at + 16 < cap; i++)
        at += (size_t)snprintf(out + at, cap - at, "%s%u", i ? " " : "", pids[i]);
    if (n > 16 && at + 5 < cap) snprintf(out + at, cap - at, " ...");
}

// How many processes are named `name` (0 when they cannot be listed).
static size_t count_named(const char* name) {
    pid_list l = {nullptr, 0, 0};
    return consumer_process_each_pid(name, add_pid, &l) == DESKRING_OK ? l.count : 0;
}

int deskring_find_pid(const char* name, uint32_t* pid) {
    if (!pid) return fail(DESKRING_INVALID_ARGUMENT, "null pid pointer");
    if (!name || !*name) return fail(DESKRING_INVALID_ARGUMENT, "no process name");
    pid_all l = {nullptr, 0, 0, 0};
    consumer_os_clear();
    int rc = consumer_process_each_pid(name, add_pid_all, &l);
    if (rc == DESKRING_OK && l.failed) rc = DESKRING_NO_MEMORY;
    if (rc != DESKRING_OK) {
        free(l.pids);
        return fail_os(rc, "listing processes named %s", name);
    }
    // Only the caller's own session counts (on Linux its Wine prefix: every
    // prefix has its own wineserver, and a name lists the Wine processes of
    // every prefix on the machine). A caller whose session cannot be told
    // counts them all.
    static thread_local char own[4096];
    const int have_own = consumer_process_own_session(own, sizeof own) == 0;
    const size_t all = l.count;
    size_t n = all;
    if (have_own) {
        // The others move behind the caller's, in their order.
        uint32_t* others = static_cast<uint32_t*>(malloc((all ? all : 1) * sizeof *others));
        if (!others) {
            free(l.pids);
            return fail(DESKRING_NO_MEMORY, "listing processes named %s", name);
        }
        size_t mine = 0, other = 0;
        for (size_t i = 0; i < all; i++) {
            if (consumer_process_same_session(l.pids[i])) l.pids[mine++] = l.pids[i];
            else others[other++] = l.pids[i];
        }
        if (other) memcpy(l.pids + mine, others, other * sizeof *others);  // l.pids is null when none
        free(others);
        n = mine;
        if (mine == 0 && all > 0) {
            // Some run elsewhere: refused, naming where, so that the caller
            // can pick one by its pid.
            char list[1024];
            size_t at = 0;
            list[0] = 0;
            for (size_t i = 0; i < all && i < 8 && at + 64 < sizeof list; i++) {
                char where[4096];
                if (consumer_process_session_of(l.pids[i], where, sizeof where)) snprintf(where, sizeof where, "?");
                at += (size_t)snprintf(list + at, sizeof list - at, "%spid %u in %.300s", i ? ", " : "", l.pids[i],
                                       where);
            }
            if (all > 8 && at + 5 < sizeof list) snprintf(list + at, sizeof list - at, ", ...");
            free(l.pids);
            return fail(DESKRING_NO_PROCESS, "none named %s in this Wine prefix (%s); %zu elsewhere: %s", name, own,
                        all, list);
        }
    }
    if (n == 1) *pid = l.pids[0];
    if (n > 1) {
        char list[512];
        pid_words(l.pids, n, list, sizeof list);
        free(l.pids);
        if (n < all)
            return fail(DESKRING_AMBIGUOUS, "%zu processes named %s in this Wine prefix (%zu in all): %s", n, name,
                        all, list);
        return fail(DESKRING_AMBIGUOUS, "%zu processes named %s: %s", n, name, list);
    }
    free(l.pids);
    if (n == 0) {
        // A Windows program's process is named with its ending.
        const size_t len = strlen(name);
        const bool has_exe = len >= 4 && (name[len - 4] == '.') && (name[len - 3] | 0x20) == 'e' &&
                             (name[len - 2] | 0x20) == 'x' && (name[len - 1] | 0x20) == 'e';
        char with_exe[512];
        if (!has_exe && len + 5 <= sizeof with_exe) {
            snprintf(with_exe, sizeof with_exe, "%s.exe", name);
            if (count_named(with_exe) > 0)
                return fail(DESKRING_NO_PROCESS, "none named %s (a Windows program's name ends in .exe: %s)", name,
                            with_exe);
        }
        return fail(DESKRING_NO_PROCESS, "none named %s", name);
    }
    return DESKRING_OK;
}

int deskring_list_regions(uint32_t pid, uint64_t* bases, size_t cap, size_t* count) {
    if (!count || (!bases && cap)) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    consumer_process cp;
    consumer_os_clear();
    int rc = consumer_process_attach(&cp, pid, 0);
    if (rc != DESKRING_OK) return fail_os(rc, "pid %u", pid);
    discover_result r;
    consumer_os_clear();
    rc = discover_regions(&cp, bases, cap, &r);
    consumer_process_close(&cp);
    if (rc != DESKRING_OK) return fail_os(rc, "scanning the memory of pid %u", pid);
    *count = r.count;
    return DESKRING_OK;
}

int deskring_find_region(uint32_t pid, uint64_t* base) {
    if (!base) return fail(DESKRING_INVALID_ARGUMENT, "null base pointer");
    uint64_t found[16];
    size_t n = 0;
    int rc = deskring_list_regions(pid, found, 16, &n);
    if (rc != DESKRING_OK) return rc;
    return one_region(pid, found, n, base);
}

// ---- the producer's log ---------------------------------------------------------------------

int deskring_parse_log(const char* text, uint64_t* base) {
    if (!text || !base) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    uint64_t p, c, r;
    if (consumer_parse_last_ready_line(text, &p, &c, &r) != 0)
        return fail(DESKRING_NOT_FOUND, "no \"region: contract ready\" line");
    *base = p;
    return DESKRING_OK;
}

int deskring_read_log(const char* path, uint32_t wait_ms, uint64_t* base) {
    if (!path || !base) return fail(DESKRING_INVALID_ARGUMENT, "null argument");
    // A FIFO (or anything but a regular file) is refused before it is
    // opened: its open would wait for a writer, for ever.
    const char* why = nullptr;
    int kind = consumer_file_kind(path, &why);
    if (kind != DESKRING_OK && kind != DESKRING_NOT_FOUND)
        return fail(kind, "%s: %s", path, why ? why : "not a regular file");
    int rc = consumer_read_ready_file(path, wait_ms, base);
    if (rc == 2) {
        const int e = errno;
        return fail(e == EMFILE || e == ENFILE || e == ENOMEM ? DESKRING_NO_MEMORY : DESKRING_IO,
                    "cannot open %s: %s (%d)", path, strerror(e), e);
    }
    if (rc != 0) return fail(DESKRING_TIMEOUT, "no contract line in %s within %u ms", path, wait_ms);
    return DESKRING_OK;
}
