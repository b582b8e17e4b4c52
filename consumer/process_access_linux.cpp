// Linux: another process's memory at the target's own addresses (for a
// producer under Wine, the Windows addresses are the Wine process's
// addresses), read and written with process_vm_readv/process_vm_writev: one
// copy from the target's pages into the caller's buffer, measured faster for
// whole frames than pread on /proc/PID/mem (which copies through a kernel
// buffer); the two are alike for single words. /proc/PID/mem stays open as
// the attachment (its open checks ptrace access: the same user under
// kernel.yama.ptrace_scope 0, or CAP_SYS_PTRACE) and serves every read and
// write where process_vm_readv is refused (a seccomp filter, as container
// runtimes install by default, or a kernel without cross-memory attach).
#include "consumer/process_access.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "deskring/deskring.h"
#include "consumer/array_grow.h"
#include "consumer/full_io.h"
#include "consumer/process_access_linux.h"

static int slurp_file(const char* path, char** text, size_t* len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char* buf = nullptr;
    size_t cap = 0, n = 0;
    for (;;) {
        // Room for one more byte at least, and the closing NUL.
        if (array_grow(&buf, &cap, n + 2, 4096)) {
            free(buf);
            close(fd);
            return 1;
        }
        ssize_t got = read(fd, buf + n, cap - 1 - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            free(buf);
            close(fd);
            return 1;
        }
        if (got == 0) break;
        n += (size_t)got;
    }
    close(fd);
    buf[n] = 0;
    *text = buf;
    *len = n;
    return 0;
}

static int sys_open(const char* path, int flags) { return open(path, flags); }

static const char* sys_getenv(const char* name) { return getenv(name); }

const consumer_process_os_table consumer_process_os_real = {
    sys_open, close,   pread,    pwrite, process_vm_readv, process_vm_writev, slurp_file,
    opendir,  readdir, closedir, kill,   getpid,           sys_getenv};
consumer_process_os_table consumer_process_os = consumer_process_os_real;

// The Linux part of an opened process.
struct consumer_process_sys {
    int mem_fd;           // /proc/PID/mem opened read/write (or read-only)
    uint64_t start_time;  // the process's start time (/proc/PID/stat), to notice a reused pid
    int use_mem_fd;       // 1 when process_vm_readv/writev are refused here (seccomp, no kernel
                          // support) and the memory is read and written through mem_fd instead
};

struct consumer_residency_sys {
    int fd;  // /proc/PID/pagemap
};

// ---- memory ---------------------------------------------------------------------

// An address range the file offset of /proc/PID/mem can express (off_t is
// signed 64-bit).
static int addr_ok(uint64_t addr, size_t n) {
    return addr <= (uint64_t)INT64_MAX && (uint64_t)n <= (uint64_t)INT64_MAX - addr;
}

// The transfers, as full_io steps: process_vm_readv/writev on the opened
// process, and pread/pwrite through the table on a descriptor (ctx: the fd).
static int64_t vm_read_step(void* ctx, void* buf, size_t n, uint64_t addr) {
    const consumer_process* cp = static_cast<const consumer_process*>(ctx);
    struct iovec local = {buf, n}, remote = {(void*)(uintptr_t)addr, n};
    return consumer_process_os.vm_readv((pid_t)cp->pid, &local, 1, &remote, 1, 0);
}
static int64_t vm_write_step(void* ctx, void* buf, size_t n, uint64_t addr) {
    const consumer_process* cp = static_cast<const consumer_process*>(ctx);
    struct iovec local = {buf, n}, remote = {(void*)(uintptr_t)addr, n};
    return consumer_process_os.vm_writev((pid_t)cp->pid, &local, 1, &remote, 1, 0);
}
static int64_t fd_read_step(void* ctx, void* buf, size_t n, uint64_t at) {
    return consumer_process_os.pread(*static_cast<const int*>(ctx), buf, n, (off_t)at);
}
static int64_t fd_write_step(void* ctx, void* buf, size_t n, uint64_t at) {
    return consumer_process_os.pwrite(*static_cast<const int*>(ctx), buf, n, (off_t)at);
}

