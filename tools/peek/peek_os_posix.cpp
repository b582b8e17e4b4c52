// deskring-peek's platform calls on Linux, where the producer runs under Wine
// on the same machine and is another Linux process.
#include "tools/peek/peek_os.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Wine's performance counter reads CLOCK_MONOTONIC_RAW where the system has
// it (CLOCK_MONOTONIC otherwise), in 100 ns ticks from the same origin, so
// the producer's frame stamps and this clock agree to 100 ns.
static uint64_t posix_now_ns() {
    struct timespec ts;
#ifdef CLOCK_MONOTONIC_RAW
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) == 0) return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
#endif
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void posix_sleep_ms(uint32_t ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void posix_stdout_binary() {
    // A reader that closes the pipe (ffplay's window closed, `head`) makes
    // write() fail with EPIPE, which ends a stream quietly, instead of a
    // SIGPIPE that would kill the tool.
    signal(SIGPIPE, SIG_IGN);
}

static int posix_stdout_write(const void* data, size_t n) {
    const uint8_t* p = (const uint8_t*)data;
    while (n > 0) {
        ssize_t done = write(STDOUT_FILENO, p, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno == EPIPE ? PEEK_WRITE_CLOSED : PEEK_WRITE_FAILED;
        }
        if (done == 0) return PEEK_WRITE_FAILED;
        p += done;
        n -= (size_t)done;
    }
    return PEEK_WRITE_OK;
}

// The value in kB of "Key:   N kB" in a /proc file; -1 when absent.
static long long proc_kb(const std::string& text, const char* key) {
    size_t at = 0;
    size_t klen = strlen(key);
    while ((at = text.find(key, at)) != std::string::npos) {
        if ((at == 0 || text[at - 1] == '\n') && text.compare(at + klen, 1, ":") == 0)
            return strtoll(text.c_str() + at + klen + 1, nullptr, 10);
        at += klen;
    }
    return -1;
}

static int read_text(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return errno ? errno : 1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return 0;
}

static void add(std::vector<peek_field>* out, const char* key, unsigned long long v) {
    out->push_back(peek_field{key, std::to_string(v)});
}

static int posix_process_mem(uint32_t pid, std::vector<peek_field>* out, std::vector<peek_field>* unread,
                             std::string* error) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::string status, rollup;
    int e = read_text(dir + "/status", &status);
    if (e) {
        *error = "no process " + std::to_string(pid) + " (" + strerror(e) + ")";
        return PEEK_MEM_NO_PROCESS;
    }
    // A process that has ended but is not reaped yet keeps its status file
    // and has no memory any more.
    size_t st = status.find("\nState:");
    size_t letter = st == std::string::npos ? st : status.find_first_not_of(" \t", st + 7);
    if (letter != std::string::npos && (status[letter] == 'Z' || status[letter] == 'X')) {
        *error = "producer (pid " + std::to_string(pid) + ") exited";
        return PEEK_MEM_GONE;
    }
    auto missing = [&](const char* key, const std::string& why) { unread->push_back(peek_field{key, why}); };
    const std::string in_status = "not in " + dir + "/status";
    long long rss = proc_kb(status, "VmRSS"), hwm = proc_kb(status, "VmHWM"), size = proc_kb(status, "VmSize");
    // Resident pages no other process shares (the region is locked, so it is
    // all in here). smaps_rollup needs the right to read the process's
    // memory, as its descriptors do.
    long long priv = -1;
    int re = read_text(dir + "/smaps_rollup", &rollup);
    if (re == 0) {
        long long clean = proc_kb(rollup, "Private_Clean"), dirty = proc_kb(rollup, "Private_Dirty");
        if (clean >= 0 && dirty >= 0) priv = clean + dirty;
    }
    long long fds = 0;
    int fe = 0;
    DIR* d = opendir((dir + "/fd").c_str());
    if (d) {
        while (struct dirent* ent = readdir(d))
            if (ent->d_name[0] != '.') fds++;
        closedir(d);
    } else {
        fe = errno ? errno : EIO;
        fds = -1;
    }
    add(out, "pid", pid);
    if (priv >= 0) add(out, "private_bytes", (unsigned long long)priv * 1024ull);
    else missing("private_bytes", dir + "/smaps_rollup: " + (re ? strerror(re) : "no Private_Clean/Private_Dirty"));
    if (rss >= 0) add(out, "working_set", (unsigned long long)rss * 1024ull);
    else missing("working_set", "VmRSS " + in_status);
    if (hwm >= 0) add(out, "peak_working_set", (unsigned long long)hwm * 1024ull);
    else missing("peak_working_set", "VmHWM " + in_status);
    if (size >= 0) add(out, "virtual_bytes", (unsigned long long)size * 1024ull);
    else missing("virtual_bytes", "VmSize " + in_status);
    if (fds >= 0) add(out, "fd_count", (unsigned long long)fds);
    else missing("fd_count", dir + "/fd: " + strerror(fe));
    if (out->size() == 1) {
        *error = "no figure of process " + std::to_string(pid) + " could be read";
        return PEEK_MEM_FAILED;
    }
    return PEEK_MEM_OK;
}

static int posix_output_check(const char* path, std::string* why) {
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISREG(st.st_mode)) return 0;
        *why = S_ISDIR(st.st_mode)    ? "a folder"
               : S_ISFIFO(st.st_mode) ? "a FIFO (a write would wait for a reader)"
               : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                             : "a socket";
        *why += ", not a regular file";
        return 1;
    }
    if (errno != ENOENT) {
        *why = strerror(errno);
        return 1;
    }
    // Nothing there: its folder must be.
    std::string dir = path;
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0) {
        *why = "its folder " + dir + (errno == ENOENT ? " does not exist" : std::string(": ") + strerror(errno));
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = dir + " is not a folder";
        return 1;
    }
    return 0;
}

static int posix_stdout_is_terminal() { return isatty(STDOUT_FILENO) ? 1 : 0; }

peek_os_table peek_os = {posix_now_ns,       posix_sleep_ms,    posix_stdout_binary,
                         posix_stdout_write, posix_process_mem,
                         "this tool takes Linux pids: for a producer under Wine, its Wine process's (as ps and "
                         "--pid-of give it), not the Windows pid that Wine's own tools show",
                         posix_output_check, posix_stdout_is_terminal};
