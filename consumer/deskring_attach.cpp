// Attaching to a region: in another process (by pid or by name), in this
// process's memory, in a file, or behind the caller's callbacks.
#include "consumer/deskring_handle.h"

#include <cstdlib>

#include "consumer/discover.h"

static int user_read(void* ctx, uint64_t off, void* dst, size_t n) {
    deskring_accessor* u = static_cast<deskring_accessor*>(ctx);
    return u->read(u->ctx, off, dst, n) ? 1 : 0;
}
static int user_write(void* ctx, uint64_t off, const void* src, size_t n) {
    deskring_accessor* u = static_cast<deskring_accessor*>(ctx);
    return u->write(u->ctx, off, src, n) ? 1 : 0;
}

static int attach_process(uint32_t pid, uint64_t base, deskring** out) {
    if (!out) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (pid == 0) return consumer_fail(DESKRING_INVALID_ARGUMENT, "pid 0");
    deskring* d = consumer_handle_new(KIND_PROCESS);
    if (!d) return consumer_fail(DESKRING_NO_MEMORY, "handle");
    consumer_os_clear();
    int rc = consumer_process_attach(&d->proc, pid, base);
    if (rc != DESKRING_OK) {
        free(d);
        return consumer_fail_os(rc, "pid %u", pid);
    }
    const bool scanned = base == 0;
    if (scanned) {
        // No address given: the one region the scan finds.
        uint64_t found[16];
        discover_result r;
        consumer_os_clear();
        rc = discover_regions(&d->proc, found, 16, &r);
        if (rc == DESKRING_OK) rc = consumer_one_region(pid, found, r.count, &base);
        else consumer_fail_os(rc, "scanning the memory of pid %u", pid);
        if (rc != DESKRING_OK) {
            deskring_detach(d);
            return rc;
        }
        d->proc.base = base;
    } else if (base % DESKRING_CONTRACT_ALIGN != 0) {
        deskring_detach(d);
        return consumer_fail(DESKRING_BAD_CONTRACT, "no contract at 0x%llx in pid %u: not 2 MiB aligned",
                    (unsigned long long)base, pid);
    }
    d->a = consumer_process_access(&d->proc);
    d->writable = 1;
    d->base = base;
    deskring_producer_header h;
    rc = consumer_read_checked_header(d, &h);
    // An address given that cannot be read is no contract (told at once); a
    // region the scan has just found that cannot be read is one whose
    // process is ending, which is given its moment to end.
    rc = scanned ? consumer_io_or_gone(d, rc) : consumer_io_or_gone_now(d, rc);
    if (rc != DESKRING_OK) {
        deskring_detach(d);
        if (rc == DESKRING_GONE) return consumer_fail(rc, "pid %u", pid);
        return consumer_fail(DESKRING_BAD_CONTRACT, "no contract at 0x%llx in pid %u", (unsigned long long)base, pid);
    }
    *out = d;
    return DESKRING_OK;
}

int deskring_attach_pid(uint32_t pid, uint64_t base, deskring** out) { return attach_process(pid, base, out); }

int deskring_attach_name(const char* exe_name, uint64_t base, deskring** out) {
    if (!out) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    uint32_t pid = 0;
    int rc = deskring_find_pid(exe_name, &pid);
    if (rc != DESKRING_OK) return rc;
    return attach_process(pid, base, out);
}

int deskring_attach_memory(void* base, uint64_t size, deskring** out) {
    if (!out) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!base || size < sizeof(deskring_producer_header)) return consumer_fail(DESKRING_INVALID_ARGUMENT, "memory smaller than a header");
    deskring* d = consumer_handle_new(KIND_MEMORY);
    if (!d) return consumer_fail(DESKRING_NO_MEMORY, "handle");
    d->local.base = static_cast<uint8_t*>(base);
    d->local.size = size;
    d->a = consumer_local_access(&d->local);
    d->writable = 1;
    d->base = (uint64_t)(uintptr_t)base;
    *out = d;
    return DESKRING_OK;
}

int deskring_attach_file(const char* path, uint64_t offset, int writable, deskring** out) {
    if (!out) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!path || !*path) return consumer_fail(DESKRING_INVALID_ARGUMENT, "no file name");
    if (offset > (uint64_t)INT64_MAX)
        return consumer_fail(DESKRING_INVALID_ARGUMENT, "%s: offset %llu is beyond the largest a file can have", path,
                    (unsigned long long)offset);
    deskring* d = consumer_handle_new(KIND_FILE);
    if (!d) return consumer_fail(DESKRING_NO_MEMORY, "handle");
    consumer_os_clear();
    int rc = consumer_file_open(&d->file, path, offset, writable ? 1 : 0);
    if (rc != DESKRING_OK) {
        const char* why = d->file.why;
        free(d);
        // A missing file is said as such, not as the code's "no region found".
        if (rc == DESKRING_NOT_FOUND && why) return consumer_fail_plain_os(rc, "no such file: %s", path);
        if (why) return consumer_fail_os(rc, "%s at offset %llu: %s", path, (unsigned long long)offset, why);
        return consumer_fail_os(rc, "%s at offset %llu", path, (unsigned long long)offset);
    }
    d->a = consumer_file_access(&d->file);
    d->writable = writable ? 1 : 0;
    d->base = offset;
    *out = d;
    return DESKRING_OK;
}

int deskring_attach_accessor(const deskring_accessor* accessor, deskring** out) {
    if (!out) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!accessor || !accessor->read) return consumer_fail(DESKRING_INVALID_ARGUMENT, "accessor without a read callback");
    deskring* d = consumer_handle_new(KIND_ACCESSOR);
    if (!d) return consumer_fail(DESKRING_NO_MEMORY, "handle");
    d->user = *accessor;
    d->a.ctx = &d->user;
    d->a.read = user_read;
    d->a.write = accessor->write ? user_write : nullptr;
    d->writable = accessor->write != nullptr;
    *out = d;
    return DESKRING_OK;
}
