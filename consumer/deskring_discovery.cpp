// Finding producers by name and their regions in a process's memory.
#include "consumer/deskring_handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "consumer/array_grow.h"
#include "consumer/discover.h"

// The result of a scan that found n regions (the first min(n, 16) in found).
int consumer_one_region(uint32_t pid, const uint64_t* found, size_t n, uint64_t* base) {
    if (n == 0) return consumer_fail(DESKRING_NOT_FOUND, "no contract region in pid %u", pid);
    if (n > 1) {
        char list[512];
        size_t at = 0;
        list[0] = 0;
        for (size_t i = 0; i < n && i < 16 && at < sizeof list - 24; i++)
            at += (size_t)snprintf(list + at, sizeof list - at, "%s0x%llx", i ? " " : "",
                                   (unsigned long long)found[i]);
        return consumer_fail(DESKRING_AMBIGUOUS, "%zu contract regions in pid %u: %s%s", n, pid, list, n > 16 ? " ..." : "");
    }
    *base = found[0];
    return DESKRING_OK;
}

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
    if (!name || !*name || !count || (!pids && cap)) return consumer_fail(DESKRING_INVALID_ARGUMENT, "no process name");
    pid_list l = {pids, cap, 0};
    consumer_os_clear();
    int rc = consumer_process_each_pid(name, add_pid, &l);
    if (rc != DESKRING_OK) return consumer_fail_os(rc, "listing processes named %s", name);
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
    if (array_grow(&l->pids, &l->cap, l->count + 1, 16)) {
        l->failed = 1;
        return;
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
    if (!pid) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null pid pointer");
    if (!name || !*name) return consumer_fail(DESKRING_INVALID_ARGUMENT, "no process name");
    pid_all l = {nullptr, 0, 0, 0};
    consumer_os_clear();
    int rc = consumer_process_each_pid(name, add_pid_all, &l);
    if (rc == DESKRING_OK && l.failed) rc = DESKRING_NO_MEMORY;
    if (rc != DESKRING_OK) {
        free(l.pids);
        return consumer_fail_os(rc, "listing processes named %s", name);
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
            return consumer_fail(DESKRING_NO_MEMORY, "listing processes named %s", name);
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
            return consumer_fail(DESKRING_NO_PROCESS, "none named %s in this Wine prefix (%s); %zu elsewhere: %s", name, own,
                        all, list);
        }
    }
    if (n == 1) *pid = l.pids[0];
    if (n > 1) {
        char list[512];
        pid_words(l.pids, n, list, sizeof list);
        free(l.pids);
        if (n < all)
            return consumer_fail(DESKRING_AMBIGUOUS, "%zu processes named %s in this Wine prefix (%zu in all): %s", n, name,
                        all, list);
        return consumer_fail(DESKRING_AMBIGUOUS, "%zu processes named %s: %s", n, name, list);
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
                return consumer_fail(DESKRING_NO_PROCESS, "none named %s (a Windows program's name ends in .exe: %s)", name,
                            with_exe);
        }
        return consumer_fail(DESKRING_NO_PROCESS, "none named %s", name);
    }
    return DESKRING_OK;
}

int deskring_list_regions(uint32_t pid, uint64_t* bases, size_t cap, size_t* count) {
    if (!count || (!bases && cap)) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null argument");
    consumer_process cp;
    consumer_os_clear();
    int rc = consumer_process_attach(&cp, pid, 0);
    if (rc != DESKRING_OK) return consumer_fail_os(rc, "pid %u", pid);
    discover_result r;
    consumer_os_clear();
    rc = discover_regions(&cp, bases, cap, &r);
    consumer_process_close(&cp);
    if (rc != DESKRING_OK) return consumer_fail_os(rc, "scanning the memory of pid %u", pid);
    *count = r.count;
    return DESKRING_OK;
}

int deskring_find_region(uint32_t pid, uint64_t* base) {
    if (!base) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null base pointer");
    uint64_t found[16];
    size_t n = 0;
    int rc = deskring_list_regions(pid, found, 16, &n);
    if (rc != DESKRING_OK) return rc;
    return consumer_one_region(pid, found, n, base);
}
