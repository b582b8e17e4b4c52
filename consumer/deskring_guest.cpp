// Guest handles: a producer inside a virtual machine, read through a map of
// the region's physical pages (consumer/guest_reader.h), over a guest RAM
// file or the caller's callbacks.
#include "consumer/deskring_handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "consumer/deskring_os.h"

// A guest handle reads through a map of the region's physical pages, which
// the guest can invalidate at any time (a producer restarted in the guest):
// every call first makes sure a map is held (consumer_guest_ready), and a result read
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
        return consumer_fail(rc, "%zu contract regions in guest memory: %s (give the root as cr3, or the address as gva, to "
                    "choose one)%s", st.found, list, capped);
    }
    if (rc == DESKRING_NOT_FOUND && g->pending)
        return consumer_fail(rc, "still searching guest memory (%llu MiB read so far, pass %llu); the search goes on at the "
                    "next call", (unsigned long long)(st.bytes_read >> 20), (unsigned long long)st.passes);
    if (rc == DESKRING_NOT_FOUND) {
        // Headers that no user-mode table maps: most often RAM read with
        // the wrong layout (the high part of a large guest at the wrong
        // file offsets).
        const char* hint = st.header_pages > 0 && st.linked_headers == 0 && g->file.is_open
                               ? "; none of them is mapped by a user-mode page table: if the guest is not the "
                                 "machine type given (pc or q35), its RAM lies otherwise in the file"
                               : "";
        return consumer_fail(rc, "no contract region in guest memory (%llu header pages seen, %llu MiB read)%s%s",
                    (unsigned long long)st.header_pages, (unsigned long long)(st.bytes_read >> 20), hint, capped);
    }
    if (rc == DESKRING_IO && g->shrunk)
        return consumer_fail(rc, "the guest RAM file shrank to %llu bytes (%llu when opened)", (unsigned long long)g->shrunk_to,
                    (unsigned long long)g->file.length);
    return consumer_fail(rc, "searching guest memory");
}

// Calls with no timeout of their own give a search this long before they
// answer NOT_FOUND (the search goes on at the next call).
static const uint32_t GUEST_SEARCH_SLICE_MS = 100;

// A map to read through, a search given until deadline_ms to find one.
int consumer_guest_ready_by(deskring* d, uint64_t deadline_ms) {
    if (d->kind != KIND_GUEST) return DESKRING_OK;
    int rc = guest_reader_ready(d->guest, deskring_os.now_ms, deadline_ms);
    return rc == DESKRING_OK ? rc : guest_failed(d, rc);
}

int consumer_guest_ready(deskring* d) {
    if (d->kind != KIND_GUEST) return DESKRING_OK;
    return consumer_guest_ready_by(d, deskring_os.now_ms() + GUEST_SEARCH_SLICE_MS);
}

// After a result read through the map: 1 when the map turned out stale (it
// is dropped; the caller makes sure of a new one and reads again).
// ok_result: the result came through the map (its header's and bytes
// [off, off + len) entries are checked); otherwise the read failed and the
// whole map is checked.
int consumer_guest_stale(deskring* d, int ok_result, uint64_t off, uint64_t len) {
    if (d->kind != KIND_GUEST) return 0;
    if (ok_result) return guest_reader_confirm(d->guest, off, len);
    return guest_reader_check(d->guest, deskring_os.now_ms());
}