int consumer_process_read_at(const consumer_process* cp, uint64_t addr, void* dst, size_t n) {
    if (!cp->sys || !addr_ok(addr, n)) return 1;
    // Each read is one or more system calls issued in the core's order, so
    // the kernel copies the counter, the descriptor and the pixels in that
    // order (the counter reads around a copy pair with the producer's stores).
    // A failure is an unmapped address or a process that has ended.
    if (cp->sys->use_mem_fd) return full_io(fd_read_step, &cp->sys->mem_fd, dst, n, addr);
    return full_io(vm_read_step, const_cast<consumer_process*>(cp), dst, n, addr);
}

static int proc_read(void* ctx, uint64_t offset, void* dst, size_t n) {
    consumer_process* cp = static_cast<consumer_process*>(ctx);
    if (offset > UINT64_MAX - cp->base) return 1;
    return consumer_process_read_at(cp, cp->base + offset, dst, n);
}

static int proc_write(void* ctx, uint64_t offset, const void* src, size_t n) {
    consumer_process* cp = static_cast<consumer_process*>(ctx);
    if (!cp->sys || offset > UINT64_MAX - cp->base) return 1;
    uint64_t addr = cp->base + offset;
    if (!addr_ok(addr, n)) return 1;
    // One control word per call, in the core's order. The kernel may store
    // the word's bytes one by one; the control protocol tolerates that: the
    // opening +1 on an even seq changes only its lowest byte, and any value
    // seen during the closing store is seen after every word was written.
    if (cp->sys->use_mem_fd) return full_io(fd_write_step, &cp->sys->mem_fd, const_cast<void*>(src), n, addr);
    return full_io(vm_write_step, cp, const_cast<void*>(src), n, addr);
}

// ---- /proc/PID/stat -----------------------------------------------------------------

// State letter and start time (field 22) of a process. 0: read.
static int read_stat(uint32_t pid, char* state, unsigned long long* start) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    char* text = nullptr;
    size_t len = 0;
    if (consumer_process_os.slurp(path, &text, &len)) return 1;
    // The name in parentheses may hold blanks and parentheses: fields
    // start after the last ')'.
    const char* p = strrchr(text, ')');
    int rc = 1;
    if (p && p[1] == ' ' && p[2]) {
        *state = p[2];
        p += 2;
        // Field 3 is the state; skip to field 22.
        int field = 3;
        while (*p && field < 22) {
            if (*p == ' ') field++;
            p++;
        }
        char* end = nullptr;
        unsigned long long v = strtoull(p, &end, 10);
        if (field == 22 && end != p) {
            *start = v;
            rc = 0;
        }
    }
    free(text);
    return rc;
}

// ---- open / close --------------------------------------------------------------------

int consumer_process_open(consumer_process* cp, uint32_t pid, uint64_t base, unsigned long* error) {
    cp->base = base;
    cp->pid = pid;
    cp->sys = nullptr;
    consumer_process_sys* sys = static_cast<consumer_process_sys*>(calloc(1, sizeof *sys));
    if (!sys) {
        if (error) *error = ENOMEM;
        return 1;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/mem", pid);
    int fd = consumer_process_os.open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = consumer_process_os.open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        consumer_os_note_errno("open", path, err);
        if (error) *error = (unsigned long)err;
        free(sys);
        return 1;
    }
    sys->mem_fd = fd;
    sys->use_mem_fd = 0;
    // process_vm_readv refused as a whole (not merely an unmapped address):
    // everything goes through /proc/PID/mem.
    uint8_t probe;
    struct iovec local = {&probe, 1}, remote = {(void*)(uintptr_t)base, 1};
    if (consumer_process_os.vm_readv((pid_t)pid, &local, 1, &remote, 1, 0) < 0 &&
        (errno == ENOSYS || errno == EPERM))
        sys->use_mem_fd = 1;
    // The start time tells this process from a later one given the same pid.
    char state = 0;
    unsigned long long start = 0;
    sys->start_time = read_stat(pid, &state, &start) == 0 ? start : 0;
    cp->sys = sys;
    return 0;
}

int consumer_process_attach(consumer_process* cp, uint32_t pid, uint64_t base) {
    unsigned long err = 0;
    if (pid == 0 || pid > (uint32_t)INT32_MAX) {
        cp->sys = nullptr;
        cp->pid = pid;
        cp->base = base;
        return DESKRING_NO_PROCESS;
    }
    if (consumer_process_open(cp, pid, base, &err) == 0) return DESKRING_OK;
    // Out of descriptors (or memory) is neither a missing process nor a
    // refusal; errno is left as the open set it, for the caller's message.
    errno = (int)err;
    if (err == EMFILE || err == ENFILE || err == ENOMEM) return DESKRING_NO_MEMORY;
    return (err == EACCES || err == EPERM) ? DESKRING_DENIED : DESKRING_NO_PROCESS;
}

void consumer_process_close(consumer_process* cp) {
    if (cp->sys) {
        consumer_process_os.close(cp->sys->mem_fd);
        free(cp->sys);
    }
    cp->sys = nullptr;
}

consumer_access consumer_process_access(consumer_process* cp) {
    consumer_access a;
    a.ctx = cp;
    a.read = proc_read;
    a.write = proc_write;
    return a;
}

int consumer_process_alive(const consumer_process* cp) {
    if (!cp->sys || cp->pid == 0) return 0;
    if (consumer_process_os.kill((pid_t)cp->pid, 0) != 0 && errno != EPERM) return 0;
    char state = 0;
    unsigned long long start = 0;
    if (read_stat(cp->pid, &state, &start)) return 0;
    if (cp->sys->start_time != 0 && start != cp->sys->start_time) return 0;  // the pid was reused
    // Z: ended, not yet reaped; X: being removed.
    return state != 'Z' && state != 'X';
}

// ---- processes by name -------------------------------------------------------------------