// Guest RAM's ranges from the options: the caller's list, or a machine
// type's layout of ram_size bytes (file_length when 0).
static int guest_ranges_of(const deskring_guest_options* o, uint64_t file_length, guest_range* out, size_t* n) {
    if (o && o->ranges) {
        if (o->range_count == 0 || o->range_count > GUEST_MAX_RANGES)
            return consumer_fail(DESKRING_INVALID_ARGUMENT, "%zu ranges (1 to %zu)", o->range_count, GUEST_MAX_RANGES);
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
    if (*n == 0) return consumer_fail(DESKRING_INVALID_ARGUMENT, "machine \"%s\" with %llu bytes of RAM", machine,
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
        consumer_fail(rc, "guest maps");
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
    deskring* d = consumer_handle_new(KIND_GUEST);
    if (!d) return nullptr;
    d->guest = static_cast<guest_reader*>(calloc(1, sizeof(guest_reader)));
    if (!d->guest) {
        free(d);
        return nullptr;
    }
    return d;
}

int deskring_attach_guest(const char* path, const deskring_guest_options* options, deskring** out) {
    if (!out) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!path || !*path) return consumer_fail(DESKRING_INVALID_ARGUMENT, "no file name");
    deskring* d = guest_handle_new();
    if (!d) return consumer_fail(DESKRING_NO_MEMORY, "handle");
    guest_reader* g = d->guest;
    const int writable = options && options->writable ? 1 : 0;
    int rc = guest_file_open(&g->file, path, writable);
    if (rc != DESKRING_OK) {
        deskring_detach(d);
        return consumer_fail(rc, "%s", path);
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
        consumer_fail(rc, "guest RAM ranges of %s (%llu bytes): %s", path, (unsigned long long)g->file.length,
             why ? why : "refused");
        deskring_detach(d);
        return rc;
    }
    g->phys = &g->file.phys;
    d->writable = writable;
    return guest_attach(d, options, out);
}

// The caller's table of guest RAM, taken as it comes: ranges in address
// order, none past the end of the address space, no two sharing an address
// (one guest-physical address would stand for two places in the caller's
// memory, and the search would read the same pages twice over).
static int guest_ranges_apart(const guest_range* r, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (r[i].size > UINT64_MAX - r[i].gpa)
            return consumer_fail(DESKRING_INVALID_ARGUMENT, "guest memory range %zu (0x%llx, 0x%llx bytes) runs past "
                                 "the end of the address space", i, (unsigned long long)r[i].gpa,
                                 (unsigned long long)r[i].size);
        if (i > 0 && r[i - 1].gpa + r[i - 1].size > r[i].gpa)
            return consumer_fail(DESKRING_INVALID_ARGUMENT, "guest memory ranges %zu and %zu overlap or are not sorted "
                                 "by address (0x%llx, 0x%llx bytes, then 0x%llx)", i - 1, i,
                                 (unsigned long long)r[i - 1].gpa, (unsigned long long)r[i - 1].size,
                                 (unsigned long long)r[i].gpa);
    }
    return DESKRING_OK;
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
    if (!out) return consumer_fail(DESKRING_INVALID_ARGUMENT, "null handle pointer");
    *out = nullptr;
    if (!memory || !memory->read) return consumer_fail(DESKRING_INVALID_ARGUMENT, "guest memory without a read callback");
    if (!options || (!options->ranges && options->ram_size == 0))
        return consumer_fail(DESKRING_INVALID_ARGUMENT, "guest memory without its ranges or RAM size");
    deskring* d = guest_handle_new();
    if (!d) return consumer_fail(DESKRING_NO_MEMORY, "handle");
    guest_reader* g = d->guest;
    d->guest_user = *memory;
    guest_range ranges[GUEST_MAX_RANGES];
    size_t n = 0;
    int rc = guest_ranges_of(options, 0, ranges, &n);
    if (rc == DESKRING_OK) rc = guest_ranges_apart(ranges, n);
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
    if (!d || !out || d->kind != KIND_GUEST) return consumer_fail(DESKRING_INVALID_ARGUMENT, "not a guest handle");
    const guest_reader* g = d->guest;
    memset(out, 0, sizeof *out);
    out->generation = g->generation;
    out->bytes_read = g->stats.bytes_read;
    out->bytes_skipped = g->stats.bytes_skipped;
    out->header_pages = g->stats.header_pages;
    out->user_entries = g->stats.user_entries;
    if (!g->have_map) return consumer_fail(DESKRING_NOT_FOUND, "no region held in guest memory");
    out->cr3 = g->map->cr3;
    out->gva = g->map->gva;
    out->header_gpa = g->map->header_gpa;
    out->large_pages = g->map->large_pages;
    return DESKRING_OK;
}