// argv[0]'s last path element, with / or \ as separators (Wine shows
// C:\...\deskring.exe or Z:\...\deskring.exe).
static const char* base_name(const char* s) {
    const char* b = s;
    for (const char* p = s; *p; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

static int name_matches(uint32_t pid, const char* name) {
    char path[64];
    char* text = nullptr;
    size_t len = 0;
    int match = 0;
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    if (consumer_process_os.slurp(path, &text, &len) == 0) {
        // argv[0] ends at the first NUL (slurp adds one at the end).
        match = len > 0 && strcasecmp(base_name(text), name) == 0;
        free(text);
    }
    if (match) return 1;
    snprintf(path, sizeof path, "/proc/%u/comm", pid);
    if (consumer_process_os.slurp(path, &text, &len) == 0) {
        if (len > 0 && text[len - 1] == '\n') text[len - 1] = 0;
        match = strcasecmp(text, name) == 0;
        free(text);
    }
    return match;
}

int consumer_process_each_pid(const char* name, void (*fn)(void* ctx, uint32_t pid), void* ctx) {
    DIR* d = consumer_process_os.opendir("/proc");
    if (!d) {
        const int e = errno;
        consumer_os_note_errno("opendir", "/proc", e);
        // Out of descriptors is no refusal.
        return e == EMFILE || e == ENFILE || e == ENOMEM ? DESKRING_NO_MEMORY : DESKRING_DENIED;
    }
    const uint32_t self = (uint32_t)consumer_process_os.getpid();
    for (struct dirent* e = consumer_process_os.readdir(d); e; e = consumer_process_os.readdir(d)) {
        char* end = nullptr;
        unsigned long v = strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end || v == 0 || v > (unsigned long)INT32_MAX) continue;
        uint32_t pid = (uint32_t)v;
        if (pid == self || !name_matches(pid, name)) continue;
        // An ended process not yet reaped keeps its name (in comm) but no
        // memory: not a candidate.
        char state = 0;
        unsigned long long start = 0;
        if (read_stat(pid, &state, &start) == 0 && state != 'Z' && state != 'X') fn(ctx, pid);
    }
    consumer_process_os.closedir(d);
    return DESKRING_OK;
}

// ---- session -------------------------------------------------------------------------------

// The Wine prefix of an environment with these WINEPREFIX and HOME values
// (either may be null): WINEPREFIX, or Wine's default $HOME/.wine, without
// trailing slashes, into out (cap bytes). 0: told; 1: neither is set, or the
// path does not fit.
static int wine_prefix_of(const char* prefix_var, const char* home, char* out, size_t cap) {
    int n;
    if (prefix_var && *prefix_var) n = snprintf(out, cap, "%s", prefix_var);
    else if (home && *home) n = snprintf(out, cap, "%s/.wine", home);
    else return 1;
    if (n <= 0 || (size_t)n >= cap) return 1;
    while (n > 1 && out[n - 1] == '/') out[--n] = 0;
    return 0;
}

// The value of `key` (with its '=') in an environ block of len bytes:
// NUL-separated KEY=value entries. Null when absent.
static const char* environ_value(const char* env, size_t len, const char* key) {
    const size_t klen = strlen(key);
    for (size_t at = 0; at < len;) {
        const char* entry = env + at;
        size_t n = strnlen(entry, len - at);
        if (n >= klen && memcmp(entry, key, klen) == 0) return entry + klen;
        at += n + 1;
    }
    return nullptr;
}

int consumer_process_own_session(char* out, size_t cap) {
    return wine_prefix_of(consumer_process_os.getenv("WINEPREFIX"), consumer_process_os.getenv("HOME"), out, cap);
}

int consumer_process_session_of(uint32_t pid, char* out, size_t cap) {
    if (cap) out[0] = 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/environ", pid);
    char* env = nullptr;
    size_t len = 0;
    // Readable by the process's own user only: another user's process is
    // never this session's.
    if (consumer_process_os.slurp(path, &env, &len)) return 1;
    // slurp ends the buffer with a NUL, so the last entry is terminated too.
    int rc = wine_prefix_of(environ_value(env, len, "WINEPREFIX="), environ_value(env, len, "HOME="), out, cap);
    free(env);
    if (rc && cap) out[0] = 0;
    return rc;
}

int consumer_process_same_session(uint32_t pid) {
    char mine[4096], theirs[4096];
    if (consumer_process_own_session(mine, sizeof mine)) return 0;
    return consumer_process_session_of(pid, theirs, sizeof theirs) == 0 && strcmp(mine, theirs) == 0;
}

// ---- memory map ------------------------------------------------------------------------------

int consumer_process_each_range(const consumer_process* cp, void (*fn)(void* ctx, uint64_t start, uint64_t end),
                                void* ctx) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/maps", cp->pid);
    char* text = nullptr;
    size_t len = 0;
    if (consumer_process_os.slurp(path, &text, &len)) {
        consumer_os_note_errno("read", path, errno);
        return consumer_process_alive(cp) ? DESKRING_DENIED : DESKRING_GONE;
    }
    // Lines: "start-end perms offset dev inode [path]", addresses in hex.
    for (char* line = text; line && *line;) {
        char* next = strchr(line, '\n');
        if (next) *next++ = 0;
        char* p = line;
        char* end = nullptr;
        unsigned long long start = strtoull(p, &end, 16);
        if (end != p && *end == '-') {
            p = end + 1;
            unsigned long long stop = strtoull(p, &end, 16);
            if (end != p && *end == ' ' && end[1] == 'r' && stop > start) fn(ctx, start, stop);
        }
        line = next;
    }
    free(text);
    return DESKRING_OK;
}

// ---- residency --------------------------------------------------------------------------------

void consumer_residency_open(consumer_residency* r, const consumer_process* cp) {
    r->cp = cp;
    r->usable = 0;
    r->sys = static_cast<consumer_residency_sys*>(calloc(1, sizeof *r->sys));
    if (!r->sys) return;  // not told: every candidate is read
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/pagemap", cp->pid);
    r->sys->fd = consumer_process_os.open(path, O_RDONLY | O_CLOEXEC);
    r->usable = r->sys->fd >= 0;
}

int consumer_residency_page(consumer_residency* r, uint64_t addr) {
    if (!r->usable) return 1;
    // One 64-bit entry per page: bit 63 present in memory, bit 62 swapped
    // out. The kernel answers from the page tables as they stand; an
    // address it holds no table for reads as 0, and nothing is built.
    static const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const uint64_t at = addr / page * 8;
    if (at > (uint64_t)INT64_MAX) return 0;
    uint64_t entry = 0;
    if (full_io(fd_read_step, &r->sys->fd, &entry, sizeof entry, at)) return 1;  // not told: read the candidate as before
    return (entry >> 63) & 1u;
}

void consumer_residency_close(consumer_residency* r) {
    if (r->sys) {
        if (r->sys->fd >= 0) consumer_process_os.close(r->sys->fd);
        free(r->sys);
    }
    r->sys = nullptr;
    r->usable = 0;
}
